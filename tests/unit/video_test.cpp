// The viewer's encoder: every frame comes out at once as its own access
// unit, key frames exactly when asked for or when the encoder starts anew.
#include "video.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step {
	uint32_t w, h;
	int key;   // asked for
	int keyed; // written by hand
};

// A picture that moves a little from frame to frame, as a screen does.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, int n)
{
	std::vector<uint8_t> px((size_t)w * h * 4);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			uint8_t* p = &px[((size_t)y * w + x) * 4];
			p[0] = (uint8_t)(x + n * 3);
			p[1] = (uint8_t)(y * 2 + n);
			p[2] = (uint8_t)((x ^ y) + n * 5);
			p[3] = 255;
		}
	return px;
}

TEST(Video, EachFrameAtOnceKeyFramesWhenAskedOrAnew)
{
	static const Step steps[] = {
		{320, 240, 0, 1}, // the first frame starts the stream
		{320, 240, 0, 0}, {320, 240, 0, 0}, {320, 240, 1, 1}, {320, 240, 0, 0},
		// another size starts anew, odd sides too
		{101, 57, 0, 1}, {101, 57, 0, 0}, {1920, 1080, 0, 1}, {1920, 1080, 0, 0}, {1920, 1080, 1, 1},
	};
	int n = 0;
	for (const Step& s : steps) {
		SCOPED_TRACE("frame " + std::to_string(n) + ", " + std::to_string(s.w) + "x" + std::to_string(s.h));
		std::vector<uint8_t> px = picture(s.w, s.h, n);
		std::string unit = "stale";
		int keyed = -1;
		ASSERT_EQ(video_encode(px.data(), s.w, s.h, 30, 1000.0 + n * 33.3, s.key, &unit, &keyed), 1);
		EXPECT_EQ(keyed, s.keyed);
		// Annex B: a start code first; a key frame begins with its sequence
		// parameter set (NAL type 7), constrained baseline (profile 66)
		ASSERT_GT(unit.size(), 5u);
		EXPECT_EQ(unit.substr(0, 3), std::string("\0\0\0", 3));
		if (s.keyed) {
			size_t sps = unit.find(std::string("\0\0\1", 3));
			ASSERT_NE(sps, std::string::npos);
			EXPECT_EQ(unit[sps + 3] & 31, 7);
			EXPECT_EQ((uint8_t)unit[sps + 4], 66);
		}
		n++;
	}
	video_close();
}

TEST(Video, AClosedEncoderStartsAnewWithAKeyFrame)
{
	std::vector<uint8_t> px = picture(64, 64, 0);
	std::string unit;
	int keyed;
	ASSERT_EQ(video_encode(px.data(), 64, 64, 30, 10, 0, &unit, &keyed), 1);
	EXPECT_EQ(keyed, 1);
	ASSERT_EQ(video_encode(px.data(), 64, 64, 30, 43, 0, &unit, &keyed), 1);
	EXPECT_EQ(keyed, 0);
	video_close();
	video_close(); // twice is harmless
	ASSERT_EQ(video_encode(px.data(), 64, 64, 30, 76, 0, &unit, &keyed), 1);
	EXPECT_EQ(keyed, 1);
	// another rate starts anew too
	ASSERT_EQ(video_encode(px.data(), 64, 64, 60, 90, 0, &unit, &keyed), 1);
	EXPECT_EQ(keyed, 1);
	video_close();
}

} // namespace
