// Frames' pixels: the output size, and the conversion of the monitor's
// pixels, in whatever layout the server keeps them, into RGBA rows.  Row
// kernels (by layout, and by the ratio of the widths) apart from the loop
// over rows that feeds them; pure but for XGetPixel on unusual layouts.
#include "convert.hpp"

#include "console.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <utility>

// One colour channel of a pixel scaled to 0..255: the bits under mask, taken
// down to its lowest set bit, times 255 over the mask, rounding down.  An
// 8-bit channel comes out unchanged.
unsigned int component(uint64_t pixel, uint64_t mask)
{
	if (!mask)
		return 0;
	while (!(mask & 1)) {
		mask >>= 1;
		pixel >>= 1;
	}
	return (unsigned int)((pixel & mask) * 255 / mask);
}

namespace {

uint8_t tables[3][65536];
uint64_t table_masks[3]; // the shifted mask each table was built for (0: none)

Channel channel(uint64_t mask, int i)
{
	Channel c = {0, 0, nullptr};
	if (!mask)
		return c;
	while (!(mask & 1)) {
		mask >>= 1;
		c.shift++;
	}
	c.mask = mask;
	if (mask > 0xffff)
		return c;
	if (table_masks[i] != mask) {
		for (uint64_t v = 0; v <= mask; v++)
			tables[i][v] = (uint8_t)component(v, mask);
		table_masks[i] = mask;
	}
	c.table = tables[i];
	return c;
}

inline uint8_t level(const Channel& c, uint64_t pixel)
{
	uint64_t v = (pixel >> c.shift) & c.mask;
	return (uint8_t)(c.table ? c.table[v] : component(v, c.mask));
}

// 32-bit pixels with 8-bit channels, the usual 24-bit depth: the levels are
// the bytes themselves, moved into place as little-endian RGBA words, eight
// pixels at a time.  The output is not read again before it is written to
// the pipe, so on x86 it bypasses the cache.
static_assert(std::endian::native == std::endian::little, "RGBA words are stored little-endian");

typedef uint32_t u32x4 __attribute__((vector_size(16)));

template <typename T>
inline T rgba(T p, int rs, int gs, int bs)
{
	return (p >> rs & 0xff) | (p >> gs & 0xff) << 8 | (p >> bs & 0xff) << 16 | 0xff000000u;
}

inline void put1(uint8_t* out, uint32_t p, int rs, int gs, int bs)
{
	uint32_t v = rgba(p, rs, gs, bs);
	std::memcpy(out, &v, 4);
}

template <bool stream>
inline void put4(uint8_t* out, u32x4 v)
{
#ifdef __SSE2__
	if (stream) {
		_mm_stream_si128(reinterpret_cast<__m128i*>(out), (__m128i)v);
		return;
	}
#endif
	std::memcpy(out, &v, sizeof v);
}

// Rows sampled from a larger image are not adjacent, and the hardware
// prefetcher loses the stream at every row: touching the same columns of the
// next row to be read while this one is converted keeps the memory busy.
template <bool stream>
void row_bytes(const uint32_t* src, const uint32_t* ahead, const uint32_t* cols, uint32_t ow,
               const Convert& k, uint8_t* out)
{
	int rs = k.r.shift, gs = k.g.shift, bs = k.b.shift;
	uint32_t x = 0;
	for (; x < ow && ((uintptr_t)out & 15); x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
	for (; x + 8 <= ow; x += 8, out += 32) {
		const uint32_t* c = cols + x;
		__builtin_prefetch(ahead + c[0]);
		u32x4 p = {src[c[0]], src[c[1]], src[c[2]], src[c[3]]};
		u32x4 q = {src[c[4]], src[c[5]], src[c[6]], src[c[7]]};
		put4<stream>(out, rgba(p, rs, gs, bs));
		put4<stream>(out + 16, rgba(q, rs, gs, bs));
	}
	for (; x < ow; x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
}

// Widths in a small ratio.  When the monitor's width over the picture's
// reduces to P/Q, output column x samples source column x * P / Q, and the
// pattern repeats every Q output pixels.  A step then loads whole vectors
// of source pixels and picks its output pixels out of them with shuffles
// fixed at compile time, where the general row above spends a load and an
// insert on every pixel: at 2560 to 1920 that is most of the cost of a
// frame.  Each four output pixels must come from two adjacent vectors;
// fits() says whether they do, and only ratios that fit are in the table.
template <int P, int Q>
struct Ratio {
	static constexpr int out = std::lcm(Q, 4); // output pixels a step
	static constexpr int in = out / Q * P;     // source pixels a step
	static constexpr int col(int x) { return x * P / Q; }
	static constexpr int first(int j) { return col(4 * j) / 4; } // first vector of output vector j
	static constexpr int needs(int j) { return col(4 * j + 3) / 4 + 1; }
	static constexpr int loads()
	{
		int n = 0;
		for (int j = 0; j < out / 4; j++)
			n = std::max(n, needs(j));
		return n;
	}
	static constexpr bool fits()
	{
		for (int j = 0; j < out / 4; j++)
			if (needs(j) - first(j) > 2)
				return false;
		return true;
	}
};

inline u32x4 load4(const uint32_t* p)
{
	u32x4 v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

template <class R, int j>
inline u32x4 pick(const uint32_t* src)
{
	constexpr int at = 4 * R::first(j);
	constexpr int i0 = R::col(4 * j) - at, i1 = R::col(4 * j + 1) - at;
	constexpr int i2 = R::col(4 * j + 2) - at, i3 = R::col(4 * j + 3) - at;
	u32x4 a = load4(src + at);
	if constexpr (R::needs(j) == R::first(j) + 1)
		return __builtin_shufflevector(a, a, i0, i1, i2, i3);
	else
		return __builtin_shufflevector(a, load4(src + at + 4), i0, i1, i2, i3);
}

template <class R, bool stream, int... j>
inline void step(const uint32_t* src, uint8_t* out, int rs, int gs, int bs, std::integer_sequence<int, j...>)
{
	(put4<stream>(out + 16 * j, rgba(pick<R, j>(src), rs, gs, bs)), ...);
}

// A row in steps while a step's loads lie inside the source row, the rest
// pixel by pixel.  stream: out is 16-byte aligned and may bypass the cache.
template <int P, int Q, bool stream>
void row_ratio(const uint32_t* src, const uint32_t* ahead, const uint32_t* cols, uint32_t ow, uint32_t w,
               const Convert& k, uint8_t* out)
{
	using R = Ratio<P, Q>;
	static_assert(R::fits());
	constexpr uint32_t span = R::loads() * 4;
	int rs = k.r.shift, gs = k.g.shift, bs = k.b.shift;
	uint32_t x = 0;
	for (uint32_t sx = 0; x + R::out <= ow && sx + span <= w; x += R::out, sx += R::in, out += R::out * 4) {
		__builtin_prefetch(ahead + sx);
		step<R, stream>(src + sx, out, rs, gs, bs, std::make_integer_sequence<int, R::out / 4>{});
	}
	for (; x < ow; x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
}

template <int P, int Q>
constexpr Kernel kernel()
{
	return {P, Q, {row_ratio<P, Q, false>, row_ratio<P, Q, true>}};
}

// 1920 and narrower, 2560 and 2048x1536, 2880, 3000 and 3200, 3840, 2400
// and 2048x1152 wide.
const Kernel kernels[] = {
	kernel<1, 1>(), kernel<4, 3>(), kernel<3, 2>(), kernel<5, 3>(),
	kernel<2, 1>(), kernel<5, 4>(), kernel<16, 15>(),
};

const Kernel* find_kernel(uint32_t w, uint32_t ow)
{
	uint32_t g = std::gcd(w, ow);
	for (const Kernel& k : kernels)
		if (g && (uint32_t)k.p == w / g && (uint32_t)k.q == ow / g)
			return &k;
	return nullptr;
}

inline void put_levels(uint8_t* out, const Convert& k, uint64_t p)
{
	out[0] = level(k.r, p);
	out[1] = level(k.g, p);
	out[2] = level(k.b, p);
	out[3] = 255;
}

void row_levels(const uint32_t* src, const uint32_t* cols, uint32_t ow, const Convert& k, uint8_t* out)
{
	for (uint32_t x = 0; x < ow; x++, out += 4)
		put_levels(out, k, src[cols[x]]);
}

// Every other layout: one XGetPixel per output pixel.
void row_pixels(XImage* image, uint32_t iy, const uint32_t* cols, uint32_t ow, const Convert& k,
                uint8_t* out)
{
	for (uint32_t x = 0; x < ow; x++, out += 4)
		put_levels(out, k, fn_XGetPixel(image, (int)cols[x], (int)iy));
}

int byte_channels(const Convert& k)
{
	for (const Channel* c : {&k.r, &k.g, &k.b})
		if (c->mask != 0xff || c->shift % 8 || c->shift > 24)
			return 0;
	return 1;
}

} // namespace

// Output size: the long side at most 1920, the short side at most 1200,
// never enlarged, truncated toward zero.
void fit(int w, int h, uint32_t* ow, uint32_t* oh)
{
	double by_long = long_side / std::fmax(w, h);
	double by_short = short_side / std::fmin(w, h);
	double scale = std::fmin(std::fmin(by_long, by_short), 1.0);
	*ow = (uint32_t)(scale * w);
	*oh = (uint32_t)(scale * h);
}

void plan(Plan& f, XImage* image, uint32_t ow)
{
	uint64_t w = (uint64_t)image->width;
	f.k.r = channel(image->red_mask, 0);
	f.k.g = channel(image->green_mask, 1);
	f.k.b = channel(image->blue_mask, 2);
	for (uint32_t x = 0; x < ow; x++)
		f.k.cols[x] = (uint32_t)(x * w / ow);
	f.fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
	f.bytes = f.fast && byte_channels(f.k);
	f.ratio = f.bytes ? find_kernel((uint32_t)w, ow) : nullptr;
	f.h = (uint32_t)image->height;
	f.top = 0;
}

void convert_rows(const Plan& f, XImage* image, uint32_t ow, uint32_t oh, uint32_t y0, uint32_t y1, uint8_t* out)
{
	uint64_t h = f.h;
	uint32_t end = f.top + (uint32_t)image->height;
	for (uint32_t y = y0; y < y1; y++, out += (size_t)ow * 4) {
		uint32_t iy = (uint32_t)(y * h / oh) - f.top;
		uint32_t next = std::min((uint32_t)((y + 1 < oh ? y + 1 : y) * h / oh), end - 1) - f.top;
		auto src = reinterpret_cast<const uint32_t*>(image->data + (size_t)iy * image->bytes_per_line);
		auto ahead = reinterpret_cast<const uint32_t*>(image->data + (size_t)next * image->bytes_per_line);
		if (f.ratio)
			f.ratio->row[!((uintptr_t)out & 15)](src, ahead, f.k.cols, ow, (uint32_t)image->width, f.k, out);
		else if (f.bytes)
			row_bytes<true>(src, ahead, f.k.cols, ow, f.k, out);
		else if (f.fast)
			row_levels(src, f.k.cols, ow, f.k, out);
		else
			row_pixels(image, iy, f.k.cols, ow, f.k, out);
	}
}

void finish_rows()
{
#ifdef __SSE2__
	_mm_sfence(); // the streamed rows are complete before anyone reads them
#endif
}

// Samples image (nearest neighbour, aligned to the top-left corner) into an
// ow x oh RGBA picture.  ow is at most 1920.  The whole picture is far
// larger than the caches, so on x86 it bypasses them.
void convert(XImage* image, uint32_t ow, uint32_t oh, uint8_t* out)
{
	Plan f;
	plan(f, image, ow);
	convert_rows(f, image, ow, oh, 0, oh, out);
	finish_rows();
}

