// jpeg: a rectangle of a frame as a JPEG; see jpeg.hpp.
#include "jpeg.hpp"
#include "host.hpp"

#include <turbojpeg.h>

#include <cstddef>

namespace {

tjhandle jpeg;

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

int jpeg_tile(const Shot& f, const Rect& r, Grade g, std::string* out)
{
	unsigned char* buf = nullptr;
	unsigned long size = 0;
	const uint8_t* at = f.pixels + ((size_t)r.y * f.w + r.x) * 4;
	int bad = tjCompress2(jpeg, at, (int)r.w, (int)(f.w * 4), (int)r.h, TJPF_RGBA, &buf, &size, g.sampling,
	                      g.quality, TJFLAG_FASTDCT);
	if (!bad)
		out->assign((const char*)buf, size);
	tjFree(buf);
	return !bad;
}
