// The frame conversion of console, 32-bit pixels with 8-bit channels scaled to
// 1920x1080, side by side with the literal per-pixel form (a division for the
// source column and the shift loop per channel) and with the floor of the
// job: the memory it must move, one load from every 64 bytes of the source
// rows it samples and the picture's bytes written with memset.
// Then what showing the pointer adds to a frame: "pointer" is the work of
// frame() for a 64x64 cursor in the middle of the monitor, its placement and
// the blend of the rows it covers (the X calls answered in-process: the
// position's round trip shows in frame_cost.sh), "with-pointer" the
// conversion followed by it, and "pointer-x" the same work as "pointer"
// against the X server that DISPLAY names, through the real libraries: the
// events taken off the connection, the position's round trip and the blend,
// in wall time (skipped without a display).
#include "ratios.hpp"
#include "console.hpp"
#include "convert.hpp"
#include "cursor.hpp"

#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct Case {
	const char* name;
	int w, h;
};

const Case cases[] = {{"3840x2160", 3840, 2160}, {"2560x1440", 2560, 1440}};
const uint32_t ow = 1920, oh = 1080;

struct Source {
	std::vector<uint32_t> px;
	XImage image{};
	std::vector<uint8_t> out;

	explicit Source(const Case& c) : px((size_t)c.w * c.h), out((size_t)ow * oh * 4)
	{
		std::mt19937 rng(7);
		for (uint32_t& p : px)
			p = rng();
		image.width = c.w;
		image.height = c.h;
		image.bits_per_pixel = 32;
		image.byte_order = LSBFirst;
		image.bytes_per_line = c.w * 4;
		image.red_mask = 0xff0000;
		image.green_mask = 0xff00;
		image.blue_mask = 0xff;
		image.data = reinterpret_cast<char*>(px.data());
	}
};

void ours(benchmark::State& st, const Case& c)
{
	Source s(c);
	for (auto _ : st) {
		convert(&s.image, ow, oh, s.out.data());
		benchmark::ClobberMemory();
	}
}

void literal(benchmark::State& st, const Case& c)
{
	Source s(c);
	const XImage& im = s.image;
	for (auto _ : st) {
		uint8_t* o = s.out.data();
		for (uint32_t y = 0; y < oh; y++) {
			uint32_t iy = (uint32_t)((uint64_t)y * im.height / oh);
			for (uint32_t x = 0; x < ow; x++, o += 4) {
				uint32_t ix = (uint32_t)((uint64_t)x * im.width / ow);
				uint64_t p = s.px[(size_t)iy * im.width + ix];
				o[0] = (uint8_t)component(p, im.red_mask);
				o[1] = (uint8_t)component(p, im.green_mask);
				o[2] = (uint8_t)component(p, im.blue_mask);
				o[3] = 255;
			}
		}
		benchmark::ClobberMemory();
	}
}

void floor(benchmark::State& st, const Case& c)
{
	Source s(c);
	uint32_t last = (uint32_t)((uint64_t)(ow - 1) * c.w / ow); // the last column sampled
	for (auto _ : st) {
		uint32_t sum = 0;
		for (uint32_t y = 0; y < oh; y++) {
			const uint32_t* row = s.px.data() + (size_t)((uint64_t)y * c.h / oh) * c.w;
			for (uint32_t x = 0; x <= last; x += 16)
				sum += row[x];
		}
		benchmark::DoNotOptimize(sum);
		std::memset(s.out.data(), (int)(sum & 0xff), s.out.size());
		benchmark::ClobberMemory();
	}
}

// The pointer as the X entry points would report it, answered in-process: a
// 64x64 cursor of half-transparent grey with its hot spot at the centre,
// over the middle of the monitor, whose image was fetched once already.
unsigned long cursor_pixels[64 * 64];
XFixesCursorImage cursor_image = {0, 0, 64, 64, 32, 32, 1, cursor_pixels, 0, nullptr};
int placed_x, placed_y;

void fake_pointer(const Case& c)
{
	static char fake_display;
	for (unsigned long& p : cursor_pixels)
		p = 0x80404040;
	display = reinterpret_cast<Display*>(&fake_display);
	root = 1;
	mx = my = 0;
	mw = c.w;
	mh = c.h;
	placed_x = c.w / 2;
	placed_y = c.h / 2;
	fixes_query_extension = [](Display*, int*, int*) -> Bool { return True; };
	fixes_query_version = [](Display*, int* major, int*) -> Status { return *major = 6; };
	fixes_select_cursor_input = [](Display*, Window, unsigned long) {};
	fixes_get_cursor_image = [](Display*) { return &cursor_image; };
	fn_XFree = [](void*) { return 1; };
	fn_XPending = [](Display*) { return 0; };
	fn_XQueryPointer = [](Display*, Window, Window*, Window*, int* x, int* y, int*, int*, unsigned int*) -> Bool {
		*x = placed_x;
		*y = placed_y;
		return True;
	};
	probe_fixes();
	want_cursor(1);
}

std::vector<uint32_t> columns(const Case& c)
{
	std::vector<uint32_t> cols(ow);
	for (uint32_t x = 0; x < ow; x++)
		cols[x] = (uint32_t)((uint64_t)x * c.w / ow);
	return cols;
}

// Places and blends the pointer over a converted frame, once an iteration:
// what "pointer" and "pointer-x" time.
void blend_loop(benchmark::State& st, Source& s, const Case& c)
{
	std::vector<uint32_t> cols = columns(c);
	convert(&s.image, ow, oh, s.out.data());
	for (auto _ : st) {
		if (place_cursor(ow, oh))
			draw_cursor(cols.data(), 0, oh, s.out.data());
		benchmark::ClobberMemory();
	}
}

void pointer(benchmark::State& st, const Case& c)
{
	Source s(c);
	fake_pointer(c);
	blend_loop(st, s, c);
}

void with_pointer(benchmark::State& st, const Case& c)
{
	Source s(c);
	fake_pointer(c);
	std::vector<uint32_t> cols = columns(c);
	for (auto _ : st) {
		convert(&s.image, ow, oh, s.out.data());
		if (place_cursor(ow, oh))
			draw_cursor(cols.data(), 0, oh, s.out.data());
		benchmark::ClobberMemory();
	}
}

// console's own binding of the X libraries and of XFixes, on a connection of
// its own, opened once.
int real_pointer(const Case& c)
{
	static Display* real;
	if (!real) {
		if (!std::getenv("DISPLAY") || bind_x() || !(real = fn_XOpenDisplay(nullptr)))
			return 0;
	} else if (bind_x()) {
		return 0;
	}
	display = real;
	root = fn_XRootWindow(display, fn_XDefaultScreen(display));
	bind_cursor();
	if (!cursor_ready)
		return 0;
	mx = my = 0;
	mw = c.w;
	mh = c.h;
	want_cursor(1);
	return 1;
}

void pointer_x(benchmark::State& st, const Case& c)
{
	Source s(c);
	if (!real_pointer(c)) {
		st.SkipWithError("no X display with XFixes");
		return;
	}
	blend_loop(st, s, c);
}

struct Method {
	const char* name;
	void (*run)(benchmark::State&, const Case&);
};

const Method methods[] = {{"convert", ours},       {"literal", literal},          {"floor", floor},
                          {"pointer", pointer},    {"with-pointer", with_pointer}, {"pointer-x", pointer_x}};

} // namespace

int main(int argc, char** argv)
{
	std::vector<std::string> method_names, case_names;
	for (const Method& m : methods)
		method_names.push_back(m.name);
	for (const Case& c : cases)
		case_names.push_back(c.name);
	for (const Case& c : cases)
		for (const Method& m : methods)
			benchmark::RegisterBenchmark((std::string(m.name) + "/" + c.name).c_str(), m.run, c)
				->Unit(benchmark::kMillisecond)
				->Repetitions(5)
				->ReportAggregatesOnly(true)
				->UseRealTime();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Ratios reporter(method_names, case_names);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
