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

// The tiles the page has only in the quick grade (jpeg.hpp), and for how
// many frames each has held still since.
struct Blurred {
	uint32_t cols = 0, rows = 0;
	std::vector<uint8_t> still; // per tile: 0 sharp at the page, n > 0 blurred and still for n - 1 frames
};

// Frames a blurred tile holds still before it goes out sharp.
const int settle_frames = 3;

// Notes a frame of w x h whose changed tiles went out, in the quick grade
// when quick, and gives in sharpen the blurred tiles that have now held
// still for settle_frames frames, whatever changed elsewhere: they are to be
// sent sharp with this frame and count as sharp from now on.  Neighbouring
// ones of one tile row come out as one rectangle.  A frame of another size
// forgets every tile.
void settle(Blurred* b, uint32_t w, uint32_t h, const std::vector<Rect>& changed, int quick,
            std::vector<Rect>* sharpen);
