// The channel formula written out literally, as the tests' reference: shift
// pixel and mask right until the mask's lowest bit is set, then scale the
// masked level to 0..255 rounding down.
#pragma once
#include <cstdint>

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
