// Internal to console: frames' output size and the conversion of the
// monitor's pixels into RGBA rows (convert.cpp), which capture.cpp, the
// tests and the benchmarks call.
#pragma once
#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>

// The output bounds: the long side at most long_side, the short side at
// most short_side.
const uint32_t long_side = 1920;
const uint32_t short_side = 1200;

// The output size of a w x h monitor: within the bounds, never enlarged,
// truncated toward zero.
void fit(int w, int h, uint32_t* ow, uint32_t* oh);
// One colour channel of a pixel scaled to 0..255: the bits under mask, taken
// down to its lowest set bit, times 255 over the mask, rounding down.
unsigned int component(uint64_t pixel, uint64_t mask);
// The whole conversion: image sampled (nearest neighbour, aligned to the
// top-left corner) into an ow x oh RGBA picture; ow is at most long_side.
void convert(XImage* image, uint32_t ow, uint32_t oh, uint8_t* out);

// component() made cheap: the shift and the shifted mask are found once per
// frame, and the levels of masks up to 16 bits wide are looked up in a table.
struct Channel {
	int shift;
	uint64_t mask;         // mask >> shift; 0 for a zero mask
	const uint8_t* table;  // value for every masked level, or null
};

struct Convert {
	Channel r, g, b;
	uint32_t cols[long_side]; // source column of every output column
};

// A row kernel for widths in a small ratio p:q, one that may bypass the
// caches and one that may not.
typedef void RowFn(const uint32_t*, const uint32_t*, const uint32_t*, uint32_t, uint32_t, const Convert&, uint8_t*);
struct Kernel {
	int p, q;
	RowFn* row[2]; // [stream]
};

// What one frame's conversion needs to know, worked out once by plan().
struct Plan {
	Convert k;
	int fast;  // 32-bit pixels in LSBFirst order, read straight from the data
	int bytes; // ... with 8-bit channels besides
	const Kernel* ratio; // ... and widths in a ratio with a row of its own
	uint32_t h;   // the monitor rows the picture samples
	uint32_t top; // the first of them that the image holds (a band: not 0)
};

void plan(Plan& f, XImage* image, uint32_t ow);
// Output rows y0 to y1 - 1 of the ow x oh picture into out, the image
// holding the monitor rows they sample from row f.top on.  The rows may
// bypass the caches: finish_rows() completes them before they are read.
void convert_rows(const Plan& f, XImage* image, uint32_t ow, uint32_t oh, uint32_t y0, uint32_t y1, uint8_t* out);
void finish_rows();
