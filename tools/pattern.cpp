// pattern: writes the demonstration's inputs for host drm.
//
//   pattern framebuffer OUT.raw WxH   an XR24 framebuffer (blue, green, red,
//                                     filler) of gradients and colour bars
//   pattern cursor OUT.raw WxH        a premultiplied blue, green, red, alpha
//                                     cursor: an orange disc fading out from
//                                     opaque at its centre to clear at its rim
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int parse_size(const char* s, unsigned* w, unsigned* h)
{
	char tail;
	return std::sscanf(s, "%ux%u%c", w, h, &tail) == 2 && *w >= 1 && *h >= 1 && *w <= 16384 && *h <= 16384;
}

void framebuffer(std::vector<uint8_t>& px, unsigned w, unsigned h)
{
	for (unsigned y = 0; y < h; y++)
		for (unsigned x = 0; x < w; x++) {
			uint8_t* p = &px[((size_t)y * w + x) * 4];
			unsigned bar = x * 8 / w;
			p[0] = (uint8_t)(y * 255 / h);               // blue
			p[1] = (uint8_t)(bar & 1 ? 200 : x * 255 / w); // green
			p[2] = (uint8_t)(bar & 2 ? 220 : 40);          // red
			p[3] = 0;                                      // filler, never read
		}
}

void cursor(std::vector<uint8_t>& px, unsigned w, unsigned h)
{
	double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r = std::fmin(w, h) / 2.0;
	for (unsigned y = 0; y < h; y++)
		for (unsigned x = 0; x < w; x++) {
			uint8_t* p = &px[((size_t)y * w + x) * 4];
			double d = std::hypot(x - cx, y - cy) / r;
			unsigned a = d >= 1 ? 0 : (unsigned)(255 * (1 - d));
			p[0] = 0;                      // blue
			p[1] = (uint8_t)(128 * a / 255); // green, premultiplied
			p[2] = (uint8_t)(255 * a / 255); // red, premultiplied
			p[3] = (uint8_t)a;
		}
}

} // namespace

int main(int argc, char** argv)
{
	unsigned w, h;
	int fb = argc == 4 && !std::strcmp(argv[1], "framebuffer");
	int cur = argc == 4 && !std::strcmp(argv[1], "cursor");
	if ((!fb && !cur) || !parse_size(argv[3], &w, &h)) {
		std::fprintf(stderr, "usage: pattern framebuffer|cursor OUT.raw WxH\n");
		return 2;
	}
	std::vector<uint8_t> px((size_t)w * h * 4);
	if (fb)
		framebuffer(px, w, h);
	else
		cursor(px, w, h);
	FILE* f = std::fopen(argv[2], "wb");
	if (!f || std::fwrite(px.data(), 1, px.size(), f) != px.size() || std::fclose(f)) {
		std::fprintf(stderr, "pattern: cannot write %s.\n", argv[2]);
		return 1;
	}
	return 0;
}
