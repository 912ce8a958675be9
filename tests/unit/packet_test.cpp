// The frame message the viewer's page reads, byte by byte.
#include "packet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint8_t px[4] = {1, 2, 3, 255};

TEST(PagePacket, PicturesOnly)
{
	Shot f = {px, 1920, 1080, 1000, 0x01020304};
	std::string out = "stale";
	packet_start(f, &out);
	packet_picture({64, 128, 192, 8}, "JPG", &out);
	packet_picture({0, 1024, 1920, 56}, std::string("\0W", 2), &out);
	packet_finish(f, 1012.7, &out);
	const uint8_t want[] = {
		0x80, 0x07, 0x38, 0x04, 2, 0, 12, 0, 4, 3, 2, 1, 0, 0, 0, 0, // header
		64, 0, 128, 0, 192, 0, 8, 0, 3, 0, 0, 0, 'J', 'P', 'G',      // first picture
		0, 0, 0, 4, 0x80, 0x07, 56, 0, 2, 0, 0, 0, 0, 'W',           // second
	};
	EXPECT_EQ(out, std::string((const char*)want, sizeof want));
}

TEST(PagePacket, VideoClippedThenPictures)
{
	Shot f = {px, 300, 200, 500, 7};
	std::string out;
	packet_start(f, &out);
	packet_video({{0, 0, 128, 64}, {256, 192, 44, 8}}, std::string("\0\0\0\1\x67", 5), 1, &out);
	packet_picture({64, 64, 64, 64}, "P", &out);
	packet_finish(f, 100000, &out); // too long for 16 bits: the most it holds
	const uint8_t want[] = {
		44, 1, 200, 0, 1, 0, 0xff, 0xff, 7, 0, 0, 0, 2, 0, 3, 0, // header: video, key
		0, 0, 0, 0, 128, 0, 64, 0, 0, 1, 192, 0, 44, 0, 8, 0,    // clip
		5, 0, 0, 0, 0, 0, 0, 1, 0x67,                            // the access unit
		64, 0, 64, 0, 64, 0, 64, 0, 1, 0, 0, 0, 'P',             // a picture over it
	};
	EXPECT_EQ(out, std::string((const char*)want, sizeof want));
}

TEST(PagePacket, ADeltaFrameWithoutPictures)
{
	Shot f = {px, 16, 16, 0, 0};
	std::string out;
	packet_start(f, &out);
	packet_video({{0, 0, 16, 16}}, "AU", 0, &out);
	packet_finish(f, 3, &out);
	const uint8_t want[] = {
		16, 0, 16, 0, 0, 0, 3, 0, 0, 0, 0, 0, 1, 0, 1, 0, // video, no key
		0, 0, 0, 0, 16, 0, 16, 0, 2, 0, 0, 0, 'A', 'U',
	};
	EXPECT_EQ(out, std::string((const char*)want, sizeof want));
}

} // namespace
