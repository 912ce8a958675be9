// The channel formula written out literally, as the tests' reference: shift
// pixel and mask right until the mask's lowest bit is set, then scale the
// masked level to 0..255 rounding down.
#pragma once
#include <cstdint>
#include <random>

inline unsigned literal_component(uint64_t pixel, uint64_t mask)
{
	if (!mask)
		return 0;
	while (!(mask & 1)) {
		mask >>= 1;
		pixel >>= 1;
	}
	return (unsigned)((pixel & mask) * 255 / mask);
}

// A random premultiplied ARGB cursor pixel: fully transparent, fully opaque,
// one whose colour exceeds its alpha (servers accept those), or a proper
// premultiplied colour.
inline unsigned long random_cursor_pixel(std::mt19937& rng)
{
	unsigned a = rng() & 255, kind = rng() % 6;
	if (kind == 0)
		return 0;
	if (kind == 1)
		return 0xff000000ul | (rng() & 0xffffff);
	if (kind == 2)
		return (unsigned long)a << 24 | (rng() & 0xffffff);
	return (unsigned long)a << 24 | (unsigned long)(rng() % (a + 1)) << 16 | (unsigned long)(rng() % (a + 1)) << 8 |
	       (rng() % (a + 1));
}
