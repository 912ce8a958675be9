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

size_t tile_count(const std::vector<Rect>& rects)
{
	size_t n = 0;
	for (const Rect& r : rects)
		n += (r.w + tile_side - 1) / tile_side;
	return n;
}

namespace {

uint32_t tiles_across(uint32_t side)
{
	return (side + tile_side - 1) / tile_side;
}

void mark(Blurred* b, const Rect& r, double v)
{
	for (uint32_t ty = r.y / tile_side; ty < tiles_across(r.y + r.h); ty++)
		for (uint32_t tx = r.x / tile_side; tx < tiles_across(r.x + r.w); tx++)
			b->since[(size_t)ty * b->cols + tx] = v;
}

} // namespace

void blur(Blurred* b, uint32_t w, uint32_t h, const std::vector<Rect>& changed, double now)
{
	if (b->cols != tiles_across(w) || b->rows != tiles_across(h)) {
		b->cols = tiles_across(w);
		b->rows = tiles_across(h);
		b->since.assign((size_t)b->cols * b->rows, 0);
	}
	for (const Rect& r : changed)
		mark(b, r, now);
}

void settle(Blurred* b, uint32_t w, uint32_t h, double now, size_t most, std::vector<Rect>* exact)
{
	exact->clear();
	if (b->cols != tiles_across(w) || b->rows != tiles_across(h))
		return;
	size_t taken = 0;
	for (uint32_t ty = 0; ty < b->rows; ty++) {
		int open = 0;
		for (uint32_t tx = 0; tx < b->cols; tx++) {
			double& s = b->since[(size_t)ty * b->cols + tx];
			int due = s != 0 && now - s >= settle_ms && taken < most;
			uint32_t x = tx * tile_side, y = ty * tile_side;
			uint32_t tw = w - x < tile_side ? w - x : tile_side;
			if (due && open)
				exact->back().w += tw;
			else if (due)
				exact->push_back({x, y, tw, h - y < tile_side ? h - y : tile_side});
			if (due) {
				s = 0;
				taken++;
			}
			open = due;
		}
	}
}

double settle_due(const Blurred& b)
{
	double first = 0;
	for (double s : b.since)
		if (s != 0 && (first == 0 || s < first))
			first = s;
	return first == 0 ? 0 : first + settle_ms;
}

int moving(Motion* m, size_t changed, size_t all)
{
	m->busy = changed * motion_share > all ? m->busy + 1 : 0;
	m->calm = changed * motion_share * 2 < all ? m->calm + 1 : 0;
	if (m->busy >= motion_frames)
		m->video = 1;
	if (m->calm >= motion_frames)
		m->video = 0;
	return m->video;
}
