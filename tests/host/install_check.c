/* Built against the installed header through pkg-config and run against the
 * installed library: a 4x2 XR24 framebuffer sampled to 2x2 with a
 * half-transparent cursor pixel, and a refused call that must leave its
 * output alone.  Compiles as C and as C++. */
#include <rivo/scanout.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
	/* Blue, green, red, filler; output columns take source columns 0 and 2. */
	const uint8_t fb[4 * 2 * 4] = {
		10, 20, 30, 0, 1, 1, 1, 0, 40, 50, 60, 0, 2, 2, 2, 0,
		3, 3, 3, 0, 3, 3, 3, 0, 3, 3, 3, 0, 3, 3, 3, 0,
	};
	/* Premultiplied: blue 0, green 0, red 128, alpha 128. */
	const uint8_t cursor[4] = {0, 0, 128, 128};
	const uint8_t want[2 * 2 * 4] = {
		30, 20, 10, 255, 128 + (127 * 60 + 127) / 255, (127 * 50 + 127) / 255, (127 * 40 + 127) / 255, 255,
		3, 3, 3, 255, 3, 3, 3, 255,
	};
	uint8_t out[2 * 2 * 4 + 4];
	uint8_t big[2 * 2 * 4];
	memset(big, 0xee, sizeof big);
	int ok = rivo_drm_rgba(fb, sizeof fb, 4, 2, 16, RIVO_FORMAT_XR24, big, sizeof big, 2, 2, cursor, 1, 1, 2, 0);
	if (!ok || memcmp(big, want, sizeof want)) {
		fprintf(stderr, "install_check: rivo_drm_rgba gave %d and other pixels than the blend\n", ok);
		return 1;
	}
	memset(out, 0xee, sizeof out);
	if (rivo_drm_rgba(fb, sizeof fb, 4, 2, 16, 0x36314752u /* RG16 */, out, 16, 2, 2, NULL, 0, 0, 0, 0)) {
		fprintf(stderr, "install_check: a 16-bit format was accepted\n");
		return 1;
	}
	for (size_t i = 0; i < sizeof out; i++)
		if (out[i] != 0xee) {
			fprintf(stderr, "install_check: a refused call wrote its output\n");
			return 1;
		}
	rivo_drm_rgba_fn fn = rivo_drm_rgba;
	(void)fn;
	printf("installed rivo_drm_rgba works\n");
	return 0;
}
