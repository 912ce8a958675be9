// scanout: turns a mapped DRM framebuffer into a scaled RGBA image with the
// cursor blended in.  The host loads this library and calls rivo_drm_rgba; it
// is the only exported symbol.  The library links against nothing and calls
// nothing: every buffer belongs to the caller, nothing is allocated and no
// state is kept, so calls may run on several threads at once.
//
// The work is split like a scaler's: the source column of every output column
// is worked out once per call into a table on the stack, then a per-row kernel
// gathers those columns from one source row and swizzles them into RGBA, four
// pixels at a time where the machine has 128-bit vectors (SSE2 on x86_64, NEON
// on AArch64, both always present), one at a time otherwise.  Cursor rows are
// blended afterwards, over the few output columns the cursor covers.
#include <stddef.h>
#include <stdint.h>

#include "blend.hpp"
#include "scanout.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VECTOR 1
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#define VECTOR 1
#endif

namespace {

enum {
	MINSIDE = 2,
	MAXSIDE = 16384,          // framebuffer width and height
	MAXOUT = 1920,            // either side of the output
	MAXPIXELS = 1920 * 1200,  // output area, in either orientation
	MAXCURSOR = 128,          // either side of the cursor
};

const uint64_t MAXSIZE = 256u << 20;  // framebuffer bytes

// Vector helpers, four pixels to a 128-bit vector, each pixel a 32-bit lane
// in little-endian byte order: a bgra pixel reads 0xXXRRGGBB, an rgba one
// 0xXXBBGGRR.  load4 takes four adjacent pixels, even4 every second one of
// eight adjacent pixels, gather4 the pixels of four table columns.
#if defined(__SSE2__)

typedef __m128i Vec;

inline Vec load4(const uint8_t *s)
{
	return _mm_loadu_si128((const __m128i *)s);
}

inline Vec even4(const uint8_t *s)
{
	__m128 a = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)s));
	__m128 b = _mm_castsi128_ps(_mm_loadu_si128((const __m128i *)(s + 16)));
	return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

inline Vec gather4(const uint8_t *s, const uint32_t *col)
{
	Vec a = _mm_loadu_si32(s + (size_t)col[0] * 4);
	Vec b = _mm_loadu_si32(s + (size_t)col[1] * 4);
	Vec c = _mm_loadu_si32(s + (size_t)col[2] * 4);
	Vec d = _mm_loadu_si32(s + (size_t)col[3] * 4);
	return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
}

inline void put4(uint8_t *d, Vec v)
{
	_mm_storeu_si128((__m128i *)d, v);
}

// Exchanges bytes 0 and 2 of every lane, keeping byte 1: red and blue are
// cut out and their 16-bit halves swapped.
inline Vec swaprb(Vec v)
{
	Vec rb = _mm_and_si128(v, _mm_set1_epi32(0x00ff00ff));
	Vec g = _mm_and_si128(v, _mm_set1_epi32(0x0000ff00));
	rb = _mm_shufflelo_epi16(rb, _MM_SHUFFLE(2, 3, 0, 1));
	rb = _mm_shufflehi_epi16(rb, _MM_SHUFFLE(2, 3, 0, 1));
	return _mm_or_si128(rb, g);
}

inline Vec opaque(Vec v)
{
	return _mm_or_si128(v, _mm_set1_epi32((int)0xff000000u));
}

#elif defined(__ARM_NEON)

typedef uint32x4_t Vec;

inline uint32_t load32(const uint8_t *p)
{
	uint32_t v;

	__builtin_memcpy(&v, p, 4);  // a single unaligned load
	return v;
}

inline Vec load4(const uint8_t *s)
{
	return vreinterpretq_u32_u8(vld1q_u8(s));
}

inline Vec even4(const uint8_t *s)
{
	return vld2q_u32((const uint32_t *)s).val[0];
}

inline Vec gather4(const uint8_t *s, const uint32_t *col)
{
	Vec v = vdupq_n_u32(load32(s + (size_t)col[0] * 4));
	v = vsetq_lane_u32(load32(s + (size_t)col[1] * 4), v, 1);
	v = vsetq_lane_u32(load32(s + (size_t)col[2] * 4), v, 2);
	return vsetq_lane_u32(load32(s + (size_t)col[3] * 4), v, 3);
}

inline void put4(uint8_t *d, Vec v)
{
	vst1q_u8(d, vreinterpretq_u8_u32(v));
}

inline Vec swaprb(Vec v)
{
	Vec rb = vandq_u32(v, vdupq_n_u32(0x00ff00ff));
	Vec g = vandq_u32(v, vdupq_n_u32(0x0000ff00));
	rb = vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(rb)));
	return vorrq_u32(rb, g);
}

inline Vec opaque(Vec v)
{
	return vorrq_u32(v, vdupq_n_u32(0xff000000u));
}

#endif

// One output pixel from source pixel p; red is the byte holding red (0 or
// 2), blue the one opposite.  The fourth source byte, filler or alpha, is
// never used: the image is opaque.
inline void pixel(uint8_t *q, const uint8_t *p, int red)
{
	q[0] = p[red];
	q[1] = p[1];
	q[2] = p[2 - red];
	q[3] = 255;
}

#ifdef VECTOR
inline Vec rgba(Vec v, int red)
{
	return opaque(red ? swaprb(v) : v);
}
#endif

// Converts one row: output pixel x takes source column col[x] of row s.
// step says how the columns run: 1 when col[x] is x, 2 when it is 2 * x (the
// common one-to-one and halving cases, read as contiguous vectors), 0 for
// anything else.  When reducing, the rows read are not adjacent and the
// hardware prefetcher loses the stream at every row; touching the same
// columns of the next row to be read, ahead, while this one is converted
// keeps the memory busy and roughly halves the time of a 3840 x 2160 frame.
// One to one, the rows are adjacent and the prefetcher keeps up by itself.
// The loops are short enough that their own counting shows, hence two
// vectors a turn.
void convertrow(uint8_t *d, const uint8_t *s, const uint8_t *ahead,
	const uint32_t *col, uint32_t n, int red, int step)
{
	uint32_t x = 0;

#ifdef VECTOR
	if (step == 1) {
#pragma GCC unroll 2
		for (; x + 4 <= n; x += 4)
			put4(d + (size_t)x * 4, rgba(load4(s + (size_t)x * 4), red));
	} else if (step == 2) {
#pragma GCC unroll 2
		for (; x + 4 <= n; x += 4) {
			__builtin_prefetch(ahead + (size_t)x * 8);
			put4(d + (size_t)x * 4, rgba(even4(s + (size_t)x * 8), red));
		}
	} else {
#pragma GCC unroll 2
		for (; x + 4 <= n; x += 4) {
			__builtin_prefetch(ahead + (size_t)col[x] * 4);
			put4(d + (size_t)x * 4, rgba(gather4(s, col + x), red));
		}
	}
#else
	(void)ahead;
	(void)step;
#endif
	for (; x < n; x++)
		pixel(d + (size_t)x * 4, s + (size_t)col[x] * 4, red);
}

// DRM fourcc codes, four characters read as a little-endian 32-bit value,
// and the byte of a pixel that holds red.
const struct {
	uint32_t fourcc;
	int red;
} formats[] = {
	{ 0x34325258, 2 },  // XR24, XRGB8888: blue, green, red, filler
	{ 0x34325241, 2 },  // AR24, ARGB8888: blue, green, red, alpha
	{ 0x34324258, 0 },  // XB24, XBGR8888: red, green, blue, filler
	{ 0x34324241, 0 },  // AB24, ABGR8888: red, green, blue, alpha
};

// The byte holding red for a supported format, -1 for any other.
int redbyte(uint32_t format)
{
	for (const auto &f : formats)
		if (f.fourcc == format)
			return f.red;
	return -1;
}

// Every product is formed in 64 bits from 32-bit factors, so none overflows,
// and the checks only look at the arguments: a refused call touches no buffer.
int valid(const uint8_t *src, size_t size, uint32_t width, uint32_t height,
	uint32_t stride, uint32_t format, const uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, uint32_t cw, uint32_t ch)
{
	if (width < MINSIDE || width > MAXSIDE || height < MINSIDE || height > MAXSIDE)
		return 0;
	if (ow < MINSIDE || ow > MAXOUT || oh < MINSIDE || oh > MAXOUT)
		return 0;
	if (!out || !src)
		return 0;
	if ((uint64_t)ow * oh > MAXPIXELS)
		return 0;
	if (stride < (uint64_t)width * 4)
		return 0;
	if ((uint64_t)stride * height > size)
		return 0;
	if (ch > MAXCURSOR || cw > MAXCURSOR)
		return 0;
	if (size > MAXSIZE)
		return 0;
	if ((uint64_t)ow * oh * 4 > out_size)
		return 0;
	if ((cw == 0) != (ch == 0))
		return 0;
	if (redbyte(format) < 0)
		return 0;
	return 1;
}

// Fills col[x] with x * width / n, the nearest-neighbour source column of
// output column x aligned to the top-left corner.  Instead of dividing per
// column it steps quotient and remainder, keeping x * width == q * n + r.
void columns(uint32_t *col, uint32_t n, uint32_t width)
{
	uint32_t q = 0, r = 0, dq = width / n, dr = width % n;

	for (uint32_t x = 0; x < n; x++) {
		col[x] = q;
		q += dq;
		r += dr;
		if (r >= n) {
			r -= n;
			q++;
		}
	}
}

// First output column whose source column is at least v; n if none.  The
// table never decreases, so the columns inside the cursor are one run.
uint32_t firstcol(const uint32_t *col, uint32_t n, int64_t v)
{
	uint32_t x = 0;

	while (x < n && (int64_t)col[x] < v)
		x++;
	return x;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int
rivo_drm_rgba(const uint8_t *src, size_t size, uint32_t width, uint32_t height,
	uint32_t stride, uint32_t format, uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch,
	int32_t cx, int32_t cy)
{
	uint32_t col[MAXOUT];
	uint32_t x0 = 0, x1 = 0;

	if (!valid(src, size, width, height, stride, format, out, out_size, ow, oh, cw, ch))
		return 0;
	int red = redbyte(format);
	int step = width == ow ? 1 : width == (uint64_t)ow * 2 ? 2 : 0;
	columns(col, ow, width);
	if (cursor) {
		x0 = firstcol(col, ow, cx);
		x1 = firstcol(col, ow, (int64_t)cx + cw);
	}
	for (uint32_t y = 0; y < oh; y++) {
		uint64_t sy = (uint64_t)y * height / oh;
		uint64_t ay = (uint64_t)(y + 1 < oh ? y + 1 : y) * height / oh;
		int64_t py = (int64_t)sy - cy;
		uint8_t *d = out + (uint64_t)y * ow * 4;
		convertrow(d, src + sy * stride, src + ay * stride, col, ow, red, step);
		if (x0 < x1 && py >= 0 && py < ch)
			blendrow(d, cursor + (uint64_t)py * cw * 4, col, x0, x1, cx);
	}
	return 1;
}
