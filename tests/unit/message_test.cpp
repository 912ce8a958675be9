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
};

TEST(PageMessages, RequestsAreRewrittenFromTheirCheckedMembers)
{
	static const MsgCase cases[] = {
		{R"({"action":"drawn"})", msg_drawn, ""},
		{R"({"action":"alive"})", msg_request, R"({"action":"alive"})"},
		{R"( {"action" : "enable"} )", msg_request, R"({"action":"enable"})"},
		{R"({"action":"disable"})", msg_request, R"({"action":"disable"})"},
		{R"({"action":"release-all"})", msg_request, R"({"action":"release-all"})"},
		{R"({"y":0.25,"action":"mouse-move","x":0.5})", msg_request, R"({"action":"mouse-move","x":0.5,"y":0.25})"},
		{R"({"action":"mouse-down","x":0,"y":1,"button":2})", msg_request,
		 R"({"action":"mouse-down","button":2,"x":0,"y":1})"},
		{R"({"action":"mouse-up","x":1,"y":0.0,"button":0})", msg_request,
		 R"({"action":"mouse-up","button":0,"x":1,"y":0.0})"},
		{R"({"action":"wheel","x":0.5,"y":0.5,"deltaX":-1200,"deltaY":1200})", msg_request,
		 R"({"action":"wheel","deltaX":-1200,"deltaY":1200,"x":0.5,"y":0.5})"},
		{R"({"action":"key","code":"IntlBackslash","down":true})", msg_request,
		 R"({"action":"key","code":"IntlBackslash","down":true})"},
		{R"({"action":"key","code":"AltRight","down":false})", msg_request,
		 R"({"action":"key","code":"AltRight","down":false})"},
		{R"({"action":"shortcut","name":"close-app"})", msg_request, R"({"action":"shortcut","name":"close-app"})"},
		// escapes come out as the characters, UTF-8 as it is
		{R"({"action":"text","text":"Gr\u00fc\u00dfe \/ \"\\\t\n€"})", msg_request,
		 "{\"action\":\"text\",\"text\":\"Grüße / \\\"\\\\\\t\\n€\"}"},
	};
	for (const MsgCase& c : cases) {
		SCOPED_TRACE(c.msg);
		std::string line = "stale";
		EXPECT_EQ(parse_message(c.msg, strlen(c.msg), &line), c.kind);
		EXPECT_EQ(line, c.line);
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
		R"({"action":"alive","requestId":"a"})", R"({"action":"drawn","x":1})",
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
		R"({"action":"text","text":""})", R"({"action":"text","text":"a\u0000b"})",
		R"({"action":"text","text":"a\rb"})", R"({"action":"text","text":"\u007f"})", R"({"action":"text","text":1})",
		R"({"action":"text","text":")" + long_text + "\"}",
		// not UTF-8, and bigger than a message may be
		"{\"action\":\"text\",\"text\":\"\xff\"}", "{\"action\":\"text\",\"text\":\"\xc3\"}", big,
	};
	for (const std::string& c : cases) {
		SCOPED_TRACE(c.substr(0, 80));
		std::string line = "stale";
		EXPECT_EQ(parse_message(c.data(), c.size(), &line), msg_bad);
		EXPECT_EQ(line, "");
	}
	std::string line;
	const std::string longest = R"({"action":"text","text":")" + longest_text + "\"}";
	EXPECT_EQ(parse_message(longest.data(), longest.size(), &line), msg_request);
	EXPECT_EQ(parse_message(nullptr, 0, &line), msg_bad);
	// the size given counts, not a NUL
	const char cut[] = "{\"action\":\"alive\"}trailing";
	EXPECT_EQ(parse_message(cut, 18, &line), msg_request);
}

} // namespace
