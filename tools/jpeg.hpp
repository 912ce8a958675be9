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
// those tiles are sent again sharp as soon as a frame shows nothing new.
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

// Writes the frame message for the rectangles rects of pixels (w x h RGBA,
// rows packed), whose last byte came at arrived (now_ms); 0 when a tile
// cannot be compressed.
int encode(const uint8_t* pixels, double arrived, const std::vector<Rect>& rects, uint32_t w, uint32_t h, Grade g,
           std::string* out);
