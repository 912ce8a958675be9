// The tile diff; see tiles.hpp.
#include "tiles.hpp"

#include <cstring>

namespace {

// 1 when the rows of one tile differ; the rows are compared span by span.
int tile_differs(const uint8_t* prev, const uint8_t* cur, size_t stride, size_t span, uint32_t rows)
{
	for (uint32_t r = 0; r < rows; r++)
		if (std::memcmp(prev + r * stride, cur + r * stride, span))
			return 1;
	return 0;
}

// One row of tiles: runs of changed tiles become rectangles.
void tile_row(const uint8_t* prev, const uint8_t* cur, uint32_t w, uint32_t y, uint32_t rows,
              std::vector<Rect>* out)
{
	size_t stride = (size_t)w * 4;
	size_t off = (size_t)y * stride;
	int open = 0;
	for (uint32_t x = 0; x < w; x += tile_side) {
		uint32_t tw = w - x < tile_side ? w - x : tile_side;
		int changed = !prev || tile_differs(prev + off + (size_t)x * 4, cur + off + (size_t)x * 4, stride,
		                                    (size_t)tw * 4, rows);
		if (changed && open)
			out->back().w += tw;
		else if (changed)
			out->push_back({x, y, tw, rows});
		open = changed;
	}
}

} // namespace

void changed_tiles(const uint8_t* prev, const uint8_t* cur, uint32_t w, uint32_t h, std::vector<Rect>* out)
{
	out->clear();
	for (uint32_t y = 0; y < h; y += tile_side)
		tile_row(prev, cur, w, y, h - y < tile_side ? h - y : tile_side, out);
}

namespace {

uint32_t tiles_across(uint32_t side)
{
	return (side + tile_side - 1) / tile_side;
}

void mark(Blurred* b, const Rect& r, uint8_t v)
{
	for (uint32_t ty = r.y / tile_side; ty < tiles_across(r.y + r.h); ty++)
		for (uint32_t tx = r.x / tile_side; tx < tiles_across(r.x + r.w); tx++)
			b->still[(size_t)ty * b->cols + tx] = v;
}

} // namespace

void settle(Blurred* b, uint32_t w, uint32_t h, const std::vector<Rect>& changed, int quick,
            std::vector<Rect>* sharpen)
{
	sharpen->clear();
	if (b->cols != tiles_across(w) || b->rows != tiles_across(h)) {
		b->cols = tiles_across(w);
		b->rows = tiles_across(h);
		b->still.assign((size_t)b->cols * b->rows, 0);
	}
	for (uint8_t& s : b->still)
		s += s != 0;
	for (const Rect& r : changed)
		mark(b, r, quick ? 1 : 0);
	for (uint32_t ty = 0; ty < b->rows; ty++) {
		int open = 0;
		for (uint32_t tx = 0; tx < b->cols; tx++) {
			uint8_t& s = b->still[(size_t)ty * b->cols + tx];
			int due = s > settle_frames;
			uint32_t x = tx * tile_side, y = ty * tile_side;
			uint32_t tw = w - x < tile_side ? w - x : tile_side;
			if (due && open)
				sharpen->back().w += tw;
			else if (due)
				sharpen->push_back({x, y, tw, h - y < tile_side ? h - y : tile_side});
			if (due)
				s = 0;
			open = due;
		}
	}
}
