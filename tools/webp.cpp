// webp: a rectangle of a frame as a lossless WebP; see webp.hpp.
#include "webp.hpp"

#include <webp/encode.h>

int webp_tile(const Shot& f, const Rect& r, std::string* out)
{
	WebPConfig cfg;
	WebPPicture pic;
	if (!WebPConfigInit(&cfg) || !WebPConfigLosslessPreset(&cfg, 0) || !WebPPictureInit(&pic))
		return 0;
	pic.use_argb = 1;
	pic.width = (int)r.w;
	pic.height = (int)r.h;
	// RGBX: the alpha byte, always opaque in a frame, is left out.
	const uint8_t* at = f.pixels + ((size_t)r.y * f.w + r.x) * 4;
	WebPMemoryWriter mem;
	WebPMemoryWriterInit(&mem);
	pic.writer = WebPMemoryWrite;
	pic.custom_ptr = &mem;
	int ok = WebPPictureImportRGBX(&pic, at, (int)(f.w * 4)) && WebPEncode(&cfg, &pic);
	if (ok)
		out->assign((const char*)mem.mem, mem.size);
	WebPMemoryWriterClear(&mem);
	WebPPictureFree(&pic);
	return ok;
}
