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

// A frame message: width, height, tile count and the milliseconds from the
// frame's arrival to sending it (16 bits each, little-endian), then each tile's x, y,
// width, height (16 bits) and JPEG length (32 bits) followed by the JPEG.
int encode(const uint8_t* pixels, double arrived, const std::vector<Rect>& rects, uint32_t w, uint32_t h, Grade g,
           std::string* out)
{
	out->clear();
	put16(out, w);
	put16(out, h);
	put16(out, (uint32_t)rects.size());
	put16(out, 0); // the milliseconds, once known
	for (const Rect& r : rects) {
		unsigned char* buf = nullptr;
		unsigned long size = 0;
		const uint8_t* at = pixels + ((size_t)r.y * w + r.x) * 4;
		if (tjCompress2(jpeg, at, (int)r.w, (int)(w * 4), (int)r.h, TJPF_RGBA, &buf, &size, g.sampling,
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
	double ms = now_ms() - arrived;
	uint32_t m = ms > 65535 ? 65535 : (uint32_t)ms;
	(*out)[6] = (char)(m & 255);
	(*out)[7] = (char)(m >> 8);
	return 1;
}
