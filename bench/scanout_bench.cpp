// rivo_drm_rgba beside the same job done with libyuv and beside the job's
// floor, for the framebuffer sizes the host meets.  For each case:
//   scanout  rivo_drm_rgba, XR24 to RGBA, scaled
//   libyuv   ARGBScale (kFilterNone) into a scratch image, then ARGBToABGR;
//            libyuv samples at pixel centres, so this is a speed reference
//            only; with a cursor, the cursor is scaled and ARGBBlend-ed too
//   floor    reads only the source pixels the conversion samples, four at a
//            time, and sums them so the loads stay
//   memcpy   copies an output-sized buffer
// Each runs 10 times, interleaved at random with the others, and the summary
// at the end gives the medians and the ratios of scanout to each of the
// others per case.
#include <libyuv.h>

#include "ratios.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int rivo_drm_rgba(const uint8_t *src, size_t size, uint32_t width,
	uint32_t height, uint32_t stride, uint32_t format, uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch,
	int32_t cx, int32_t cy);

namespace {

const uint32_t XR24 = 0x34325258;
const int REPETITIONS = 10;

struct Case {
	const char *name;
	uint32_t width, height, ow, oh, cursor;  // cursor: side of a square cursor, 0 for none
};

const Case CASES[] = {
	{ "3840x2160", 3840, 2160, 1920, 1080, 0 },
	{ "2560x1440", 2560, 1440, 1920, 1080, 0 },
	{ "1920x1080", 1920, 1080, 1920, 1080, 0 },
	{ "3840x2160+cursor", 3840, 2160, 1920, 1080, 64 },
};

const char *METHODS[] = { "scanout", "libyuv", "floor", "memcpy" };

// Buffers of one case, filled once with noise.
struct Frame {
	Case c;
	uint32_t stride;
	std::vector<uint8_t> src, out, scratch, cursor, small;

	explicit Frame(const Case &k)
		: c(k), stride(k.width * 4), src((size_t)stride * k.height),
		  out((size_t)k.ow * k.oh * 4), scratch(out.size()),
		  cursor((size_t)k.cursor * k.cursor * 4), small(cursor.size())
	{
		std::mt19937 rng(1);
		for (auto &b : src)
			b = (uint8_t)rng();
		for (size_t i = 0; i < cursor.size(); i += 4) {  // premultiplied
			uint8_t a = (uint8_t)rng();
			for (int k2 = 0; k2 < 3; k2++)
				cursor[i + k2] = (uint8_t)((uint8_t)rng() * a / 255);
			cursor[i + 3] = a;
		}
	}
	int32_t cx() const { return (int32_t)c.width / 3; }
	int32_t cy() const { return (int32_t)c.height / 3; }
};

// One set of buffers per case, shared by all methods: on a virtual machine
// the speed of memory differs from one allocation to the next, so the
// methods compared must read and write the same pages.
Frame &frame(const Case &c)
{
	static std::map<std::string, std::unique_ptr<Frame>> frames;
	std::unique_ptr<Frame> &f = frames[c.name];
	if (!f)
		f = std::make_unique<Frame>(c);
	return *f;
}

void scanout(benchmark::State &st, const Case &c)
{
	Frame &f = frame(c);
	for (auto _ : st) {
		int ok = rivo_drm_rgba(f.src.data(), f.src.size(), c.width, c.height, f.stride, XR24,
			f.out.data(), f.out.size(), c.ow, c.oh, c.cursor ? f.cursor.data() : nullptr,
			c.cursor, c.cursor, f.cx(), f.cy());
		if (!ok)
			st.SkipWithError("refused");
		benchmark::DoNotOptimize(f.out.data());
		benchmark::ClobberMemory();
	}
}

void yuv(benchmark::State &st, const Case &c)
{
	Frame &f = frame(c);
	int ostride = (int)c.ow * 4;
	// The cursor shrinks with the framebuffer; it lands where its scaled
	// top-left corner falls.
	int sw = (int)((uint64_t)c.cursor * c.ow / c.width), sh = (int)((uint64_t)c.cursor * c.oh / c.height);
	int ox = (int)((uint64_t)f.cx() * c.ow / c.width), oy = (int)((uint64_t)f.cy() * c.oh / c.height);
	for (auto _ : st) {
		libyuv::ARGBScale(f.src.data(), (int)f.stride, (int)c.width, (int)c.height,
			f.scratch.data(), ostride, (int)c.ow, (int)c.oh, libyuv::kFilterNone);
		if (c.cursor) {
			uint8_t *at = f.scratch.data() + (size_t)oy * ostride + (size_t)ox * 4;
			libyuv::ARGBScale(f.cursor.data(), (int)c.cursor * 4, (int)c.cursor, (int)c.cursor,
				f.small.data(), sw * 4, sw, sh, libyuv::kFilterNone);
			libyuv::ARGBBlend(f.small.data(), sw * 4, at, ostride, at, ostride, sw, sh);
		}
		libyuv::ARGBToABGR(f.scratch.data(), ostride, f.out.data(), ostride, (int)c.ow, (int)c.oh);
		benchmark::DoNotOptimize(f.out.data());
		benchmark::ClobberMemory();
	}
}

// The least any conversion must do: load every sampled source pixel once.
void sampled(benchmark::State &st, const Case &c)
{
	Frame &f = frame(c);
	std::vector<uint32_t> col(c.ow);
	for (uint32_t x = 0; x < c.ow; x++)
		col[x] = (uint32_t)((uint64_t)x * c.width / c.ow);
	for (auto _ : st) {
		uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
		for (uint32_t y = 0; y < c.oh; y++) {
			const uint8_t *row = f.src.data() + (uint64_t)y * c.height / c.oh * f.stride;
			for (uint32_t x = 0; x + 4 <= c.ow; x += 4) {
				uint32_t p[4];
				std::memcpy(&p[0], row + (size_t)col[x] * 4, 4);
				std::memcpy(&p[1], row + (size_t)col[x + 1] * 4, 4);
				std::memcpy(&p[2], row + (size_t)col[x + 2] * 4, 4);
				std::memcpy(&p[3], row + (size_t)col[x + 3] * 4, 4);
				s0 += p[0];
				s1 += p[1];
				s2 += p[2];
				s3 += p[3];
			}
		}
		benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
	}
}

void copy(benchmark::State &st, const Case &c)
{
	Frame &f = frame(c);
	for (auto _ : st) {
		std::memcpy(f.out.data(), f.scratch.data(), f.out.size());
		benchmark::DoNotOptimize(f.out.data());
		benchmark::ClobberMemory();
	}
}

void (*const RUNNERS[])(benchmark::State &, const Case &) = { scanout, yuv, sampled, copy };

}  // namespace

int main(int argc, char **argv)
{
	for (const Case &c : CASES)
		for (int m = 0; m < 4; m++)
			benchmark::RegisterBenchmark((std::string(METHODS[m]) + "/" + c.name).c_str(), RUNNERS[m], c)
				->Unit(benchmark::kMillisecond)
				->Repetitions(REPETITIONS)
				->ReportAggregatesOnly(true)
				->UseRealTime();
	// Repetitions of the methods interleave by default, so a slow spell of
	// a shared machine spreads over all of them; later flags override.
	std::vector<char *> args(argv, argv + argc);
	char interleave[] = "--benchmark_enable_random_interleaving=true";
	args.insert(args.begin() + 1, interleave);
	int n = (int)args.size();
	benchmark::Initialize(&n, args.data());
	if (benchmark::ReportUnrecognizedArguments(n, args.data()))
		return 1;
	std::vector<std::string> methods(METHODS, METHODS + 4), cases;
	for (const Case &c : CASES)
		cases.push_back(c.name);
	Ratios reporter(methods, cases);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
