// jpeg: a rectangle of a frame as a JPEG, by TurboJPEG, for the frame
// message (packet.hpp).
#pragma once
#include "packet.hpp"

#include <string>

// How tiles are compressed.  Text wants every pixel's colour (4:4:4) at a
// good quality.  A change over much of the picture (a window opened, a page
// scrolled) goes out quick instead: colour at half resolution and a lower
// quality take about half the bytes and the time to encode and to decode.
// Either is approximate: a tile goes out again exact once it has held
// still (settle, tiles.hpp).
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

// The rectangle r of f in grade g into out; 0 when it cannot be compressed.
int jpeg_tile(const Shot& f, const Rect& r, Grade g, std::string* out);
