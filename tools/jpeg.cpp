// jpeg: the frame message the page draws, each changed tile compressed by
// TurboJPEG; see jpeg.hpp.
#include "jpeg.hpp"
#include "host.hpp"

#include <turbojpeg.h>

#include <cstddef>

namespace {

tjhandle jpeg;

void put16(std::string* s, uint32_t v)
{
	s->push_back((char)(v & 255));
	s->push_back((char)(v >> 8 & 255));
}

void put32(std::string* s, uint32_t v)
{
	put16(s, v & 0xffff);
	put16(s, v >> 16);
}

} // namespace

const Grade sharp = {TJSAMP_444, 85};
const Grade quick = {TJSAMP_420, 70};

int jpeg_open()
{
	jpeg = tjInitCompress();
	if (!jpeg)
		return fail("cannot start the JPEG encoder: %s.", tjGetErrorStr());
	return 0;
}

void jpeg_close()
{
	tjDestroy(jpeg);
}

namespace {

int put_tiles(const Shot& f, const std::vector<Rect>& rects, Grade g, std::string* out)
{
	for (const Rect& r : rects) {
		unsigned char* buf = nullptr;
		unsigned long size = 0;
		const uint8_t* at = f.pixels + ((size_t)r.y * f.w + r.x) * 4;
		if (tjCompress2(jpeg, at, (int)r.w, (int)(f.w * 4), (int)r.h, TJPF_RGBA, &buf, &size, g.sampling,
		                g.quality, TJFLAG_FASTDCT)) {
			tjFree(buf);
			return 0;
		}
		put16(out, r.x);
		put16(out, r.y);
		put16(out, r.w);
		put16(out, r.h);
		put32(out, (uint32_t)size);
		out->append((const char*)buf, size);
		tjFree(buf);
	}
	return 1;
}

} // namespace

// A frame message: width, height, tile count and the milliseconds from the
// frame's arrival to sending it (16 bits each), the frame's number (32
// bits), then each tile's x, y, width, height (16 bits) and JPEG length (32
// bits) followed by the JPEG; little-endian.
int encode(const Shot& f, const std::vector<Rect>& rects, Grade g, const std::vector<Rect>& sharpen,
           std::string* out)
{
	out->clear();
	put16(out, f.w);
	put16(out, f.h);
	put16(out, (uint32_t)(rects.size() + sharpen.size()));
	put16(out, 0); // the milliseconds, once known
	put32(out, f.number);
	if (!put_tiles(f, rects, g, out) || !put_tiles(f, sharpen, sharp, out))
		return 0;
	double ms = now_ms() - f.arrived;
	uint32_t m = ms > 65535 ? 65535 : (uint32_t)ms;
	(*out)[6] = (char)(m & 255);
	(*out)[7] = (char)(m >> 8);
	return 1;
}
