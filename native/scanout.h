/* scanout: a mapped DRM framebuffer to a scaled RGBA image with the cursor
 * blended in.  One function, usable from C and C++; link with -lscanout
 * (pkg-config rivo-scanout) or load libscanout.so with dlopen and look up
 * "rivo_drm_rgba", whose type is rivo_drm_rgba_fn.
 */
#ifndef RIVO_SCANOUT_H
#define RIVO_SCANOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The accepted DRM fourcc codes: four characters read as a little-endian
 * 32-bit value, as the kernel's DRM format list defines them. */
#define RIVO_FORMAT_XR24 0x34325258u /* XRGB8888: blue, green, red, filler */
#define RIVO_FORMAT_AR24 0x34325241u /* ARGB8888: blue, green, red, alpha */
#define RIVO_FORMAT_XB24 0x34324258u /* XBGR8888: red, green, blue, filler */
#define RIVO_FORMAT_AB24 0x34324241u /* ABGR8888: red, green, blue, alpha */

/* The output bounds the function enforces, the same as console's frames. */
#define RIVO_MAX_SIDE 1920u
#define RIVO_MAX_PIXELS 2304000u /* 1920 x 1200, in either orientation */
#define RIVO_MAX_CURSOR 128u

/* Converts the framebuffer src (size readable bytes; height rows of width
 * pixels, stride bytes apart, in the given format) into an ow x oh RGBA image
 * at out (out_size writable bytes, rows packed, alpha 255), sampling the
 * nearest pixel.  cursor, when not null, is a cw x ch image of premultiplied
 * blue, green, red, alpha pixels, rows packed, at least cw * ch * 4 bytes,
 * whose top-left corner sits at (cx, cy) in framebuffer pixels; it is blended
 * over the image.  Returns 1 when the image was written, 0 when the call was
 * refused; a refused call writes nothing.  Keeps no state, allocates nothing
 * and may run on several threads at once with different out buffers. */
int rivo_drm_rgba(const uint8_t *src, size_t size, uint32_t width, uint32_t height,
	uint32_t stride, uint32_t format, uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch,
	int32_t cx, int32_t cy);

typedef int (*rivo_drm_rgba_fn)(const uint8_t *src, size_t size, uint32_t width,
	uint32_t height, uint32_t stride, uint32_t format, uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch,
	int32_t cx, int32_t cy);

#ifdef __cplusplus
}
#endif

#endif
