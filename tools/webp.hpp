// webp: a rectangle of a frame as a lossless WebP, for the frame message
// (packet.hpp): what makes a still picture exact at the page.  The fastest
// lossless method (0) takes about the CPU time of PNG at zlib level 1 and
// half its bytes on text, a fifth on gradients (bench/encoder_bench).
#pragma once
#include "packet.hpp"

#include <string>

// The rectangle r of f into out; 0 when it cannot be compressed.
int webp_tile(const Shot& f, const Rect& r, std::string* out);
