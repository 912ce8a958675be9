// The viewer page's messages, the Origin check and the tile diff.
#include "page.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

// Rect lives in the global namespace: its comparison and printing too.
bool operator==(const Rect& a, const Rect& b)
{
	return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

void PrintTo(const Rect& r, std::ostream* os)
{
	*os << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

namespace {

// ---- messages ----------------------------------------------------------------------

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

// ---- origin ------------------------------------------------------------------------

struct OriginCase {
	const char* origin;
	const char* host;
	int loopback;
	int ok;
};

TEST(PageOrigin, OnlyThePagesOwnOrigin)
{
	static const OriginCase cases[] = {
		{"http://127.0.0.1:8610", "127.0.0.1:8610", 1, 1},
		{"http://localhost:8610", "localhost:8610", 1, 1},
		{"http://[::1]:8610", "[::1]:8610", 1, 1},
		{"http://127.0.0.1:9000", "127.0.0.1:9000", 1, 1}, // through a tunnel's own port
		{"http://evil.example:8610", "127.0.0.1:8610", 1, 0},
		{"http://127.0.0.1:8611", "127.0.0.1:8610", 1, 0},
		{"https://127.0.0.1:8610", "127.0.0.1:8610", 1, 0},
		{"null", "127.0.0.1:8610", 1, 0},
		{"", "127.0.0.1:8610", 1, 0},
		{"", "", 1, 0},
		{"http://", "", 1, 0},
		// a name made to point at 127.0.0.1 matches itself, but is no local name
		{"http://evil.example:8610", "evil.example:8610", 1, 0},
		{"http://127.0.0.1.evil.example:8610", "127.0.0.1.evil.example:8610", 1, 0},
		{"http://[::1]", "[::1]", 1, 1},
		{"http://desk.example:8610", "desk.example:8610", 0, 1},
		{"http://192.0.2.7:8610", "192.0.2.7:8610", 0, 1},
		{"http://evil.example:8610", "192.0.2.7:8610", 0, 0},
	};
	for (const OriginCase& c : cases) {
		SCOPED_TRACE(std::string(c.origin) + " / " + c.host);
		EXPECT_EQ(same_origin(c.origin, c.host, c.loopback), c.ok);
	}
}

// ---- tiles -------------------------------------------------------------------------

struct Image {
	uint32_t w, h;
	std::vector<uint8_t> px;
	Image(uint32_t w_, uint32_t h_) : w(w_), h(h_), px((size_t)w_ * h_ * 4, 7) {}
	void poke(uint32_t x, uint32_t y, int channel = 0) { px[((size_t)y * w + x) * 4 + channel] ^= 0x55; }
};

std::vector<Rect> diff(const Image* prev, const Image& cur)
{
	std::vector<Rect> out = {{9, 9, 9, 9}};
	changed_tiles(prev ? prev->px.data() : nullptr, cur.px.data(), cur.w, cur.h, &out);
	return out;
}

TEST(PageTiles, UnchangedFrameHasNoTiles)
{
	Image a(300, 200), b(300, 200);
	EXPECT_EQ(diff(&a, b), std::vector<Rect>{});
}

TEST(PageTiles, NoFrameYetMeansEveryTileOneRowAtATime)
{
	// 300x200: tile columns 0, 64, 128, 192, 256 (44 wide), rows 0, 64, 128 and 192 (8 high)
	Image a(300, 200);
	EXPECT_EQ(diff(nullptr, a),
	          (std::vector<Rect>{{0, 0, 300, 64}, {0, 64, 300, 64}, {0, 128, 300, 64}, {0, 192, 300, 8}}));
}

TEST(PageTiles, OneChangedByteMarksItsTile)
{
	struct Case {
		uint32_t x, y;
		int channel;
		Rect want;
	};
	static const Case cases[] = {
		{0, 0, 0, {0, 0, 64, 64}},        {63, 63, 1, {0, 0, 64, 64}},
		{64, 0, 2, {64, 0, 64, 64}},      {299, 199, 3, {256, 192, 44, 8}},
		{256, 0, 0, {256, 0, 44, 64}},    {10, 192, 0, {0, 192, 64, 8}},
		{130, 100, 2, {128, 64, 64, 64}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
		Image a(300, 200), b(300, 200);
		b.poke(c.x, c.y, c.channel);
		EXPECT_EQ(diff(&a, b), std::vector<Rect>{c.want});
	}
}

TEST(PageTiles, NeighboursInARowJoinOthersStayApart)
{
	Image a(300, 200), b(300, 200);
	b.poke(5, 5);    // tile 0,0
	b.poke(70, 60);  // tile 1,0: joins the first
	b.poke(200, 10); // tile 3,0: apart
	b.poke(70, 70);  // tile 1,1: a row of its own
	b.poke(299, 70); // tile 4,1
	EXPECT_EQ(diff(&a, b), (std::vector<Rect>{{0, 0, 128, 64}, {192, 0, 64, 64}, {64, 64, 64, 64}, {256, 64, 44, 64}}));
}

TEST(PageTiles, SmallAndOddFrames)
{
	Image one(1, 1), other(1, 1);
	other.poke(0, 0);
	EXPECT_EQ(diff(&one, other), (std::vector<Rect>{{0, 0, 1, 1}}));
	EXPECT_EQ(diff(&one, one), std::vector<Rect>{});
	Image tall(1, 130), tall2(1, 130);
	tall2.poke(0, 129);
	EXPECT_EQ(diff(&tall, tall2), (std::vector<Rect>{{0, 128, 1, 2}}));
	Image exact(128, 64);
	EXPECT_EQ(diff(nullptr, exact), (std::vector<Rect>{{0, 0, 128, 64}}));
}

} // namespace
