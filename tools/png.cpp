// png: pictures written as PNG files, for snapshot, record and drm.
#include "host.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

struct PngError {
	std::jmp_buf jump;
	char text[200];
};

void png_failed(png_structp png, png_const_charp msg)
{
	PngError* e = (PngError*)png_get_error_ptr(png);
	std::snprintf(e->text, sizeof e->text, "%s", msg);
	std::longjmp(e->jump, 1);
}

void png_warned(png_structp, png_const_charp)
{
}

// Writes an RGBA image (alpha always 255) as an 8-bit RGB PNG: libpng drops
// the filler byte, so the picture decodes to the same pixels.
int write_png_to(FILE* f, const uint8_t* rgba, uint32_t w, uint32_t h, PngError* e)
{
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, e, png_failed, png_warned);
	if (!png)
		return 0;
	png_infop info = png_create_info_struct(png);
	if (!info || setjmp(e->jump)) {
		png_destroy_write_struct(&png, &info);
		return 0;
	}
	png_init_io(png, f);
	png_set_compression_level(png, 1); // fast: frames are written at the pace they arrive
	png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
	             PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (uint32_t y = 0; y < h; y++)
		png_write_row(png, rgba + (size_t)y * w * 4);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	return 1;
}

} // namespace

int write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h)
{
	if (!w || !h)
		return fail("an image of %ux%u pixels has nothing to write to %s.", w, h, path);
	FILE* f = std::fopen(path, "wb");
	if (!f)
		return fail("cannot write %s: %s.", path, std::strerror(errno));
	PngError e;
	std::snprintf(e.text, sizeof e.text, "out of memory");
	int ok = write_png_to(f, rgba, w, h, &e);
	int err = std::ferror(f);
	if (std::fclose(f) || err)
		return fail("cannot write %s: %s.", path, std::strerror(errno ? errno : EIO));
	if (!ok)
		return fail("cannot write %s: %s.", path, e.text);
	return 0;
}
