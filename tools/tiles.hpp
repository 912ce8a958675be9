// What the viewer's page is sent, as a pure function: the parts of a frame
// that changed since the frame the page has.  No I/O.
#pragma once
#include <cstdint>
#include <vector>

// A changed rectangle of a frame, in pixels.
struct Rect {
	uint32_t x, y, w, h;
};

// Side of the square tiles frames are compared in.
const uint32_t tile_side = 64;

// The tiles of cur (w x h RGBA, rows packed) that differ from prev, the
// frame the page has; prev null (no frame yet, or one of another size)
// counts every tile as changed.  Neighbouring changed tiles of one tile row
// come out as one rectangle.  Rectangles go to out, which is cleared.
void changed_tiles(const uint8_t* prev, const uint8_t* cur, uint32_t w, uint32_t h, std::vector<Rect>* out);
