// Tests of libscanout.so.  The library is loaded with dlopen and its function
// looked up by name, as the host does.  Conversions are checked against a
// straightforward per-pixel model written here from the rules: one division
// per coordinate, one branch per pixel, nothing shared with the library.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elf.hpp"

#ifndef SCANOUT_PATH
#error "SCANOUT_PATH must name the built libscanout.so"
#endif

namespace {

typedef int Convert(const uint8_t *src, size_t size, uint32_t width, uint32_t height,
	uint32_t stride, uint32_t format, uint8_t *out, size_t out_size, uint32_t ow,
	uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch, int32_t cx, int32_t cy);

const uint32_t XR24 = 0x34325258, AR24 = 0x34325241, XB24 = 0x34324258, AB24 = 0x34324241;
const uint32_t FORMATS[] = { XR24, AR24, XB24, AB24 };
const uint8_t CANARY = 0xa5;
const size_t TAIL = 64;  // canary bytes after the output image

Convert *convert()
{
	static Convert *fn = [] {
		void *lib = dlopen(SCANOUT_PATH, RTLD_NOW | RTLD_LOCAL);
		return lib ? (Convert *)dlsym(lib, "rivo_drm_rgba") : nullptr;
	}();
	return fn;
}

// All arguments of one call.
struct Args {
	const uint8_t *src = nullptr;
	size_t size = 0;
	uint32_t width = 0, height = 0, stride = 0, format = XR24;
	uint8_t *out = nullptr;
	size_t out_size = 0;
	uint32_t ow = 0, oh = 0;
	const uint8_t *cursor = nullptr;
	uint32_t cw = 0, ch = 0;
	int32_t cx = 0, cy = 0;
};

int call(const Args &a)
{
	return convert()(a.src, a.size, a.width, a.height, a.stride, a.format, a.out,
		a.out_size, a.ow, a.oh, a.cursor, a.cw, a.ch, a.cx, a.cy);
}

// The conversion as written: per output pixel, source coordinates by
// division, swizzle by format, then the cursor blend on the source position.
std::vector<uint8_t> model(const Args &a)
{
	std::vector<uint8_t> out((size_t)a.ow * a.oh * 4);
	int rgba = a.format == XB24 || a.format == AB24;

	for (uint32_t y = 0; y < a.oh; y++) {
		uint64_t sy = (uint64_t)y * a.height / a.oh;
		int64_t py = (int64_t)sy - a.cy;
		for (uint32_t x = 0; x < a.ow; x++) {
			uint64_t sx = (uint64_t)x * a.width / a.ow;
			const uint8_t *s = a.src + sy * a.stride + sx * 4;
			uint8_t *d = &out[((size_t)y * a.ow + x) * 4];
			d[0] = s[rgba ? 0 : 2];
			d[1] = s[1];
			d[2] = s[rgba ? 2 : 0];
			d[3] = 255;
			int64_t px = (int64_t)sx - a.cx;
			if (!a.cursor || px < 0 || px >= a.cw || py < 0 || py >= a.ch)
				continue;
			const uint8_t *c = a.cursor + (py * a.cw + px) * 4;
			for (int i = 0; i < 3; i++) {
				unsigned v = c[2 - i] + ((255u - c[3]) * d[i] + 127) / 255;
				d[i] = (uint8_t)std::min(v, 255u);
			}
		}
	}
	return out;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i += 4) {
		uint32_t r = rng();
		for (size_t k = i; k < n && k < i + 4; k++, r >>= 8)
			v[k] = (uint8_t)r;
	}
	return v;
}

// Where two images first differ, for the failure message; empty if equal.
std::string differs(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, uint32_t ow)
{
	if (got.size() != want.size())
		return "sizes differ";
	auto m = std::mismatch(got.begin(), got.end(), want.begin());
	if (m.first == got.end())
		return "";
	size_t i = (size_t)(m.first - got.begin()), px = i / 4;
	return "first difference at pixel " + std::to_string(px % ow) + "," + std::to_string(px / ow) +
		" byte " + std::to_string(i % 4) + ": " + std::to_string(*m.first) + " instead of " +
		std::to_string(*m.second);
}

// An output buffer of the image size plus a canary tail, all canary bytes.
struct Out {
	std::vector<uint8_t> bytes;

	explicit Out(size_t image) : bytes(image + TAIL, CANARY) {}
	size_t image() const { return bytes.size() - TAIL; }
	int untouched(size_t from) const
	{
		return std::all_of(bytes.begin() + (ptrdiff_t)from, bytes.end(),
			[](uint8_t b) { return b == CANARY; });
	}
	std::vector<uint8_t> picture() const
	{
		return std::vector<uint8_t>(bytes.begin(), bytes.begin() + (ptrdiff_t)image());
	}
};

// After an accepted call: nothing written past the image, and the model's
// picture in it.
void expect_written(const Out &o, const Args &a)
{
	EXPECT_TRUE(o.untouched(o.image())) << "written past ow * oh * 4";
	EXPECT_EQ(differs(o.picture(), model(a), a.ow), "");
}

// Converts with the library into a canary-guarded buffer.
void expect_model(Args a)
{
	Out o((size_t)a.ow * a.oh * 4);
	a.out = o.bytes.data();
	a.out_size = o.image();
	ASSERT_EQ(call(a), 1);
	expect_written(o, a);
}

const uint8_t *pixel(const std::vector<uint8_t> &img, uint32_t ow, uint32_t x, uint32_t y)
{
	return &img[((size_t)y * ow + x) * 4];
}

class Scanout : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_NE(convert(), nullptr) << dlerror(); }
};

// ---- Linkage: the library as the host sees it ------------------------------

TEST(ScanoutLinkage, ExportsOneFunctionAndImportsNothing)
{
#if !SCANOUT_STANDALONE
	GTEST_SKIP() << "sanitizer builds link the sanitizer runtime into the library";
#endif
	Elf e;
	ASSERT_TRUE(readelf(SCANOUT_PATH, e)) << "cannot read " << SCANOUT_PATH;
	EXPECT_EQ(e.exported, std::vector<std::string>{ "rivo_drm_rgba" });
	EXPECT_EQ(e.functions, 1);
	EXPECT_TRUE(e.imported.empty()) << "imports " << ::testing::PrintToString(e.imported);
	for (const auto &n : e.needed)
		EXPECT_EQ(n, "libc.so.6") << "needs a library other than the C library";
}

// ---- Validation ------------------------------------------------------------

// One call described by the values that differ from a small valid call: an
// 8 x 6 XR24 framebuffer with 4 bytes of row padding, reduced to 4 x 3, with
// a 2 x 2 cursor at (1, 1).  Unset sizes are the exact sizes of the buffers.
struct Variant {
	uint32_t width = 8, height = 6;
	std::optional<uint32_t> stride = std::nullopt;
	std::optional<size_t> size = std::nullopt;
	uint32_t format = XR24;
	std::optional<size_t> out_size = std::nullopt;
	uint32_t ow = 4, oh = 3, cw = 2, ch = 2;
	int32_t cx = 1, cy = 1;
	bool nosrc = false, noout = false, nocursor = false;
};

struct Rule {
	const char *name;
	Variant variant;
	int accepted;
};

const Rule RULES[] = {
	{ "width_2", { .width = 2 }, 1 },
	{ "width_1", { .width = 1 }, 0 },
	{ "width_16384", { .width = 16384 }, 1 },
	{ "width_16385", { .width = 16385 }, 0 },
	{ "height_2", { .height = 2 }, 1 },
	{ "height_1", { .height = 1 }, 0 },
	{ "height_16384", { .height = 16384 }, 1 },
	{ "height_16385", { .height = 16385 }, 0 },
	{ "ow_2", { .ow = 2 }, 1 },
	{ "ow_1", { .ow = 1 }, 0 },
	{ "ow_1920", { .ow = 1920 }, 1 },
	{ "ow_1921", { .ow = 1921 }, 0 },
	{ "oh_2", { .oh = 2 }, 1 },
	{ "oh_1", { .oh = 1 }, 0 },
	{ "oh_1920", { .oh = 1920 }, 1 },
	{ "oh_1921", { .oh = 1921 }, 0 },
	{ "out_1920x1200", { .ow = 1920, .oh = 1200 }, 1 },
	{ "out_1200x1920", { .ow = 1200, .oh = 1920 }, 1 },
	{ "out_1920x1201", { .ow = 1920, .oh = 1201 }, 0 },
	{ "out_1201x1920", { .ow = 1201, .oh = 1920 }, 0 },
	{ "out_1920x1920", { .ow = 1920, .oh = 1920 }, 0 },
	{ "src_null", { .nosrc = true }, 0 },
	{ "out_null", { .noout = true }, 0 },
	{ "stride_width_times_4", { .stride = 32 }, 1 },
	{ "stride_one_less", { .stride = 31 }, 0 },
	{ "stride_0", { .stride = 0 }, 0 },
	{ "size_exact", { .size = 36 * 6 }, 1 },
	{ "size_one_less", { .size = 36 * 6 - 1 }, 0 },
	{ "size_larger", { .size = 36 * 6 + 1000 }, 1 },
	// 2^18 * 2^14 is 2^32: a 32-bit product would wrap to 0 and pass.
	{ "stride_times_height_past_32_bits", { .height = 16384, .stride = 1u << 18, .size = 4096 }, 0 },
	{ "size_256MiB", { .size = (size_t)256 << 20 }, 1 },
	{ "size_256MiB_and_1", { .size = ((size_t)256 << 20) + 1 }, 0 },
	{ "size_max", { .size = SIZE_MAX }, 0 },
	{ "out_size_exact", { .out_size = 4 * 3 * 4 }, 1 },
	{ "out_size_one_less", { .out_size = 4 * 3 * 4 - 1 }, 0 },
	{ "out_size_0", { .out_size = 0 }, 0 },
	{ "cursor_128x128", { .cw = 128, .ch = 128 }, 1 },
	{ "cursor_129_wide", { .cw = 129 }, 0 },
	{ "cursor_129_high", { .ch = 129 }, 0 },
	{ "cursor_0x0", { .cw = 0, .ch = 0 }, 1 },
	{ "cursor_0x5", { .cw = 0, .ch = 5 }, 0 },
	{ "cursor_5x0", { .cw = 5, .ch = 0 }, 0 },
	{ "cursor_null_32x32", { .cw = 32, .ch = 32, .nocursor = true }, 1 },
	{ "cursor_null_0x0", { .cw = 0, .ch = 0, .nocursor = true }, 1 },
	{ "cursor_null_129_wide", { .cw = 129, .nocursor = true }, 0 },
	{ "cursor_null_0x5", { .cw = 0, .ch = 5, .nocursor = true }, 0 },
	{ "format_XR24", { .format = XR24 }, 1 },
	{ "format_AR24", { .format = AR24 }, 1 },
	{ "format_XB24", { .format = XB24 }, 1 },
	{ "format_AB24", { .format = AB24 }, 1 },
	{ "format_RG16", { .format = 0x36314752 }, 0 },
	{ "format_XR30", { .format = 0x30335258 }, 0 },
	{ "format_XR24_big_endian", { .format = XR24 | 0x80000000u }, 0 },
	{ "format_XR24_bytes_reversed", { .format = 0x58523234 }, 0 },
	{ "format_0", { .format = 0 }, 0 },
};

// Memory that faults on any access: handed out for the framebuffer and the
// cursor of calls that must be refused, proving the refusal read nothing.
const uint8_t *unreadable()
{
	static void *p = mmap(nullptr, (size_t)sysconf(_SC_PAGESIZE), PROT_NONE,
		MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : (const uint8_t *)p;
}

void PrintTo(const Rule &r, std::ostream *os)
{
	*os << r.name;
}

class ScanoutRule : public Scanout, public ::testing::WithParamInterface<Rule> {};

TEST_P(ScanoutRule, AcceptsOrRefusesCleanly)
{
	const Variant &s = GetParam().variant;
	const int accepted = GetParam().accepted;
	Args a;
	a.width = s.width;
	a.height = s.height;
	a.stride = s.stride.value_or(s.width * 4 + 4);
	a.size = s.size.value_or((size_t)a.stride * a.height);
	a.format = s.format;
	a.ow = s.ow;
	a.oh = s.oh;
	a.cw = s.cw;
	a.ch = s.ch;
	a.cx = s.cx;
	a.cy = s.cy;

	// An accepted call reads at most stride * height framebuffer bytes
	// whatever size claims, so that is all a real buffer needs to hold.
	std::vector<uint8_t> fb, cur;
	if (accepted) {
		fb = noise((size_t)a.stride * a.height, 1);
		cur = noise((size_t)a.cw * a.ch * 4 + 1, 2);
		a.src = fb.data();
		a.cursor = cur.data();
	} else {
		ASSERT_NE(unreadable(), nullptr);
		a.src = unreadable();
		a.cursor = unreadable();
	}
	if (s.nosrc)
		a.src = nullptr;
	if (s.nocursor)
		a.cursor = nullptr;

	Out o(std::min<size_t>((size_t)a.ow * a.oh * 4, (size_t)16 << 20));
	a.out = s.noout ? nullptr : o.bytes.data();
	a.out_size = s.out_size.value_or(o.image());

	ASSERT_EQ(call(a), accepted);
	if (!accepted) {
		EXPECT_TRUE(o.untouched(0)) << "a refused call wrote to out";
		return;
	}
	expect_written(o, a);
}

INSTANTIATE_TEST_SUITE_P(Rules, ScanoutRule, ::testing::ValuesIn(RULES),
	[](const ::testing::TestParamInfo<Rule> &i) { return std::string(i.param.name); });

// ---- Conversion against the model --------------------------------------------

// A framebuffer geometry; every one is converted in all four formats with
// random pixels and random cursors, many of them partly outside.
struct Geometry {
	const char *name;
	uint32_t width, height, padding, ow, oh;
};

const Geometry GEOMETRIES[] = {
	{ "reduce_by_4", 64, 48, 0, 16, 12 },
	{ "reduce_odd", 37, 23, 12, 17, 11 },
	{ "reduce_unaligned_rows", 101, 67, 3, 50, 33 },  // stride not a multiple of 4
	{ "one_to_one", 133, 21, 8, 133, 21 },
	{ "one_to_one_unaligned_rows", 64, 9, 1, 64, 9 },
	{ "halve", 130, 40, 4, 65, 20 },
	{ "halve_unaligned_rows", 98, 11, 3, 49, 5 },
	{ "enlarge", 7, 5, 4, 23, 19 },
	{ "enlarge_smallest", 2, 2, 0, 1920, 3 },
	{ "wide_reduce_tall_enlarge", 1000, 3, 4, 9, 1000 },
	{ "widest", 16384, 2, 0, 1920, 2 },
	{ "tallest", 2, 16384, 0, 2, 1920 },
	{ "near_1920x1200", 2560, 1440, 64, 1919, 1079 },
};

void PrintTo(const Geometry &g, std::ostream *os)
{
	*os << g.name;
}

class ScanoutGeometry : public Scanout, public ::testing::WithParamInterface<Geometry> {};

TEST_P(ScanoutGeometry, MatchesModel)
{
	const Geometry &g = GetParam();
	std::mt19937 rng(g.width * 31 + g.height);
	auto within = [&](int64_t lo, int64_t hi) { return (int32_t)std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

	const uint32_t stride = g.width * 4 + g.padding;
	// One byte in front so neither buffer is aligned.
	std::vector<uint8_t> fb = noise((size_t)stride * g.height + 1, rng());
	for (uint32_t format : FORMATS) {
		for (int round = 0; round < 3; round++) {
			Args a;
			a.width = g.width;
			a.height = g.height;
			a.stride = stride;
			a.size = (size_t)a.stride * a.height;
			a.format = format;
			a.ow = g.ow;
			a.oh = g.oh;
			a.cw = (uint32_t)within(1, 128);
			a.ch = (uint32_t)within(1, 128);
			a.cx = within(-(int64_t)a.cw, a.width);
			a.cy = within(-(int64_t)a.ch, a.height);
			std::vector<uint8_t> cur = noise((size_t)a.cw * a.ch * 4, rng());
			a.src = fb.data() + 1;
			a.cursor = round == 2 ? nullptr : cur.data();
			SCOPED_TRACE(::testing::Message() << "format " << std::hex << format << std::dec
				<< " cursor " << a.cw << "x" << a.ch << " at " << a.cx << "," << a.cy
				<< (a.cursor ? "" : " (null)"));
			expect_model(a);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Geometries, ScanoutGeometry, ::testing::ValuesIn(GEOMETRIES),
	[](const ::testing::TestParamInfo<Geometry> &i) { return std::string(i.param.name); });

// An unaligned output pointer is written the same way.
TEST_F(Scanout, UnalignedOutput)
{
	Args a;
	a.width = 40;
	a.height = 10;
	a.stride = 160;
	a.size = 1600;
	a.ow = 13;
	a.oh = 7;
	std::vector<uint8_t> fb = noise(a.size, 9);
	a.src = fb.data();
	std::vector<uint8_t> o(a.ow * a.oh * 4 + 1);
	a.out = o.data() + 1;
	a.out_size = o.size() - 1;
	ASSERT_EQ(call(a), 1);
	EXPECT_EQ(differs(std::vector<uint8_t>(o.begin() + 1, o.end()), model(a), a.ow), "");
}

// The function keeps no state, so calls on several threads do not interfere.
TEST_F(Scanout, ConcurrentCallsMatchModel)
{
	Args a;
	a.width = 640;
	a.height = 480;
	a.stride = 2560;
	a.size = (size_t)a.stride * a.height;
	a.ow = 321;
	a.oh = 239;
	std::vector<uint8_t> fb = noise(a.size, 4), cur = noise(64 * 64 * 4, 5);
	a.src = fb.data();
	a.cursor = cur.data();
	a.cw = a.ch = 64;
	std::vector<Args> calls(4, a);
	std::vector<std::vector<uint8_t>> outs(calls.size(), std::vector<uint8_t>((size_t)a.ow * a.oh * 4));
	std::vector<std::thread> threads;
	for (size_t i = 0; i < calls.size(); i++) {
		calls[i].format = FORMATS[i];
		calls[i].cx = (int32_t)(i * 150);
		calls[i].cy = (int32_t)(i * 100);
		calls[i].out = outs[i].data();
		calls[i].out_size = outs[i].size();
		threads.emplace_back([&, i] {
			for (int n = 0; n < 20; n++)
				call(calls[i]);
		});
	}
	for (auto &t : threads)
		t.join();
	for (size_t i = 0; i < calls.size(); i++)
		EXPECT_EQ(differs(outs[i], model(calls[i]), a.ow), "") << "call " << i;
}

// ---- Worked examples -----------------------------------------------------------

// A small framebuffer filled with one colour, converted one to one.
struct Flat {
	std::vector<uint8_t> fb;
	Args a;

	Flat(uint32_t w, uint32_t h, uint32_t format, const uint8_t px[4]) : fb((size_t)w * h * 4)
	{
		for (size_t i = 0; i < fb.size(); i++)
			fb[i] = px[i % 4];
		a.src = fb.data();
		a.width = a.ow = w;
		a.height = a.oh = h;
		a.stride = w * 4;
		a.size = fb.size();
		a.format = format;
	}
	std::vector<uint8_t> run()
	{
		std::vector<uint8_t> o((size_t)a.ow * a.oh * 4);
		a.out = o.data();
		a.out_size = o.size();
		EXPECT_EQ(call(a), 1);
		return o;
	}
};

// One cursor pixel (blue, green, red, alpha) over a grey framebuffer.
struct Blend {
	const char *name;
	uint8_t cursor[4];
	uint8_t grey;
	uint8_t expect[3];  // red, green, blue
};

const Blend BLENDS[] = {
	{ "half_red_over_200", { 0, 0, 128, 128 }, 200, { 228, 100, 100 } },
	{ "opaque_replaces", { 10, 20, 30, 255 }, 200, { 30, 20, 10 } },
	{ "transparent_leaves", { 0, 0, 0, 0 }, 200, { 200, 200, 200 } },
	{ "colour_above_alpha_clamps", { 255, 90, 60, 0 }, 200, { 255, 255, 255 } },
	{ "rounds_to_nearest", { 0, 0, 0, 1 }, 1, { 1, 1, 1 } },  // 254 / 255 rounds up
	{ "black_cursor_over_white", { 0, 0, 0, 64 }, 255, { 191, 191, 191 } },
};

void PrintTo(const Blend &b, std::ostream *os)
{
	*os << b.name;
}

class ScanoutBlend : public Scanout, public ::testing::WithParamInterface<Blend> {};

TEST_P(ScanoutBlend, OneCursorPixel)
{
	const Blend &b = GetParam();
	const uint8_t grey[4] = { b.grey, b.grey, b.grey, 0 };
	Flat f(4, 4, XR24, grey);
	f.a.cursor = b.cursor;
	f.a.cw = f.a.ch = 1;
	f.a.cx = 2;
	f.a.cy = 1;
	std::vector<uint8_t> o = f.run();
	for (uint32_t y = 0; y < 4; y++) {
		for (uint32_t x = 0; x < 4; x++) {
			const uint8_t *p = pixel(o, 4, x, y);
			int under = x == 2 && y == 1;
			EXPECT_EQ(p[0], under ? b.expect[0] : b.grey) << x << "," << y;
			EXPECT_EQ(p[1], under ? b.expect[1] : b.grey) << x << "," << y;
			EXPECT_EQ(p[2], under ? b.expect[2] : b.grey) << x << "," << y;
			EXPECT_EQ(p[3], 255);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Blends, ScanoutBlend, ::testing::ValuesIn(BLENDS),
	[](const ::testing::TestParamInfo<Blend> &i) { return std::string(i.param.name); });

// An opaque cursor whose pixel at column c, row r has red c and green r.
std::vector<uint8_t> numbered_cursor(uint32_t cw, uint32_t ch)
{
	std::vector<uint8_t> c((size_t)cw * ch * 4);
	for (uint32_t r = 0; r < ch; r++) {
		for (uint32_t k = 0; k < cw; k++) {
			uint8_t *p = &c[((size_t)r * cw + k) * 4];
			p[0] = 0;
			p[1] = (uint8_t)r;
			p[2] = (uint8_t)k;
			p[3] = 255;
		}
	}
	return c;
}

const uint8_t WHITE[4] = { 255, 255, 255, 0 };

TEST_F(Scanout, CursorLeftOfTheEdgeShowsItsRightColumns)
{
	Flat f(16, 4, XR24, WHITE);
	std::vector<uint8_t> cur = numbered_cursor(8, 2);
	f.a.cursor = cur.data();
	f.a.cw = 8;
	f.a.ch = 2;
	f.a.cx = -5;
	f.a.cy = 1;
	std::vector<uint8_t> o = f.run();
	for (uint32_t x = 0; x < 16; x++) {
		const uint8_t *p = pixel(o, 16, x, 1);
		if (x < 3) {
			EXPECT_EQ(p[0], x + 5) << "column " << x << " shows cursor column " << x + 5;
			EXPECT_EQ(p[1], 0);
		} else {
			EXPECT_EQ(p[0], 255) << "column " << x;
		}
	}
	EXPECT_EQ(pixel(o, 16, 0, 2)[0], 5);
	EXPECT_EQ(pixel(o, 16, 0, 2)[1], 1);
	EXPECT_EQ(pixel(o, 16, 0, 0)[0], 255) << "row above the cursor";
	EXPECT_EQ(pixel(o, 16, 0, 3)[0], 255) << "row below the cursor";
}

TEST_F(Scanout, CursorOutsideLeavesImageUnchanged)
{
	const struct {
		int32_t cx, cy;
	} places[] = { { -8, 0 }, { 0, -2 }, { -8, -2 }, { 16, 0 }, { 0, 4 }, { INT32_MIN, INT32_MIN }, { INT32_MAX, INT32_MAX } };
	Flat f(16, 4, XR24, WHITE);
	std::vector<uint8_t> plain = f.run();
	std::vector<uint8_t> cur = numbered_cursor(8, 2);
	f.a.cursor = cur.data();
	f.a.cw = 8;
	f.a.ch = 2;
	for (const auto &p : places) {
		f.a.cx = p.cx;
		f.a.cy = p.cy;
		EXPECT_TRUE(f.run() == plain) << "cursor at " << p.cx << "," << p.cy;
	}
}

TEST_F(Scanout, ReducingByTwoSkipsOddCursorColumns)
{
	Flat f(3840, 2, XR24, WHITE);
	std::vector<uint8_t> cur = numbered_cursor(4, 2);
	f.a.ow = 1920;
	f.a.cursor = cur.data();
	f.a.cw = 4;
	f.a.ch = 2;
	f.a.cx = 100;
	std::vector<uint8_t> o = f.run();
	EXPECT_EQ(pixel(o, 1920, 49, 0)[0], 255);
	EXPECT_EQ(pixel(o, 1920, 50, 0)[0], 0);
	EXPECT_EQ(pixel(o, 1920, 51, 0)[0], 2);
	EXPECT_EQ(pixel(o, 1920, 52, 0)[0], 255);
	EXPECT_EQ(pixel(o, 1920, 51, 1)[1], 1);
}

TEST_F(Scanout, EnlargingRepeatsColumnsFromTheLeft)
{
	const uint8_t fb[] = { 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0 };  // 2 x 2, rgba kind
	Args a;
	a.src = fb;
	a.size = sizeof fb;
	a.width = a.height = 2;
	a.stride = 8;
	a.format = XB24;
	a.ow = a.oh = 4;
	std::vector<uint8_t> o(64);
	a.out = o.data();
	a.out_size = o.size();
	ASSERT_EQ(call(a), 1);
	const uint8_t first_row[] = { 1, 2, 3, 255, 1, 2, 3, 255, 4, 5, 6, 255, 4, 5, 6, 255 };
	const uint8_t last_row[] = { 7, 8, 9, 255, 7, 8, 9, 255, 10, 11, 12, 255, 10, 11, 12, 255 };
	EXPECT_EQ(0, std::memcmp(&o[0], first_row, 16));
	EXPECT_EQ(0, std::memcmp(&o[16], first_row, 16));
	EXPECT_EQ(0, std::memcmp(&o[32], last_row, 16));
	EXPECT_EQ(0, std::memcmp(&o[48], last_row, 16));
}

TEST_F(Scanout, ByteOrderOfTheFormats)
{
	const uint8_t px[4] = { 10, 20, 30, 0 };
	const struct {
		uint32_t format;
		uint8_t rgb[3];
	} cases[] = {
		{ XR24, { 30, 20, 10 } },
		{ AR24, { 30, 20, 10 } },
		{ XB24, { 10, 20, 30 } },
		{ AB24, { 10, 20, 30 } },
	};
	for (const auto &c : cases) {
		Flat f(6, 2, c.format, px);  // 6 wide: four pixels at a time and a tail
		std::vector<uint8_t> o = f.run();
		for (size_t i = 0; i < o.size(); i += 4) {
			EXPECT_EQ(o[i], c.rgb[0]) << std::hex << c.format;
			EXPECT_EQ(o[i + 1], c.rgb[1]);
			EXPECT_EQ(o[i + 2], c.rgb[2]);
			EXPECT_EQ(o[i + 3], 255) << "alpha byte 0 still gives 255";
		}
	}
}

TEST_F(Scanout, XR24AndXB24SwapRedAndBlue)
{
	Args a;
	a.width = 37;
	a.height = 9;
	a.stride = 37 * 4;
	a.size = (size_t)a.stride * a.height;
	a.ow = 19;
	a.oh = 5;
	std::vector<uint8_t> fb = noise(a.size, 3);
	a.src = fb.data();
	std::vector<uint8_t> x(a.ow * a.oh * 4), b(a.ow * a.oh * 4);
	a.out_size = x.size();
	a.format = XR24;
	a.out = x.data();
	ASSERT_EQ(call(a), 1);
	a.format = XB24;
	a.out = b.data();
	ASSERT_EQ(call(a), 1);
	for (size_t i = 0; i < x.size(); i += 4) {
		EXPECT_EQ(x[i], b[i + 2]);
		EXPECT_EQ(x[i + 1], b[i + 1]);
		EXPECT_EQ(x[i + 2], b[i]);
		EXPECT_EQ(x[i + 3], 255);
		EXPECT_EQ(b[i + 3], 255);
	}
}

}  // namespace
