// The viewer page's tile diff.
#include "tiles.hpp"

#include <gtest/gtest.h>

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

namespace {

struct Step {
	double at; // ms
	std::vector<Rect> changed;
	std::vector<Rect> exact; // written by hand
	size_t most = 1000;
};

// A frame of 256 x 128: four tiles across, two down.  Each step's changed
// tiles go out approximately at its time, then the due ones are taken.
void run_steps(const std::vector<Step>& steps, uint32_t w = 256, uint32_t h = 128)
{
	Blurred b;
	for (const Step& s : steps) {
		SCOPED_TRACE("at " + std::to_string(s.at) + " ms");
		blur(&b, w, h, s.changed, s.at);
		std::vector<Rect> got = {{9, 9, 9, 9}};
		settle(&b, w, h, s.at, s.most, &got);
		EXPECT_EQ(got, s.exact);
	}
}

TEST(PageTiles, ApproximateTilesGoOutExactOnceStillForAQuarterSecond)
{
	run_steps({
		{1000, {{0, 0, 256, 64}, {0, 64, 256, 64}}, {}},
		{1100, {}, {}},
		{1249, {}, {}},
		{1250, {}, {{0, 0, 256, 64}, {0, 64, 256, 64}}},
		{1600, {}, {}},
	});
}

TEST(PageTiles, AStillAreaGoesOutExactWhileASpinnerMoves)
{
	// The spinner's tile (the last of the second row) changes every 100 ms;
	// the rest holds still.
	const Rect spinner = {192, 64, 64, 64};
	run_steps({
		{1000, {{0, 0, 256, 64}, {0, 64, 256, 64}}, {}},
		{1100, {spinner}, {}},
		{1200, {spinner}, {}},
		{1300, {spinner}, {{0, 0, 256, 64}, {0, 64, 192, 64}}},
		{1400, {spinner}, {}},
		{1500, {spinner}, {}},
		// the spinner stops: its tile follows
		{1700, {}, {}},
		{1750, {}, {{192, 64, 64, 64}}},
	});
}

TEST(PageTiles, AChangeStartsTheWaitAgain)
{
	run_steps({
		{1000, {{0, 0, 128, 64}}, {}},
		{1200, {{64, 0, 64, 64}}, {}},
		{1300, {}, {{0, 0, 64, 64}}},
		{1400, {}, {}},
		{1450, {}, {{64, 0, 64, 64}}},
		{2000, {}, {}},
	});
}

TEST(PageTiles, AtMostSoManyAtOnceTheRestNext)
{
	run_steps({
		{1000, {{0, 0, 256, 64}, {0, 64, 256, 64}}, {}, 3},
		{1300, {}, {{0, 0, 192, 64}}, 3},
		{1301, {}, {{192, 0, 64, 64}, {0, 64, 128, 64}}, 3},
		{1302, {}, {{128, 64, 128, 64}}, 3},
		{1303, {}, {}, 3},
	});
}

TEST(PageTiles, OddSizesAndANewSize)
{
	// 100 x 70: tiles of 64 and 36 across, 64 and 6 down
	run_steps({
		{1000, {{0, 0, 100, 64}, {0, 64, 100, 6}}, {}},
		{1200, {{64, 64, 36, 6}}, {}},
		{1250, {}, {{0, 0, 100, 64}, {0, 64, 64, 6}}},
		{1450, {}, {{64, 64, 36, 6}}},
	}, 100, 70);
	Blurred b;
	std::vector<Rect> got;
	blur(&b, 256, 128, {{0, 0, 256, 128}}, 1000);
	// a frame of another size forgets the tiles of the one before
	blur(&b, 128, 128, {}, 1100);
	settle(&b, 128, 128, 2000, 1000, &got);
	EXPECT_EQ(got, std::vector<Rect>{});
}

TEST(PageTiles, TheNextDueTime)
{
	Blurred b;
	EXPECT_EQ(settle_due(b), 0);
	blur(&b, 256, 128, {{64, 0, 64, 64}}, 1000);
	blur(&b, 256, 128, {{0, 64, 64, 64}}, 1100);
	EXPECT_EQ(settle_due(b), 1250);
	std::vector<Rect> got;
	settle(&b, 256, 128, 1250, 1000, &got);
	EXPECT_EQ(settle_due(b), 1350);
	settle(&b, 256, 128, 1350, 1000, &got);
	EXPECT_EQ(settle_due(b), 0);
}

TEST(PageTiles, TilesInRectangles)
{
	EXPECT_EQ(tile_count({}), 0u);
	EXPECT_EQ(tile_count({{0, 0, 300, 64}, {0, 64, 44, 8}, {64, 128, 128, 64}}), 5u + 1 + 2);
}

struct Seen {
	size_t changed; // of 480 tiles
	int video;      // written by hand
};

TEST(PageTiles, VideoAfterThreeBusyFramesTilesAfterThreeCalmOnes)
{
	// 480 tiles: busy above 30 (a sixteenth), calm below 15 (half that)
	static const Seen seen[] = {
		{480, 0}, {31, 0}, {200, 1}, {200, 1},
		// between the two shares: as it was
		{20, 1}, {15, 1}, {14, 1}, {0, 1}, {30, 1}, {14, 1}, {0, 1}, {1, 0},
		{31, 0}, {31, 0}, {30, 0}, {31, 0}, {31, 0}, {31, 1}, {0, 1},
	};
	Motion m;
	int n = 0;
	for (const Seen& s : seen) {
		SCOPED_TRACE("frame " + std::to_string(++n));
		EXPECT_EQ(moving(&m, s.changed, 480), s.video);
	}
}

} // namespace
