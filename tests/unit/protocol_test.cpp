// Key name table and request line reader.
//
// Every line is copied into a heap buffer of exactly strlen + 1 bytes, so a
// sanitizer build reports any read past the terminating NUL, and text() is
// given an output buffer of exactly `size` bytes for the same reason on the
// writing side.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A request line in a heap block with no slack after its NUL.
struct Line {
	std::unique_ptr<char[]> buf;
	size_t len;

	explicit Line(std::string_view s) : buf(new char[s.size() + 1]), len(s.size())
	{
		memcpy(buf.get(), s.data(), s.size());
		buf[len] = '\0';
	}
	const char* c_str() const { return buf.get(); }
	// p lies between the first byte and the terminating NUL, both included.
	bool holds(const char* p) const
	{
		return std::less_equal<const char*>()(buf.get(), p) &&
		       std::less_equal<const char*>()(p, buf.get() + len);
	}
};

// ---- key name table ----------------------------------------------------

struct KeyCase {
	const char* name;
	int code;
};

TEST(ProtocolKeys, FirstLastAndLandmarks)
{
	static const KeyCase cases[] = {
		{"Escape", 1},  {"Digit1", 2},        {"Digit0", 11},    {"Tab", 15},
		{"Enter", 28},  {"ControlLeft", 29},  {"KeyA", 30},      {"ShiftLeft", 42},
		{"AltLeft", 56}, {"F1", 59},          {"F10", 68},       {"NumpadDecimal", 83},
		{"F11", 87},    {"F12", 88},          {"AltRight", 100}, {"Delete", 111},
		{"MetaLeft", 125}, {"MetaRight", 126},
		// the rest of a PC keyboard, codes as the kernel's input-event-codes.h has them
		{"IntlBackslash", 86}, {"IntlRo", 89},      {"IntlYen", 124},    {"ContextMenu", 127},
		{"PrintScreen", 99},   {"Pause", 119},      {"NumpadEqual", 117}, {"NumpadComma", 121},
		{"F13", 183},          {"F14", 184},        {"F20", 190},        {"F24", 194},
		{"Lang1", 122},        {"Lang2", 123},      {"Lang5", 85},       {"Convert", 92},
		{"NonConvert", 94},    {"KanaMode", 93},    {"NumpadParenLeft", 179},
		{"AudioVolumeMute", 113}, {"AudioVolumeDown", 114}, {"AudioVolumeUp", 115},
		{"MediaPlayPause", 164}, {"MediaStop", 166}, {"MediaTrackNext", 163},
		{"MediaTrackPrevious", 165}, {"MediaSelect", 171}, {"Eject", 161},
		{"BrowserBack", 158},  {"BrowserForward", 159}, {"BrowserRefresh", 173},
		{"BrowserStop", 128},  {"BrowserHome", 172}, {"BrowserSearch", 217},
		{"BrowserFavorites", 156}, {"LaunchMail", 155}, {"LaunchApp1", 144},
		{"LaunchApp2", 140},   {"Power", 116},      {"Sleep", 142},      {"WakeUp", 143},
		{"Help", 138},         {"Copy", 133},       {"Paste", 135},      {"Cut", 137},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(code_for(c.name), c.code);
	}
}

TEST(ProtocolKeys, UnknownNamesGiveMinusOne)
{
	static const char* const cases[] = {
		// exact comparison: no case folding, no trimming, no prefixes
		"escape", "keya", "KEYA", "Keya", "", "KeyA ", " KeyA", "KeyA\t", "Key", "KeyAB",
		"F", "F1 ", "Digit", "Digit10", "Numpad", "Meta",
		// names a browser may send that are no key of their own here: the
		// old name of MetaLeft, the ISO hash key (Backslash on Linux), keys
		// without a code, and function keys past F24
		"OSLeft", "OSRight", "IntlHash", "Unidentified", "Fn", "FnLock", "F25", "F0",
		"F013", "Lang6", "NumpadClear", "MediaPlay",
		// bytes beyond ASCII are just bytes
		"\xc3\x89scape", "KeyA\xff",
	};
	for (const char* n : cases) {
		SCOPED_TRACE(n);
		Line l(n);
		EXPECT_EQ(code_for(l.c_str()), -1);
	}
	EXPECT_EQ(code_for(nullptr), -1);
}

TEST(ProtocolKeys, EveryNameMapsToItsCode)
{
	for (size_t i = 0; i < std::size(names); i++) {
		SCOPED_TRACE(names[i]);
		Line l(names[i]);
		EXPECT_EQ(code_for(l.c_str()), (int)i + 1);
	}
	for (const KeyName& k : more) {
		SCOPED_TRACE(k.n);
		Line l(k.n);
		EXPECT_EQ(code_for(l.c_str()), k.v);
	}
}

TEST(ProtocolKeys, HundredAndSixtyThreeDistinctNames)
{
	std::set<std::string> seen;
	size_t longest = 0;
	for (const char* n : names) {
		seen.insert(n);
		longest = std::max(longest, strlen(n));
	}
	for (const KeyName& k : more) {
		seen.insert(k.n);
		longest = std::max(longest, strlen(k.n));
	}
	EXPECT_EQ(std::size(names) + std::size(more), 163u);
	EXPECT_EQ(seen.size(), 163u);
	// "MediaTrackPrevious": console reads a name into 80 bytes
	EXPECT_EQ(longest, 18u);
}

TEST(ProtocolKeys, CodesInsideHeldKeyRangeAndNeverZero)
{
	std::set<int> codes;
	for (size_t i = 0; i < std::size(names); i++)
		codes.insert((int)i + 1);
	for (const KeyName& k : more) {
		SCOPED_TRACE(k.n);
		// beyond the positional table, so no two names share a code
		EXPECT_GT(k.v, 83);
		codes.insert(k.v);
	}
	EXPECT_EQ(codes.size(), 163u);
	EXPECT_EQ(*codes.begin(), 1);
	// keys[] holds 248 codes, and code + 8 must be an X keycode
	EXPECT_EQ(*codes.rbegin(), 217);
	EXPECT_LT(*codes.rbegin(), 248);
	EXPECT_EQ(codes.count(0), 0u);
}

// ---- field ---------------------------------------------------------------

struct FieldCase {
	const char* what;
	std::string_view line;
	const char* name;
	const char* rest; // the line from the returned position on; null: not found
};

TEST(ProtocolField, FindsOnlyTopLevelMembers)
{
	static const FieldCase cases[] = {
		{"plain", R"({"action":"enable"})", "action", R"("enable"})"},
		{"second member", R"({"a":1,"x":2})", "x", "2}"},
		{"only nested", R"({"o":{"action":"x"}})", "action", nullptr},
		{"only inside array", R"({"o":[{"action":"x"}]})", "action", nullptr},
		{"array of names", R"({"o":["action",1]})", "action", nullptr},
		{"nested before top", R"({"o":{"x":1},"x":2})", "x", "2}"},
		{"top before nested", R"({"x":1,"o":{"x":2}})", "x", R"(1,"o":{"x":2}})"},
		{"no brackets", R"("action":"x")", "action", nullptr},
		{"empty line", "", "x", nullptr},
		{"empty object", "{}", "x", nullptr},
		{"leading closing brace", R"(}{"x":1})", "x", nullptr},
		{"leading closing bracket", R"(]{"x":1})", "x", nullptr},
		{"extra closer ahead", R"({"a":1}},"x":2)", "x", nullptr},
		{"closer then deeper object", R"(]{{"x":1}})", "x", nullptr},
		{"closed, closer, reopened", R"({"a":1}}{{"x":2}})", "x", nullptr},
		{"after the object", R"({"a":1},"x":2)", "x", nullptr},
		{"bracket closes brace", R"({"o":{"p":1],"x":2})", "x", "2}"},
		{"brace closes bracket", R"({"o":[1},"x":2})", "x", "2}"},
		{"bracket as outer", R"(["x":1])", "x", "1]"},
		{"text ahead of object", R"(x "x":0 {"x":1})", "x", "1}"},
		{"garbage after member", R"({"x":1,]]]"unterminated)", "x", R"(1,]]]"unterminated)"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		const char* p = field(l.c_str(), c.name);
		if (!c.rest) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(l.holds(p));
		EXPECT_STREQ(p, c.rest);
	}
}

TEST(ProtocolField, SkipsStringsWhole)
{
	static const FieldCase cases[] = {
		{"braces in string", R"({"s":"{{{","x":1})", "x", "1}"},
		{"closers in string", R"({"s":"}]}]","x":1})", "x", "1}"},
		{"closer first in string", R"({"s":"}","x":1})", "x", "1}"},
		{"colon in string", R"({"s":"a:b","x":1})", "x", "1}"},
		{"escaped quote", R"({"s":"a\"b}","x":1})", "x", "1}"},
		{"escaped backslash", R"({"s":"\\","x":1})", "x", "1}"},
		{"fake key in string", R"({"s":"\"x\":9","x":1})", "x", "1}"},
		{"key with brackets", R"({"{x}":5,"x":1})", "x", "1}"},
		{"matching key with brackets", R"({"{x}":5})", "{x}", "5}"},
		{"high bytes in string", "{\"s\":\"\xff\xfe{\x80\",\"x\":1}", "x", "1}"},
		{"high bytes in key", "{\"\xc3\xa9\":7}", "\xc3\xa9", "7}"},
		{"unterminated string", R"({"s":"abc)", "x", nullptr},
		{"unterminated key", R"({"x)", "x", nullptr},
		{"unterminated before member", R"({"s":"abc,"x":1)", "x", nullptr},
		{"dangling backslash", R"({"s":"ab\)", "x", nullptr},
		{"lone backslash", R"({"s":"\)", "x", nullptr},
		{"unterminated after member", R"({"x":1,"s":"abc)", "x", R"(1,"s":"abc)"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		const char* p = field(l.c_str(), c.name);
		if (!c.rest) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(l.holds(p));
		EXPECT_STREQ(p, c.rest);
	}
}

TEST(ProtocolField, KeysNeedColonAndExactBytes)
{
	static const FieldCase cases[] = {
		{"blanks around colon", "{\"x\" \t\r\n: \t\r\n5}", "x", "5}"},
		{"blanks around braces", "{ \"x\":5 }", "x", "5 }"},
		{"vertical tab is not blank before colon", "{\"x\"\v:5}", "x", nullptr},
		{"vertical tab is not blank after colon", "{\"x\":\v5}", "x", "\v5}"},
		{"form feed is not blank", "{\"x\"\f:5}", "x", nullptr},
		{"colon ends line", R"({"x":)", "x", ""},
		{"colon and blanks end line", "{\"x\": \t", "x", ""},
		{"duplicate: first wins", R"({"x":1,"x":2})", "x", R"(1,"x":2})"},
		{"value equal to name", R"({"a":"x","x":3})", "x", "3}"},
		{"only a value equal to name", R"({"a":"x"})", "x", nullptr},
		{"value then comma", R"({"a":"x" ,"b":1})", "x", nullptr},
		{"string then comma then key", R"({"x","x":1})", "x", "1}"},
		{"name is prefix of key", R"({"xy":1})", "x", nullptr},
		{"key is prefix of name", R"({"x":1})", "xy", nullptr},
		{"case differs", R"({"X":1})", "x", nullptr},
		{"escaped key", R"({"\u0078":1})", "x", nullptr},
		{"empty name", R"({"":5})", "", "5}"},
		{"empty name absent", R"({"x":5})", "", nullptr},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		const char* p = field(l.c_str(), c.name);
		if (!c.rest) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(l.holds(p));
		EXPECT_STREQ(p, c.rest);
	}
}

TEST(ProtocolField, NullArguments)
{
	EXPECT_EQ(field(nullptr, "x"), nullptr);
	EXPECT_EQ(field(R"({"x":1})", nullptr), nullptr);
	EXPECT_TRUE(std::isnan(number(nullptr, "x")));
	EXPECT_EQ(truth(nullptr, "x"), 0);
	char out[8];
	EXPECT_EQ(text(nullptr, "x", out, sizeof out), 0);
	EXPECT_EQ(text(R"({"x":"a"})", "x", nullptr, 8), 0);
}

// ---- number --------------------------------------------------------------

struct NumberCase {
	const char* what;
	std::string_view line;
	double want; // NaN: must be NaN
};

TEST(ProtocolNumber, ConvertsFiniteValues)
{
	static const NumberCase cases[] = {
		{"integer", R"({"x":5})", 5},
		{"negative fraction", R"({"x":-2.5})", -2.5},
		{"plus sign", R"({"x":+7})", 7},
		{"leading point", R"({"x":.5})", 0.5},
		{"exponent", R"({"x":1e3})", 1000},
		{"blank before value", "{\"x\": \t7}", 7},
		{"followed by brace", R"({"x":12})", 12},
		{"followed by comma", R"({"x":12,"y":3})", 12},
		{"followed by letters", R"({"x":12abc})", 12},
		{"dangling exponent", R"({"x":3e})", 3},
		{"second point", R"({"x":1.5.5})", 1.5},
		{"hex integer", R"({"x":0x10})", 16},
		{"hex float", R"({"x":0x1.8p1})", 3},
		{"hex exponent", R"({"x":-0x1p4})", -16},
		{"underflow to zero", R"({"x":1e-400})", 0},
		{"largest finite", R"({"x":1.7976931348623157e308})", 1.7976931348623157e308},
		{"duplicate: first wins", R"({"x":1,"x":2})", 1},
		{"nested ignored", R"({"o":{"x":9},"x":4})", 4},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		EXPECT_EQ(number(l.c_str(), "x"), c.want);
	}
}

TEST(ProtocolNumber, SubnormalKept)
{
	Line l(R"({"x":4e-320})");
	double d = number(l.c_str(), "x");
	EXPECT_GT(d, 0);
	EXPECT_EQ(std::fpclassify(d), FP_SUBNORMAL);
}

TEST(ProtocolNumber, UnusableValuesAreNaN)
{
	static const NumberCase cases[] = {
		{"absent", R"({"y":5})", NAN},
		{"only nested", R"({"o":{"x":5}})", NAN},
		{"quoted", R"({"x":"5"})", NAN},
		{"overflow", R"({"x":1e999})", NAN},
		{"negative overflow", R"({"x":-1e999})", NAN},
		{"hex overflow", R"({"x":0x1p99999})", NAN},
		{"inf", R"({"x":inf})", NAN},
		{"Infinity", R"({"x":-Infinity})", NAN},
		{"nan", R"({"x":nan})", NAN},
		{"NaN with payload", R"({"x":NaN(123)})", NAN},
		{"true", R"({"x":true})", NAN},
		{"null", R"({"x":null})", NAN},
		{"bare sign", R"({"x":-})", NAN},
		{"empty value", R"({"x":})", NAN},
		{"colon ends line", R"({"x":)", NAN},
		{"unterminated before", R"({"s":"a,"x":1)", NAN},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		EXPECT_TRUE(std::isnan(number(l.c_str(), "x")));
	}
}

// ---- text ----------------------------------------------------------------

struct TextCase {
	const char* what;
	std::string_view line;
	size_t size;
	int ok;
	std::string_view want; // checked only when ok
};

// Runs text() twice: into a heap block of exactly `size` bytes, which the
// sanitizer guards, and into a larger block whose bytes past `size` must
// keep their canary value.
static void
check_text(const TextCase& c, int (*read)(const char*, const char*, char*, size_t) = text)
{
	SCOPED_TRACE(c.what);
	Line l(c.line);

	std::unique_ptr<char[]> exact(new char[c.size ? c.size : 1]);
	int r = read(l.c_str(), "t", exact.get(), c.size);
	EXPECT_EQ(r, c.ok);
	if (r && c.ok) {
		ASSERT_NE(memchr(exact.get(), '\0', c.size), nullptr);
		EXPECT_EQ(std::string_view(exact.get()), c.want);
	}

	const unsigned char canary = 0xA5;
	std::vector<char> wide(c.size + 32, (char)canary);
	EXPECT_EQ(read(l.c_str(), "t", wide.data(), c.size), c.ok);
	for (size_t i = c.size; i < wide.size(); i++)
		ASSERT_EQ((unsigned char)wide[i], canary) << "byte " << i << " written";
}

// The "text" of a text request: any Unicode text, in UTF-8 or escaped.
TEST(ProtocolText, UnicodeTextInUtf8AndEscapes)
{
	static const TextCase cases[] = {
		{"ASCII and the six escapes", R"({"t":"a\"\\\/\n\r\t"})", 80, 1, "a\"\\/\n\r\t"},
		{"UTF-8 of every length", "{\"t\":\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", 80, 1,
		 "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
		{"escapes decoded to UTF-8", R"({"t":"\u0041\u00e9\u20AC\uffff"})", 80, 1, "A\xc3\xa9\xe2\x82\xac\xef\xbf\xbf"},
		{"a surrogate pair joined", R"({"t":"\ud83d\ude00!"})", 80, 1, "\xf0\x9f\x98\x80!"},
		{"the last code point", R"({"t":"\udbff\udfff"})", 80, 1, "\xf4\x8f\xbf\xbf"},
		{"raw controls pass (typing refuses them)", "{\"t\":\"\x01\"}", 80, 1, "\x01"},
		{"a lone high surrogate", R"({"t":"\ud83d!"})", 80, 0, ""},
		{"a high surrogate at the end", R"({"t":"\ud83d"})", 80, 0, ""},
		{"two high surrogates", R"({"t":"\ud83d\ud83d"})", 80, 0, ""},
		{"a lone low surrogate", R"({"t":"\ude00"})", 80, 0, ""},
		{"an escaped NUL", R"({"t":"a\u0000"})", 80, 0, ""},
		{"short escape", R"({"t":"\u12"})", 80, 0, ""},
		{"not hex", R"({"t":"\u12g4"})", 80, 0, ""},
		{"JSON's backspace and form feed", R"({"t":"a\bb\fc"})", 80, 1, "a\bb\fc"},
		{"escapes JSON has not", R"({"t":"\x41"})", 80, 0, ""},
		{"a backslash at the end", R"({"t":"a\)", 80, 0, ""},
		{"a lone continuation byte", "{\"t\":\"\x80\"}", 80, 0, ""},
		{"a cut sequence", "{\"t\":\"\xe2\x82\"}", 80, 0, ""},
		{"an overlong slash", "{\"t\":\"\xc0\xaf\"}", 80, 0, ""},
		{"an overlong three bytes", "{\"t\":\"\xe0\x80\xaf\"}", 80, 0, ""},
		{"a surrogate in UTF-8", "{\"t\":\"\xed\xa0\x80\"}", 80, 0, ""},
		{"past U+10FFFF", "{\"t\":\"\xf4\x90\x80\x80\"}", 80, 0, ""},
		{"0xff", "{\"t\":\"\xff\"}", 80, 0, ""},
		{"unterminated", R"({"t":"\u00e9)", 80, 0, ""},
		{"a character that fits exactly", R"({"t":"a\u20ac"})", 5, 1, "a\xe2\x82\xac"},
		{"the limit is on decoded bytes", R"({"t":"ab\u20ac"})", 5, 0, ""},
		{"four bytes that do not fit", "{\"t\":\"\xf0\x9f\x98\x80\"}", 4, 0, ""},
	};
	for (const auto& c : cases)
		check_text(c, utf8_text);
}

TEST(ProtocolText, DecodesStrings)
{
	static const TextCase cases[] = {
		{"plain", R"({"t":"hello"})", 80, 1, "hello"},
		{"empty", R"({"t":""})", 80, 1, ""},
		{"blanks around colon", "{\"t\" :\t\"x\"}", 80, 1, "x"},
		{"braces inside", R"({"t":"{[:]}"})", 80, 1, "{[:]}"},
		{"high bytes copied", "{\"t\":\"\xc3\xa9\xff\x80 \xfe\"}", 80, 1, "\xc3\xa9\xff\x80 \xfe"},
		{"raw controls copied", "{\"t\":\"a\x01\tb\r\"}", 80, 1, "a\x01\tb\r"},
		{"duplicate: first wins", R"({"t":"a","t":"b"})", 80, 1, "a"},
		{"nested ignored", R"({"o":{"t":"in"},"t":"out"})", 80, 1, "out"},
		{"followed by garbage", R"({"t":"a"]]]"x)", 80, 1, "a"},
	};
	for (const auto& c : cases)
		check_text(c);
}

TEST(ProtocolText, AcceptsSixEscapes)
{
	static const TextCase cases[] = {
		{"quote", R"({"t":"\""})", 80, 1, "\""},
		{"slash", R"({"t":"\/"})", 80, 1, "/"},
		{"backslash", R"({"t":"\\"})", 80, 1, "\\"},
		{"newline", R"({"t":"\n"})", 80, 1, "\n"},
		{"return", R"({"t":"\r"})", 80, 1, "\r"},
		{"tab", R"({"t":"\t"})", 80, 1, "\t"},
		{"mixed", R"({"t":"a\"b\\c\/d\ne\rf\tg"})", 80, 1, "a\"b\\c/d\ne\rf\tg"},
	};
	for (const auto& c : cases)
		check_text(c);
}

TEST(ProtocolText, RefusesOtherEscapes)
{
	static const TextCase cases[] = {
		{"backspace", R"({"t":"\b"})", 80, 0, ""},
		{"form feed", R"({"t":"\f"})", 80, 0, ""},
		{"unicode", R"({"t":"\u0041"})", 80, 0, ""},
		{"letter", R"({"t":"a\x"})", 80, 0, ""},
		{"apostrophe", R"({"t":"\'"})", 80, 0, ""},
		{"blank", R"({"t":"\ "})", 80, 0, ""},
		{"digit", R"({"t":"\0"})", 80, 0, ""},
		{"high byte", "{\"t\":\"\\\xc3\"}", 80, 0, ""},
		{"backslash at end of line", R"({"t":"ab\)", 80, 0, ""},
	};
	for (const auto& c : cases)
		check_text(c);
}

TEST(ProtocolText, RefusesNonStrings)
{
	static const TextCase cases[] = {
		{"absent", R"({"u":"x"})", 80, 0, ""},
		{"number", R"({"t":5})", 80, 0, ""},
		{"null", R"({"t":null})", 80, 0, ""},
		{"true", R"({"t":true})", 80, 0, ""},
		{"colon ends line", R"({"t":)", 80, 0, ""},
		{"unterminated", R"({"t":"abc)", 80, 0, ""},
		{"unterminated at brace", R"({"t":"abc})", 80, 0, ""},
		{"only quote", R"({"t":")", 80, 0, ""},
		{"zero size", R"({"t":"x"})", 0, 0, ""},
		{"zero size, empty value", R"({"t":""})", 0, 0, ""},
	};
	for (const auto& c : cases)
		check_text(c);
}

TEST(ProtocolText, CapacityIsSizeMinusOne)
{
	static const size_t sizes[] = {1, 2, 80, 4096};
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		std::string fits(size - 1, 'a');
		std::string over(size, 'a');
		// escapes count as one character each
		std::string efits, eover;
		for (size_t i = 0; i < size - 1; i++)
			efits += "\\n";
		eover = efits + "\\t";
		std::string mixed(size > 1 ? size - 2 : 0, '\xee');
		std::string emixed = size > 1 ? mixed + "\\\"" : "";
		std::string dmixed = size > 1 ? mixed + "\"" : "";
		std::string newlines(size - 1, '\n');

		// the cases below hold views into these strings
		const std::string lines[] = {
			"{\"t\":\"" + fits + "\"}",
			"{\"t\":\"" + over + "\"}",
			"{\"t\":\"" + efits + "\"}",
			"{\"t\":\"" + eover + "\"}",
			"{\"t\":\"" + emixed + "\"}",
			// over-long and unterminated: capacity is reached first
			"{\"t\":\"" + over,
		};
		const TextCase cases[] = {
			{"size - 1 plain", lines[0], size, 1, fits},
			{"size plain", lines[1], size, 0, ""},
			{"size - 1 escapes", lines[2], size, 1, newlines},
			{"size escapes", lines[3], size, 0, ""},
			{"size - 1 mixed", lines[4], size, 1, dmixed},
			{"size unterminated", lines[5], size, 0, ""},
		};
		for (const auto& c : cases)
			check_text(c);
	}
}

// ---- truth ---------------------------------------------------------------

struct TruthCase {
	const char* what;
	std::string_view line;
	int want;
};

TEST(ProtocolTruth, FirstFourBytes)
{
	static const TruthCase cases[] = {
		{"true", R"({"b":true})", 1},
		{"blank before", "{\"b\": \ttrue}", 1},
		{"letters follow", R"({"b":trueish})", 1},
		{"line ends after", R"({"b":true)", 1},
		{"quoted", R"({"b":"true"})", 0},
		{"upper case", R"({"b":TRUE})", 0},
		{"capitalised", R"({"b":True})", 0},
		{"one", R"({"b":1})", 0},
		{"false", R"({"b":false})", 0},
		{"null", R"({"b":null})", 0},
		{"absent", R"({"c":true})", 0},
		{"only nested", R"({"o":{"b":true}})", 0},
		{"short at end of line", R"({"b":tru)", 0},
		{"short", R"({"b":tru})", 0},
		{"colon ends line", R"({"b":)", 0},
		{"duplicate false first", R"({"b":false,"b":true})", 0},
		{"duplicate true first", R"({"b":true,"b":false})", 1},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		EXPECT_EQ(truth(l.c_str(), "b"), c.want);
	}
}

// ---- boolean -------------------------------------------------------------

// A bare true or false and nothing else: the same words with more letters,
// quoted, in other case, numbers and null are no boolean.  The cases share
// the truth table's shape.
TEST(ProtocolBoolean, BareTrueOrFalseOnly)
{
	static const TruthCase cases[] = {
		{"true", R"({"b":true})", 1},
		{"false", R"({"b":false})", 0},
		{"absent", R"({"c":true})", 0},
		{"blank before", "{\"b\": \ttrue}", 1},
		{"blank after", "{\"b\":false\r\n}", 0},
		{"comma after", R"({"b":true,"c":1})", 1},
		{"line ends after", R"({"b":true)", 1},
		{"line ends after false", R"({"b":false)", 0},
		{"letters follow", R"({"b":trueish})", -1},
		{"letters follow false", R"({"b":falsehood})", -1},
		{"digit follows", R"({"b":true1})", -1},
		{"quote follows", R"({"b":true"})", -1},
		{"bracket follows", R"({"b":true]})", -1},
		{"quoted", R"({"b":"true"})", -1},
		{"upper case", R"({"b":TRUE})", -1},
		{"capitalised", R"({"b":False})", -1},
		{"one", R"({"b":1})", -1},
		{"zero", R"({"b":0})", -1},
		{"null", R"({"b":null})", -1},
		{"object", R"({"b":{}})", -1},
		{"short", R"({"b":tru})", -1},
		{"short at end of line", R"({"b":fals)", -1},
		{"colon ends line", R"({"b":)", -1},
		{"only nested", R"({"o":{"b":1}})", 0},
		{"duplicate, first counts", R"({"b":false,"b":7})", 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		Line l(c.line);
		EXPECT_EQ(boolean(l.c_str(), "b"), c.want);
	}
	EXPECT_EQ(boolean(nullptr, "b"), 0);
	EXPECT_EQ(boolean(R"({"b":true})", nullptr), 0);
}

// ---- whole requests ------------------------------------------------------

// The same line read member by member, in any order and more than once,
// as the dispatcher and the input actions do.
TEST(ProtocolRequest, MembersReadInAnyOrder)
{
	Line l("{\"action\":\"mouse-move\",\"requestId\":\"r\\\"7\",\"x\":0.25,"
	       "\"y\":1e0,\"down\":true,\"opts\":{\"x\":9,\"action\":\"no\"}}\r");
	char out[80];
	for (int pass = 0; pass < 2; pass++) {
		EXPECT_EQ(number(l.c_str(), "y"), 1.0);
		ASSERT_EQ(text(l.c_str(), "requestId", out, sizeof out), 1);
		EXPECT_STREQ(out, "r\"7");
		EXPECT_EQ(number(l.c_str(), "x"), 0.25);
		ASSERT_EQ(text(l.c_str(), "action", out, sizeof out), 1);
		EXPECT_STREQ(out, "mouse-move");
		EXPECT_EQ(truth(l.c_str(), "down"), 1);
		EXPECT_EQ(truth(l.c_str(), "opts"), 0);
		EXPECT_TRUE(std::isnan(number(l.c_str(), "opts")));
		EXPECT_EQ(text(l.c_str(), "x", out, sizeof out), 0);
	}
}

} // namespace
