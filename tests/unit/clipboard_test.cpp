// The pure parts of the clipboard: the pieces a clipboard-set gathers, and
// how a watched text is escaped and cut into event lines.  Every expected
// value is written out by hand.
#include <gtest/gtest.h>

#include "clipboard.hpp"

#include <string>

namespace {

std::string escaped(const std::string& s, size_t* used = nullptr)
{
	char out[max_report];
	size_t n = 0;
	size_t u = escape_piece(s.data(), s.size(), out, &n);
	if (used)
		*used = u;
	return std::string(out, n);
}

struct Escape {
	const char* what;
	std::string in;
	std::string out;
};

TEST(Clipboard, EscapesForAJsonString)
{
	const Escape cases[] = {
		{"empty", "", ""},
		{"plain", "plain text 123", "plain text 123"},
		{"quote, backslash, slash", "a\"b\\c/d", "a\\\"b\\\\c/d"},
		{"line feed, return, tab", "1\n2\r3\t4", "1\\n2\\r3\\t4"},
		{"other controls", "\x01\x08\x0c\x1f", "\\u0001\\u0008\\u000c\\u001f"},
		{"NUL", std::string("a\0b", 3), "a\\u0000b"},
		{"DEL and C1 controls", "\x7f\xc2\x80\xc2\x85\xc2\x9f", "\\u007f\\u0080\\u0085\\u009f"},
		{"past the C1 controls", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
		{"accents, euro, CJK, emoji", "Grüße € 中文 😀", "Grüße € 中文 😀"},
		{"a stray byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
		{"a lead byte without its tail", "\xc3(", "\xef\xbf\xbd("},
		{"a sequence cut at the end", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
		{"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
		{"an encoded surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
		{"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
	};
	for (const Escape& c : cases) {
		size_t used = 0;
		EXPECT_EQ(escaped(c.in, &used), c.out) << c.what;
		EXPECT_EQ(used, c.in.size()) << c.what;
	}
}

struct Cut {
	const char* what;
	std::string in;
	size_t used;    // bytes of the text the first piece takes
	size_t written; // bytes of that piece once escaped
};

TEST(Clipboard, PiecesEndBetweenCharactersWithin4000Bytes)
{
	const std::string a(3994, 'a');
	const Cut cases[] = {
		{"exactly 4000", std::string(4000, 'a'), 4000, 4000},
		{"one more", std::string(4001, 'a'), 4000, 4000},
		{"a 2-byte character that fits", a + "aaaa\xc3\xa9", 4000, 4000},
		{"a 2-byte character one byte over", a + "aaaaa\xc3\xa9", 3999, 3999},
		{"a 4-byte character three bytes over", a + "aaa\xf0\x9f\x98\x80", 3997, 3997},
		{"a line feed's escape one byte over", a + "aaaaa\n", 3999, 3999},
		{"a \\u escape that fits", a + "\x01", 3995, 4000},
		{"a \\u escape one byte over", a + "a\x01", 3995, 3995},
		{"U+FFFD for a stray byte, one byte over", a + "aaaa\xff", 3998, 3998},
	};
	for (const Cut& c : cases) {
		size_t used = 0;
		std::string piece = escaped(c.in, &used);
		EXPECT_EQ(used, c.used) << c.what;
		EXPECT_EQ(piece.size(), c.written) << c.what;
	}
}

class Pieces : public testing::Test {
protected:
	void TearDown() override { drop_gathered(); }
};

TEST_F(Pieces, AreGatheredUntilOneWithoutMore)
{
	EXPECT_EQ(take_piece(R"({"action":"clipboard-set","text":"line\none\t","more":true})"), 0);
	EXPECT_EQ(take_piece(R"({"action":"clipboard-set","text":"","more":true})"), 0);
	EXPECT_EQ(take_piece(R"({"action":"clipboard-set","text":"\r\u00e9\ud83d\ude00","more":false})"), 1);
	ASSERT_NE(gathered, nullptr);
	EXPECT_EQ(std::string(gathered, gathered_size), "line\none\t\r\xc3\xa9\xf0\x9f\x98\x80");
	drop_gathered();
	EXPECT_EQ(take_piece(R"({"action":"clipboard-set","text":""})"), 1);
	EXPECT_EQ(gathered_size, 0u);
}

TEST_F(Pieces, ARefusedPieceDropsWhatWasGathered)
{
	const char* const bad[] = {
		R"({"action":"clipboard-set","more":true})",
		R"({"action":"clipboard-set","text":null})",
		R"({"action":"clipboard-set","text":"nul \u0000"})",
		R"({"action":"clipboard-set","text":"lone \udc00"})",
		R"({"action":"clipboard-set","text":"\x41"})",
		"{\"action\":\"clipboard-set\",\"text\":\"\xe2\x82\"}",
		R"({"action":"clipboard-set","text":"open)",
	};
	for (const char* line : bad) {
		EXPECT_EQ(take_piece(R"({"text":"so far","more":true})"), 0);
		EXPECT_EQ(take_piece(line), -1) << line;
		EXPECT_EQ(gathered, nullptr) << line;
		EXPECT_EQ(gathered_size, 0u) << line;
	}
}

// 16 MiB is 1024 pieces of 16384 bytes.
TEST_F(Pieces, SixteenMebibytesAndNotAByteMore)
{
	const std::string piece = R"({"text":")" + std::string(16384, 'x') + R"(","more":true})";
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(take_piece(piece.c_str()), 0) << i;
	EXPECT_EQ(take_piece(R"({"text":""})"), 1);
	EXPECT_EQ(gathered_size, 16777216u);
	drop_gathered();
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(take_piece(piece.c_str()), 0) << i;
	EXPECT_EQ(take_piece(R"({"text":"y"})"), -1);
	EXPECT_EQ(gathered, nullptr);
}

} // namespace
