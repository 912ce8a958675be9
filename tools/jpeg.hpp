// The frame message the page draws: the tiles of a frame that changed, each
// compressed as a JPEG, in one binary WebSocket message.
#pragma once
#include "tiles.hpp"

#include <cstdint>
#include <string>
#include <vector>

// How tiles are compressed.  Text wants every pixel's colour (4:4:4) at a
// good quality.  A change over much of the picture (a window opened, a page
// scrolled) goes out quick instead: colour at half resolution and a lower
// quality take about half the bytes and the time to encode and to decode;
// each of those tiles is sent again sharp once it has held still for a few
// frames (settle, tiles.hpp).
struct Grade {
	int sampling;
	int quality;
};
extern const Grade sharp;
extern const Grade quick;

// Starts the encoder; on failure says why and returns the status to exit
// with.
int jpeg_open();
void jpeg_close();

// A frame of pixels (w x h RGBA, rows packed) whose last byte came at
// arrived (now_ms), numbered for the page's "drawn".
struct Shot {
	const uint8_t* pixels;
	uint32_t w, h;
	double arrived;
	uint32_t number;
};

// Writes the frame message for the rectangles rects of the frame in grade
// g and those of sharpen in the sharp grade; 0 when a tile cannot be
// compressed.
int encode(const Shot& f, const std::vector<Rect>& rects, Grade g, const std::vector<Rect>& sharpen,
           std::string* out);
