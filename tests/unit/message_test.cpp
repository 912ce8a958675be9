// The viewer page's messages.
#include "message.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct MsgCase {
	const char* msg;
	int kind;
	const char* line; // what console gets, for msg_request
	int releases = 0;
	int dropped = 0;
	uint32_t frame = 0;
	int decodes = 0;
};

TEST(PageMessages, RequestsAreRewrittenFromTheirCheckedMembers)
{
	static const MsgCase cases[] = {
		{R"({"action":"drawn","frame":0})", msg_drawn, ""},
		{R"({"action":"drawn","frame":4294967295})", msg_drawn, "", 0, 0, 4294967295u},
		{R"({"frame":17,"action":"drawn"})", msg_drawn, "", 0, 0, 17},
		// the page's own: whether it decodes the video, and a key frame asked for
		{R"({"action":"video","decodes":true})", msg_video, "", 0, 0, 0, 1},
		{R"({"decodes":false,"action":"video"})", msg_video, "", 0, 0, 0, 0},
		{R"({"action":"key-frame"})", msg_key, ""},
		{R"({"action":"alive"})", msg_request, R"({"action":"alive"})"},
		{R"( {"action" : "enable"} )", msg_request, R"({"action":"enable"})"},
		{R"({"action":"disable"})", msg_request, R"({"action":"disable"})", 1},
		{R"({"action":"release-all"})", msg_request, R"({"action":"release-all"})", 1},
		{R"({"y":0.25,"action":"mouse-move","x":0.5})", msg_request, R"({"action":"mouse-move","x":0.5,"y":0.25})"},
		{R"({"action":"mouse-down","x":0,"y":1,"button":2})", msg_request,
		 R"({"action":"mouse-down","button":2,"x":0,"y":1})"},
		{R"({"action":"mouse-up","x":1,"y":0.0,"button":0})", msg_request,
		 R"({"action":"mouse-up","button":0,"x":1,"y":0.0})", 1},
		{R"({"action":"wheel","x":0.5,"y":0.5,"deltaX":-1200,"deltaY":1200})", msg_request,
		 R"({"action":"wheel","deltaX":-1200,"deltaY":1200,"x":0.5,"y":0.5})"},
		{R"({"action":"key","code":"IntlBackslash","down":true})", msg_request,
		 R"({"action":"key","code":"IntlBackslash","down":true})"},
		{R"({"action":"key","code":"AltRight","down":false})", msg_request,
		 R"({"action":"key","code":"AltRight","down":false})", 1},
		{R"({"action":"shortcut","name":"close-app"})", msg_request, R"({"action":"shortcut","name":"close-app"})"},
		// escapes come out as the characters, UTF-8 as it is
		{R"({"action":"text","text":"Gr\u00fc\u00dfe \/ \"\\\t\n€"})", msg_request,
		 "{\"action\":\"text\",\"text\":\"Grüße / \\\"\\\\\\t\\n€\"}"},
		// what cannot be typed is left out and counted: C0 but tab and line
		// feed, DEL and C1 (U+0080 to U+009F); U+00A0 and U+FFFD stay
		{R"({"action":"text","text":"a\u0000b"})", msg_request, R"({"action":"text","text":"ab"})", 0, 1},
		{R"({"action":"text","text":"a\rb\u001b[1m"})", msg_request, R"({"action":"text","text":"ab[1m"})", 0, 2},
		{R"({"action":"text","text":"\u007f"})", msg_request, R"({"action":"text","text":""})", 0, 1},
		{R"({"action":"text","text":"x\u0080y\u009fz\u00a0\ufffd"})", msg_request,
		 "{\"action\":\"text\",\"text\":\"xyz\u00a0\ufffd\"}", 0, 2},
		{"{\"action\":\"text\",\"text\":\"\xc2\x85\xc2\x80\xf0\x9f\x98\x80\"}", msg_request,
		 "{\"action\":\"text\",\"text\":\"\xf0\x9f\x98\x80\"}", 0, 2},
		// an id goes to console behind the page's prefix, with the count
		{R"({"action":"text","text":"ok","id":"t-7"})", msg_request,
		 R"({"action":"text","requestId":"p0-t-7","text":"ok"})"},
		{R"({"id":"Z9","action":"text","text":"\u0085\u0085\u0085!"})", msg_request,
		 R"({"action":"text","requestId":"p3-Z9","text":"!"})", 0, 3},
		// clipboard text keeps every character but NUL, controls included
		{R"({"action":"clipboard-set","text":"a\rb\u001b[1m\u007f\u0085\ud83d\ude00\n","more":true,"id":"c-1"})",
		 msg_request,
		 "{\"action\":\"clipboard-set\",\"more\":true,\"requestId\":\"p0-c-1\",\"text\":\"a\\rb\\u001b[1m\x7f\xc2\x85"
		 "\xf0\x9f\x98\x80\\n\"}"},
		{R"({"more":false,"action":"clipboard-set","text":""})", msg_request,
		 R"({"action":"clipboard-set","more":false,"text":""})"},
		{"{\"action\":\"clipboard-set\",\"text\":\"Gr\xc3\xbc\xc3\x9f" "e \\\"q\\\"\",\"more\":false}", msg_request,
		 "{\"action\":\"clipboard-set\",\"more\":false,\"text\":\"Gr\xc3\xbc\xc3\x9f" "e \\\"q\\\"\"}"},
		{R"({"action":"alive","id":"a"})", msg_request, R"({"action":"alive","requestId":"p0-a"})"},
		{R"({"action":"key","code":"KeyA","down":false,"id":"abcdefghijklmnopqrstuvwxyz-01234"})", msg_request,
		 R"({"action":"key","code":"KeyA","down":false,"requestId":"p0-abcdefghijklmnopqrstuvwxyz-01234"})", 1},
	};
	for (const MsgCase& c : cases) {
		SCOPED_TRACE(c.msg);
		Message m;
		m.line = "stale";
		EXPECT_EQ(parse_message(c.msg, strlen(c.msg), &m), c.kind);
		EXPECT_EQ(m.line, c.line);
		EXPECT_EQ(m.releases, c.releases);
		EXPECT_EQ(m.dropped, c.dropped);
		EXPECT_EQ(m.frame, c.frame);
		EXPECT_EQ(m.decodes, c.decodes);
	}
}

TEST(PageMessages, AnythingElseIsRefused)
{
	const std::string long_text(max_text + 1, 'a');
	const std::string longest_text(max_text, 'a');
	const std::string big = R"({"action":"alive","pad":")" + std::string(max_message, ' ') + "\"}";
	const std::string cases[] = {
		"", " ", "null", "[]", R"(["alive"])", "{}", R"({"action":"alive")", R"({"action":"alive"}x)",
		R"({"action":"alive"}{"action":"alive"})", "\"alive\"",
		// actions the server keeps, unknown ones, and names spelled otherwise
		R"({"action":"capture-start"})", R"({"action":"capture-credit"})", R"({"action":"Alive"})",
		R"({"action":"alive "})", R"({"action":1})", R"({"action":null})", R"({"action":["alive"]})",
		// extra, missing or misspelt members
		R"({"action":"alive","requestId":"a"})", R"({"action":"drawn","x":1})", R"({"action":"drawn"})",
		R"({"action":"drawn","frame":1,"x":1})", R"({"action":"video"})", R"({"action":"video","decodes":1})",
		R"({"action":"video","decodes":"true"})", R"({"action":"video","decodes":true,"frame":1})",
		R"({"action":"key-frame","frame":1})", R"({"action":"key-frame","id":"a"})",
		R"({"action":"video","decodes":true,"id":"a"})", R"({"action":"keyframe"})",
		// ids: short, of letters, digits and '-', on requests only
		R"({"action":"alive","id":""})", R"({"action":"alive","id":"a_b"})", R"({"action":"alive","id":"a b"})",
		R"({"action":"alive","id":"abcdefghijklmnopqrstuvwxyz-012345"})", R"({"action":"alive","id":7})",
		R"({"action":"alive","id":"\u00e9"})", R"({"action":"drawn","frame":1,"id":"a"})",
		R"({"action":"alive","id":"a","id":"b","x":1})",
		R"({"action":"mouse-move","x":0.5})", R"({"action":"mouse-move","x":0.5,"y":0.5,"button":0})",
		R"({"action":"mouse-down","x":0.5,"y":0.5})", R"({"action":"wheel","x":0.5,"y":0.5,"deltaY":100})",
		R"({"action":"key","code":"KeyA"})", R"({"action":"key","Code":"KeyA","down":true})",
		// values of the wrong kind or out of range
		R"({"action":"mouse-move","x":-0.01,"y":0.5})", R"({"action":"mouse-move","x":1.01,"y":0.5})",
		R"({"action":"mouse-move","x":"0.5","y":0.5})", R"({"action":"mouse-move","x":1e400,"y":0.5})",
		R"({"action":"mouse-move","x":NaN,"y":0.5})", R"({"action":"mouse-move","x":true,"y":0.5})",
		R"({"action":"mouse-down","x":0.5,"y":0.5,"button":3})", R"({"action":"mouse-down","x":0.5,"y":0.5,"button":-1})",
		R"({"action":"mouse-down","x":0.5,"y":0.5,"button":1.0})",
		R"({"action":"mouse-down","x":0.5,"y":0.5,"button":18446744073709551615})",
		R"({"action":"wheel","x":0.5,"y":0.5,"deltaX":0,"deltaY":1201})",
		R"({"action":"key","code":"KeyA","down":1})", R"({"action":"key","code":"","down":true})",
		R"({"action":"key","code":"Key A","down":true})", R"({"action":"key","code":"Key\"A","down":true})",
		R"({"action":"key","code":"KeyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","down":true})",
		R"({"action":"shortcut","name":"Escape"})", R"({"action":"shortcut","name":1})",
		R"({"action":"text","text":""})", R"({"action":"text","text":1})",
		R"({"action":"text","text":")" + long_text + "\"}",
		// a clipboard piece: UTF-8 without NUL, within max_text bytes, with
		// "more" a boolean
		R"({"action":"clipboard-set","text":"a\u0000b","more":false})",
		R"({"action":"clipboard-set","text":"\ud83d","more":true})",
		"{\"action\":\"clipboard-set\",\"text\":\"\xff\",\"more\":true}",
		"{\"action\":\"clipboard-set\",\"text\":\"overlong \xc0\xaf\",\"more\":true}",
		R"({"action":"clipboard-set","text":")" + long_text + R"(","more":false})",
		R"({"action":"clipboard-set","text":"a"})", R"({"action":"clipboard-set","more":true})",
		R"({"action":"clipboard-set","text":"a","more":"true"})", R"({"action":"clipboard-set","text":"a","more":1})",
		R"({"action":"clipboard-set","text":1,"more":false})", R"({"action":"clipboard-set","text":null,"more":false})",
		R"({"action":"clipboard-set","text":"a","more":false,"x":0.5})",
		// frames are numbered from 0 within 32 bits
		R"({"action":"drawn","frame":-1})", R"({"action":"drawn","frame":4294967296})",
		R"({"action":"drawn","frame":1.5})", R"({"action":"drawn","frame":"1"})",
		// a lone surrogate is no character
		R"({"action":"text","text":"\ud800"})", R"({"action":"text","text":"a\udc00"})",
		// not UTF-8, and bigger than a message may be
		"{\"action\":\"text\",\"text\":\"\xff\"}", "{\"action\":\"text\",\"text\":\"\xc3\"}", big,
	};
	for (const std::string& c : cases) {
		SCOPED_TRACE(c.substr(0, 80));
		Message m;
		m.line = "stale";
		EXPECT_EQ(parse_message(c.data(), c.size(), &m), msg_bad);
		EXPECT_EQ(m.line, "");
		EXPECT_EQ(m.id, "");
	}
	Message m;
	const std::string longest = R"({"action":"text","text":")" + longest_text + "\"}";
	EXPECT_EQ(parse_message(longest.data(), longest.size(), &m), msg_request);
	const std::string longest_clip = R"({"action":"clipboard-set","text":")" + longest_text + R"(","more":true})";
	EXPECT_EQ(parse_message(longest_clip.data(), longest_clip.size(), &m), msg_request);
	EXPECT_EQ(parse_message(nullptr, 0, &m), msg_bad);
	// the size given counts, not a NUL
	const char cut[] = "{\"action\":\"alive\"}trailing";
	EXPECT_EQ(parse_message(cut, 18, &m), msg_request);
}

struct AnswerCase {
	const char* request_id;
	int ok;
	const char* answer; // null: no answer for the page
};

TEST(PageMessages, ConsolesAnswersGoBackUnderThePagesOwnId)
{
	static const AnswerCase cases[] = {
		{"p0-t-7", 1, R"({"answer":"t-7","ok":true})"},
		{"p0-a", 0, R"({"answer":"a","ok":false})"},
		{"p3-Z9", 1, R"({"answer":"Z9","dropped":3,"ok":true})"},
		{"p4095-x", 0, R"({"answer":"x","dropped":4095,"ok":false})"},
		// the host's own, and anything the page could not have made
		{"h-credit", 1, nullptr}, {"", 1, nullptr}, {"p", 1, nullptr}, {"p-a", 1, nullptr},
		{"p0", 1, nullptr}, {"p0-", 1, nullptr}, {"p4096-x", 1, nullptr}, {"p0x-a", 1, nullptr},
		{"p0-a_b", 1, nullptr}, {"P0-a", 1, nullptr}, {"p0-abcdefghijklmnopqrstuvwxyz-012345", 1, nullptr},
		{"p99999999999999999999999-a", 1, nullptr},
	};
	for (const AnswerCase& c : cases) {
		SCOPED_TRACE(c.request_id);
		std::string out = "stale";
		EXPECT_EQ(page_answer(c.request_id, c.ok, &out), c.answer != nullptr);
		EXPECT_EQ(out, c.answer ? c.answer : "stale");
	}
}

} // namespace
