// The cursor blend that rivo_drm_rgba and console's frames share: a cursor
// image of premultiplied blue, green, red, alpha pixels, rows packed, drawn
// over RGBA output rows that were sampled from a larger or equal source.
// Which cursor pixel lands on an output pixel is decided in source pixels:
// the one under the output pixel's source column, so the cursor is placed
// and scaled together with the picture.  Header-only, so that libscanout.so
// still needs no other library and console does not load it.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace {

// Premultiplied source-over of one channel, rounded, clamped for cursor
// pixels whose colour exceeds their alpha.
inline uint8_t over(uint8_t c, uint8_t a, uint8_t d)
{
	uint32_t v = c + ((255u - a) * d + 127) / 255;

	return v > 255 ? 255 : (uint8_t)v;
}

// Blends output columns x0 .. x1 - 1 of one row with the cursor row crow; the
// cursor pixel is the one under the source column, cx is the cursor's left
// edge.  Cursor bytes are blue, green, red, alpha.
inline void blendrow(uint8_t *d, const uint8_t *crow, const uint32_t *col,
	uint32_t x0, uint32_t x1, int64_t cx)
{
	for (uint32_t x = x0; x < x1; x++) {
		const uint8_t *c = crow + (col[x] - cx) * 4;
		uint8_t *p = d + (size_t)x * 4;
		p[0] = over(c[2], c[3], p[0]);
		p[1] = over(c[1], c[3], p[1]);
		p[2] = over(c[0], c[3], p[2]);
	}
}

}  // namespace
