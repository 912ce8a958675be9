// drm: host drm.  Converts a raw framebuffer, and a cursor over it, with
// rivo_drm_rgba from libscanout.so (loaded with dlopen) and writes the
// picture as a PNG; when the library refuses, says which of its rules the
// call broke.
#include "host.hpp"
#include "scanout.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int read_file(const char* path, const char* what, std::vector<uint8_t>* out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fail("cannot read the %s %s: %s.", what, path, std::strerror(errno));
	struct stat st;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		close(fd);
		return fail("the %s %s is not a regular file.", what, path);
	}
	out->resize((size_t)st.st_size);
	size_t done = 0;
	while (done < out->size()) {
		ssize_t n = read(fd, out->data() + done, out->size() - done);
		if (n <= 0) {
			close(fd);
			return fail("cannot read the %s %s: %s.", what, path, n ? std::strerror(errno) : "it got shorter");
		}
		done += (size_t)n;
	}
	close(fd);
	return 0;
}

const struct {
	const char* name;
	uint32_t fourcc;
} formats[] = {
	{"XR24", RIVO_FORMAT_XR24},
	{"AR24", RIVO_FORMAT_AR24},
	{"XB24", RIVO_FORMAT_XB24},
	{"AB24", RIVO_FORMAT_AB24},
};

struct Drm {
	std::vector<uint8_t> src, cursor;
	uint32_t width = 0, height = 0, stride = 0, format = 0, ow = 0, oh = 0, cw = 0, ch = 0;
	int32_t cx = 0, cy = 0;
	int fitted = 0; // the output size was chosen, not given
};

// Output size under console's frame bounds: long side at most 1920, short
// side at most 1200, never enlarged, truncated toward zero; the size
// console's own fit gives its frames.
void fit(uint32_t w, uint32_t h, uint32_t* ow, uint32_t* oh)
{
	double by_long = 1920.0 / std::max(w, h);
	double by_short = 1200.0 / std::min(w, h);
	double scale = std::min(std::min(by_long, by_short), 1.0);
	*ow = (uint32_t)(scale * w);
	*oh = (uint32_t)(scale * h);
}

int drm_args(const Args& a, Drm* d)
{
	if (!a.format || !a.size)
		return misuse("drm needs --format and --size (see host drm --help).");
	for (const auto& f : formats)
		if (!std::strcmp(f.name, a.format))
			d->format = f.fourcc;
	if (!d->format)
		return misuse("--format takes XR24, AR24, XB24 or AB24, not \"%s\".", a.format);
	if (!parse_size(a.size, UINT32_MAX, &d->width, &d->height))
		return misuse("--size takes WxH with whole numbers above 0, not \"%s\".", a.size);
	uint64_t stride = (uint64_t)d->width * 4;
	if (a.stride && !parse_uint(a.stride, 1, UINT32_MAX, &stride))
		return misuse("--stride takes a whole number of bytes above 0, not \"%s\".", a.stride);
	d->stride = (uint32_t)std::min<uint64_t>(stride, UINT32_MAX);
	if (a.out_size && !parse_size(a.out_size, UINT32_MAX, &d->ow, &d->oh))
		return misuse("--out-size takes WxH with whole numbers above 0, not \"%s\".", a.out_size);
	if (!a.out_size) {
		fit(d->width, d->height, &d->ow, &d->oh);
		d->fitted = 1;
	}
	if (!a.cursor && !a.cursor_size && !a.at)
		return 0;
	if (!a.cursor || !a.cursor_size)
		return misuse("a cursor needs both --cursor CUR.raw and --cursor-size WxH.");
	if (!parse_size(a.cursor_size, UINT32_MAX, &d->cw, &d->ch))
		return misuse("--cursor-size takes WxH with whole numbers above 0, not \"%s\".", a.cursor_size);
	if (a.at && !parse_point(a.at, &d->cx, &d->cy))
		return misuse("--at takes X,Y with whole numbers, not \"%s\".", a.at);
	return 0;
}

// Why rivo_drm_rgba refused: its rules, in the order it checks them.
int drm_refusal(const Drm& d, const char* in)
{
	uint64_t need = (uint64_t)d.stride * d.height;
	char out[64];
	std::snprintf(out, sizeof out, "%ux%u%s", d.ow, d.oh, d.fitted ? " (fitted to 1920x1200)" : "");
	if (d.width < 2 || d.width > 16384 || d.height < 2 || d.height > 16384)
		return fail("rivo_drm_rgba refused the call: the framebuffer size %ux%u is outside 2 to 16384 "
		            "pixels a side.",
		            d.width, d.height);
	if (d.ow < 2 || d.ow > RIVO_MAX_SIDE || d.oh < 2 || d.oh > RIVO_MAX_SIDE)
		return fail("rivo_drm_rgba refused the call: the output size %s is outside 2 to 1920 pixels a side.",
		            out);
	if ((uint64_t)d.ow * d.oh > RIVO_MAX_PIXELS)
		return fail("rivo_drm_rgba refused the call: the output size %s has more than 2304000 pixels "
		            "(1920x1200).",
		            out);
	if (d.stride < (uint64_t)d.width * 4)
		return fail("rivo_drm_rgba refused the call: the stride %u is less than 4 bytes times the width %u.",
		            d.stride, d.width);
	if (need > d.src.size())
		return fail("rivo_drm_rgba refused the call: %s holds %zu bytes, but %u rows of stride %u need "
		            "%llu.",
		            in, d.src.size(), d.height, d.stride, (unsigned long long)need);
	if (d.cw > RIVO_MAX_CURSOR || d.ch > RIVO_MAX_CURSOR)
		return fail("rivo_drm_rgba refused the call: the cursor %ux%u is larger than 128 pixels a side.",
		            d.cw, d.ch);
	if (d.src.size() > ((uint64_t)256 << 20))
		return fail("rivo_drm_rgba refused the call: %s is larger than 256 MiB.", in);
	return fail("rivo_drm_rgba refused the call.");
}

// libscanout.so: named, next to host, installed relative to it, or wherever
// the dynamic loader finds it.
void* load_scanout(const Args& a, std::string* tried)
{
	const char* named = a.scanout ? a.scanout : std::getenv("RIVO_SCANOUT");
	if (named && *named) {
		*tried = named;
		return dlopen(named, RTLD_NOW | RTLD_LOCAL);
	}
	std::string dir = self_dir();
	for (const char* rel : {"libscanout.so", INSTALLED_SCANOUT}) {
		std::string p = dir + "/" + rel;
		if (!access(p.c_str(), R_OK)) {
			*tried = p;
			return dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
		}
	}
	*tried = SCANOUT_SONAME;
	return dlopen(SCANOUT_SONAME, RTLD_NOW | RTLD_LOCAL);
}

} // namespace

int cmd_drm(const Args& a)
{
	const char* in = a.pos[0];
	const char* out = a.pos[1];
	Drm d;
	if (int s = drm_args(a, &d))
		return s;
	if (int s = read_file(in, "framebuffer", &d.src))
		return s;
	if (a.cursor) {
		if (int s = read_file(a.cursor, "cursor", &d.cursor))
			return s;
		// The library takes the cursor's length on trust: it must hold the
		// whole image it is said to be.
		uint64_t need = (uint64_t)d.cw * d.ch * 4;
		if (d.cw <= RIVO_MAX_CURSOR && d.ch <= RIVO_MAX_CURSOR && d.cursor.size() != need)
			return fail("the cursor %s holds %zu bytes, but a %ux%u cursor has %llu.", a.cursor,
			            d.cursor.size(), d.cw, d.ch, (unsigned long long)need);
	}
	std::string tried;
	void* lib = load_scanout(a, &tried);
	if (!lib)
		return fail("cannot load %s: %s.", tried.c_str(), dlerror());
	rivo_drm_rgba_fn convert;
	void* sym = dlsym(lib, "rivo_drm_rgba");
	std::memcpy(&convert, &sym, sizeof sym);
	if (!convert)
		return fail("%s has no function rivo_drm_rgba.", tried.c_str());
	// An output side above 1920 is refused by the library; the buffer never
	// needs to be larger than the bounds.
	std::vector<uint8_t> rgba((size_t)std::min(d.ow, RIVO_MAX_SIDE) * std::min(d.oh, RIVO_MAX_SIDE) * 4);
	double t0 = now_ms();
	int ok = convert(d.src.data(), d.src.size(), d.width, d.height, d.stride, d.format, rgba.data(), rgba.size(),
	                 d.ow, d.oh, a.cursor ? d.cursor.data() : nullptr, d.cw, d.ch, d.cx, d.cy);
	double t1 = now_ms();
	if (!ok)
		return drm_refusal(d, in);
	if (int s = write_png(out, rgba.data(), d.ow, d.oh))
		return s;
	std::printf("wrote %s: %ux%u pixels from a %ux%u %s framebuffer", out, d.ow, d.oh, d.width, d.height,
	            a.format);
	if (a.cursor)
		std::printf(" with a %ux%u cursor at %d,%d", d.cw, d.ch, d.cx, d.cy);
	std::printf("; rivo_drm_rgba took %.2f ms\n", t1 - t0);
	return 0;
}
