// The pointer in frames.  The X server leaves the cursor out of the pictures
// that clients read, so console draws it in when the host asks for it, the
// way rivo_drm_rgba does: the image's top-left corner at the pointer minus
// the hot spot, tested in monitor pixels so that it scales with the frame,
// blended premultiplied over the output with the same rounding.
//
// What it costs a frame: one XQueryPointer round trip for the position and
// the blend of the output rows the cursor covers.  The image itself is
// fetched only after it changed: while the pointer is shown, console asks
// the server for cursor notifications, and each frame first takes every
// event that has arrived off the connection (the loop takes them too, with
// those that X sends unasked).  Between frames a notification per
// change of shape waits on the connection; with the pointer off, console
// asks for none.  The image is fetched after the notifications are asked
// for, so a change between the two is seen either in the image or as an
// event for the next frame.
#include "cursor.hpp"

#include "blend.hpp"
#include "console.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

Bool (*fixes_query_extension)(Display*, int*, int*);
Status (*fixes_query_version)(Display*, int*, int*);
void (*fixes_select_cursor_input)(Display*, Window, unsigned long);
XFixesCursorImage* (*fixes_get_cursor_image)(Display*);
int cursor_ready;
int cursor_on;
int fixes_event;

namespace {

static_assert(std::endian::native == std::endian::little, "cursor pixels are stored little-endian");

const Binding fixes_bindings[] = {
	{&fixes_query_extension, "XFixesQueryExtension", 0},
	{&fixes_query_version, "XFixesQueryVersion", 0},
	{&fixes_select_cursor_input, "XFixesSelectCursorInput", 0},
	{&fixes_get_cursor_image, "XFixesGetCursorImage", 0},
};

// The cursor image as blue, green, red, alpha bytes (premultiplied, as the
// server keeps it), its size and hot spot.
uint8_t* shape;
size_t shape_size;
uint32_t cw, ch;
int hot_x, hot_y;
int stale = 1;    // the image must be fetched before it is drawn again
uint64_t images;  // images fetched so far
int watching;     // cursor notifications are selected on the root window

// This frame: the cursor's top-left corner in monitor pixels, the output
// columns and rows it covers, and the output size.
int64_t cx, cy;
uint32_t x0, x1, y_top, y_end, out_w, out_h;

void watch(int on)
{
	if (watching == on)
		return;
	fixes_select_cursor_input(display, root, on ? XFixesDisplayCursorNotifyMask : 0);
	watching = on;
}

// Copies the server's image: each pixel comes as an unsigned long holding
// 0xAARRGGBB, which stored little-endian is blue, green, red, alpha.
int keep(const XFixesCursorImage* im)
{
	size_t n = (size_t)im->width * im->height;
	if (n * 4 > shape_size || !shape) {
		void* p = std::realloc(shape, n ? n * 4 : 4);
		if (!p)
			return 0;
		shape = (uint8_t*)p;
		shape_size = n * 4;
	}
	for (size_t i = 0; i < n; i++) {
		uint32_t v = (uint32_t)im->pixels[i];
		std::memcpy(shape + i * 4, &v, 4);
	}
	cw = im->width;
	ch = im->height;
	hot_x = im->xhot;
	hot_y = im->yhot;
	images++;
	return 1;
}

int fetch()
{
	watch(1);
	XFixesCursorImage* im = fixes_get_cursor_image(display);
	if (!im)
		return 0;
	int ok = keep(im);
	fn_XFree(im);
	stale = !ok;
	return ok;
}

// The first of n output positions whose source position (i * src / n,
// rounding down) is at least v: the ceiling of v * n / src, within 0..n.
uint32_t first(int64_t v, uint32_t n, int src)
{
	if (v <= 0)
		return 0;
	uint64_t i = ((uint64_t)v * n + (uint64_t)src - 1) / (uint64_t)src;
	return (uint32_t)std::min<uint64_t>(i, n);
}

} // namespace

void bind_fixes(void* lib)
{
	cursor_ready = 0;
	if (!lib)
		return;
	for (const Binding& b : fixes_bindings)
		if (!resolve(lib, b))
			return;
	probe_fixes();
}

// Version 1 of the extension has the cursor image and its notifications.
void probe_fixes()
{
	int error = 0, major = 1, minor = 0;
	cursor_ready = fixes_query_extension(display, &fixes_event, &error) &&
	               fixes_query_version(display, &major, &minor) && major >= 1;
}

void bind_cursor()
{
	bind_fixes(dlopen("libXfixes.so.3", RTLD_NOW));
}

int want_cursor(int on)
{
	cursor_on = on && cursor_ready;
	stale = 1;
	if (!cursor_on && cursor_ready)
		watch(0);
	return cursor_on || !on;
}

// A cursor notification means the image has changed.
void cursor_event(const XEvent& e)
{
	if (e.type == fixes_event + XFixesCursorNotify)
		stale = 1;
}

int place_cursor(uint32_t ow, uint32_t oh)
{
	if (!cursor_on)
		return 0;
	take_events();
	if (stale && !fetch())
		return 0;
	Window r, c;
	int rx, ry, wx, wy;
	unsigned int mask;
	if (!fn_XQueryPointer(display, root, &r, &c, &rx, &ry, &wx, &wy, &mask))
		return 0; // the pointer is on another screen
	cx = (int64_t)rx - hot_x - mx;
	cy = (int64_t)ry - hot_y - my;
	x0 = first(cx, ow, mw);
	x1 = first(cx + cw, ow, mw);
	y_top = first(cy, oh, mh);
	y_end = first(cy + ch, oh, mh);
	out_w = ow;
	out_h = oh;
	return x0 < x1 && y_top < y_end;
}

void draw_cursor(const uint32_t* cols, uint32_t y0, uint32_t y1, uint8_t* out)
{
	for (uint32_t y = std::max(y0, y_top); y < std::min(y1, y_end); y++) {
		int64_t sy = (int64_t)((uint64_t)y * (uint64_t)mh / out_h);
		blendrow(out + (size_t)(y - y0) * out_w * 4, shape + (size_t)(sy - cy) * cw * 4, cols, x0, x1, cx);
	}
}

CursorMark cursor_mark()
{
	return {cx, cy, x0, x1, y_top, y_end, images};
}

void reset_cursor()
{
	cursor_ready = cursor_on = fixes_event = 0;
	std::free(shape);
	shape = nullptr;
	shape_size = 0;
	cw = ch = 0;
	hot_x = hot_y = 0;
	stale = 1;
	watching = 0;
}
