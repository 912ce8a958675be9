// What the viewer's page is sent, as a pure function: the parts of a frame
// that changed since the frame the page has.  No I/O.
#pragma once
#include <cstddef>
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

// Tiles of a row of rectangles as changed_tiles gives them.
size_t tile_count(const std::vector<Rect>& rects);

// The tiles the page has only approximately (a JPEG, or the video), and
// since when each has held still.
struct Blurred {
	uint32_t cols = 0, rows = 0;
	std::vector<double> since; // per tile: 0 exact at the page, else when it last went out approximately
};

// How long an approximate tile holds still before it goes out exact
// (lossless): soon enough that a still area beside motion reads sharp at
// once, late enough that a tile changing every few frames is not sent
// twice for each change.
const double settle_ms = 250;

// Notes a frame of w x h whose changed tiles went out approximately at
// time now (ms, above 0).  A frame of another size forgets every tile.
void blur(Blurred* b, uint32_t w, uint32_t h, const std::vector<Rect>& changed, double now);

// Gives in exact the approximate tiles that have held still for settle_ms
// by now, whatever changed elsewhere, at most most of them, first rows
// first: they are to go out exact with the next message and count as exact
// from now on.  Neighbouring ones of one tile row come out as one
// rectangle.
void settle(Blurred* b, uint32_t w, uint32_t h, double now, size_t most, std::vector<Rect>* exact);

// When the next approximate tile is due to go out exact; 0 when every tile
// is exact.
double settle_due(const Blurred& b);

// Whether frames go out as video: once over 1/motion_share of the tiles
// changed in each of the last motion_frames frames, until fewer than half
// that share changed in each of the last motion_frames.  Quick JPEG tiles of
// a sixteenth of a screen in motion already take more than twice the bytes
// of the whole screen as video (bench/encoder_bench); a change that large
// for one or two frames (a window opened, a menu) stays tiles.
struct Motion {
	int busy = 0, calm = 0; // frames in a row over the share, and under half of it
	int video = 0;
};
const size_t motion_share = 16;
const int motion_frames = 3;

// Notes a frame in which changed of all tiles changed; 1 when it and the
// frames after it go as video.
int moving(Motion* m, size_t changed, size_t all);
