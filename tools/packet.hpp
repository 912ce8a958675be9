// The frame message the page draws, one binary WebSocket message, as a pure
// function of what goes in it: the frame's size and number, the H.264
// access unit of the frame with the tiles it is to be drawn in (video.cpp),
// and pictures of rectangles, each a JPEG (jpeg.cpp) or a lossless WebP
// (webp.cpp).  No I/O.
//
// Little-endian throughout.  At 0 the width, height and picture count and
// the milliseconds from the frame's arrival from console to sending it
// (16 bits each), at 8 the frame's number (32 bits), at 12 the count of clip
// rectangles and the flags (16 bits each: packet_has_video, packet_key_frame).  Then
// each clip rectangle's x, y, width and height (16 bits); with packet_has_video
// the access unit's length (32 bits) and bytes, to be decoded and drawn
// inside the clip rectangles only; then each picture's x, y, width and
// height (16 bits) and length (32 bits) and bytes, drawn over the video in
// that order.
#pragma once
#include "tiles.hpp"

#include <cstdint>
#include <string>
#include <vector>

const size_t packet_header = 16;

enum {
	packet_has_video = 1, // an access unit follows the clip rectangles
	packet_key_frame = 2,  // it is a key frame: the page starts its decoder anew with it
};

// A frame of pixels (w x h RGBA, rows packed) whose last byte came at
// arrived (now_ms), numbered for the page's "drawn".
struct Shot {
	const uint8_t* pixels;
	uint32_t w, h;
	double arrived;
	uint32_t number;
};

// Starts the message for f in out, no video and no picture yet.
void packet_start(const Shot& f, std::string* out);

// The frame's access unit, drawn inside clip; right after packet_start.
void packet_video(const std::vector<Rect>& clip, const std::string& unit, int key, std::string* out);

// One picture of r, its encoded bytes.
void packet_picture(const Rect& r, const std::string& bytes, std::string* out);

// The milliseconds in the host so far, as of now (now_ms).
void packet_finish(const Shot& f, double now, std::string* out);
