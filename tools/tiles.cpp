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
