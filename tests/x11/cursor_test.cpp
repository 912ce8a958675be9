// The pointer in the real console's frames against Xvfb: the root window gets
// an ARGB cursor of random premultiplied pixels over a random screen, and
// each frame must equal a model built here from what the server reports,
// XFixesGetCursorImage and the screen read back with XGetImage (which leaves
// the cursor out), sampled and blended pixel by pixel.
#include <gtest/gtest.h>

#include "pixel_model.hpp"

#include "x11/fixture.hpp"
#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Header {
	uint32_t length, width, height;
};

// Fills the root window with random pixels.
void paint(Display* d, unsigned seed)
{
	int s = DefaultScreen(d);
	Visual* v = DefaultVisual(d, s);
	int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
	unsigned long all = v->red_mask | v->green_mask | v->blue_mask;
	XImage* im = XCreateImage(d, v, (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, (unsigned)w, (unsigned)h, 32, 0);
	im->data = (char*)calloc((size_t)im->bytes_per_line, (size_t)h);
	std::mt19937 rng(seed);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			XPutPixel(im, x, y, rng() & all);
	XPutImage(d, DefaultRootWindow(d), DefaultGC(d, s), im, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
	XSync(d, False);
	XDestroyImage(im);
}

// An ARGB cursor of w x h random premultiplied pixels with its hot spot at
// (hx, hy), set on the root window.  Among them are fully transparent and
// fully opaque pixels, and some whose colour exceeds their alpha.
void set_cursor(Display* d, int w, int h, int hx, int hy, unsigned seed)
{
	Window root = DefaultRootWindow(d);
	std::mt19937 rng(seed);
	XImage* im = XCreateImage(d, nullptr, 32, ZPixmap, 0, nullptr, (unsigned)w, (unsigned)h, 32, 0);
	im->data = (char*)calloc((size_t)im->bytes_per_line, (size_t)h);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			XPutPixel(im, x, y, random_cursor_pixel(rng));
	Pixmap pm = XCreatePixmap(d, root, (unsigned)w, (unsigned)h, 32);
	GC gc = XCreateGC(d, pm, 0, nullptr);
	XPutImage(d, pm, gc, im, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
	XDestroyImage(im);
	Picture pic = XRenderCreatePicture(d, pm, XRenderFindStandardFormat(d, PictStandardARGB32), 0, nullptr);
	Cursor c = XRenderCreateCursor(d, pic, (unsigned)hx, (unsigned)hy);
	XDefineCursor(d, root, c);
	XRenderFreePicture(d, pic);
	XFreeGC(d, gc);
	XFreePixmap(d, pm);
	XFreeCursor(d, c);
	XSync(d, False);
}

// The screen as the server hands it out, without the cursor.
struct Screen {
	int w = 0, h = 0;
	unsigned long masks[3] = {};
	std::vector<unsigned long> px;
};

Screen read_back(Display* d)
{
	Screen s;
	int n = DefaultScreen(d);
	s.w = DisplayWidth(d, n);
	s.h = DisplayHeight(d, n);
	XImage* im = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)s.w, (unsigned)s.h, AllPlanes, ZPixmap);
	s.masks[0] = im->red_mask;
	s.masks[1] = im->green_mask;
	s.masks[2] = im->blue_mask;
	s.px.resize((size_t)s.w * s.h);
	for (int y = 0; y < s.h; y++)
		for (int x = 0; x < s.w; x++)
			s.px[(size_t)y * s.w + x] = XGetPixel(im, x, y);
	XDestroyImage(im);
	return s;
}

struct Rect {
	int x, y, w, h;
};

// The cursor as the server reports it now: pointer position, hot spot and
// 0xAARRGGBB pixels.
struct Pointer {
	int x, y, w, h, hx, hy;
	std::vector<unsigned long> px;
};

Pointer pointer_now(Display* d)
{
	XFixesCursorImage* c = XFixesGetCursorImage(d);
	Pointer p{c->x, c->y, c->width, c->height, c->xhot, c->yhot, {}};
	p.px.assign(c->pixels, c->pixels + (size_t)c->width * c->height);
	XFree(c);
	return p;
}

// The frame of monitor m sampled to ow x oh, with the cursor (when given)
// over it: output pixel (x, y) shows screen pixel (m.x + x * m.w / ow, m.y +
// y * m.h / oh), and over it the cursor pixel that lies on that screen pixel,
// each channel cursor + ((255 - alpha) * screen + 127) / 255, at most 255.
std::vector<uint8_t> model(const Screen& s, Rect m, uint32_t ow, uint32_t oh, const Pointer* c)
{
	std::vector<uint8_t> out((size_t)ow * oh * 4);
	for (uint32_t y = 0; y < oh; y++)
		for (uint32_t x = 0; x < ow; x++) {
			int sx = m.x + (int)((uint64_t)x * m.w / ow), sy = m.y + (int)((uint64_t)y * m.h / oh);
			unsigned long v = s.px[(size_t)sy * s.w + sx];
			uint8_t* o = &out[((size_t)y * ow + x) * 4];
			for (int i = 0; i < 3; i++)
				o[i] = (uint8_t)literal_component(v, s.masks[i]);
			o[3] = 255;
			if (!c)
				continue;
			int cx = sx - (c->x - c->hx), cy = sy - (c->y - c->hy);
			if (cx < 0 || cy < 0 || cx >= c->w || cy >= c->h)
				continue;
			unsigned long p = c->px[(size_t)cy * c->w + cx];
			unsigned a = (unsigned)(p >> 24 & 255);
			unsigned colour[3] = {(unsigned)(p >> 16 & 255), (unsigned)(p >> 8 & 255), (unsigned)(p & 255)};
			for (int i = 0; i < 3; i++)
				o[i] = (uint8_t)std::min(255u, colour[i] + ((255 - a) * o[i] + 127) / 255);
		}
	return out;
}

class Cursor : public OnServer {
protected:
	void start(const std::string& screen, const std::vector<std::string>& extra = {})
	{
		x = std::make_unique<Xvfb>(screen, extra);
		d = x->open();
	}
	// Sends one request with an identifier; its ok.
	bool ask(const std::string& json)
	{
		std::string id = "c";
		id += std::to_string(++asked);
		std::string line = json;
		line.pop_back();
		con->send(line + ",\"requestId\":\"" + id + "\"}\n");
		std::string answer = con->line();
		std::string head = "{\"requestId\":\"" + id + "\",\"ok\":";
		EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;
		return answer == head + "true}";
	}
	void warp(int px, int py)
	{
		XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, px, py);
		XSync(d, False);
	}
	// The next frame (the request that grants it already sent) must be the
	// model of monitor m, with the pointer as the server has it now or,
	// when drawn is false, without it.
	void expect_frame(const Screen& s, Rect m, uint32_t ow, uint32_t oh, bool drawn)
	{
		Header h;
		ASSERT_TRUE(con->video(&h, sizeof h, 10000));
		ASSERT_EQ(h.width, ow);
		ASSERT_EQ(h.height, oh);
		ASSERT_EQ(h.length, ow * oh * 4);
		std::vector<uint8_t> px(h.length);
		ASSERT_TRUE(con->video(px.data(), px.size(), 10000));
		Pointer p = drawn ? pointer_now(d) : Pointer{};
		std::vector<uint8_t> want = model(s, m, ow, oh, drawn ? &p : nullptr);
		EXPECT_TRUE(px == want)
		        << (drawn ? "frame differs from the screen with the cursor blended in"
		                  : "frame differs from the screen alone");
	}
	void next_frame(const Screen& s, Rect m, uint32_t ow, uint32_t oh, bool drawn = true)
	{
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_frame(s, m, ow, oh, drawn);
	}

	int asked = 0;
};

// Where the pointer goes, as fractions of the screen: 1 is the last pixel.
struct Spot {
	const char* what;
	double fx, fy;
};

const Spot spots[] = {
	{"middle", 0.5, 0.5},    {"top-left corner", 0, 0},   {"top edge", 0.5, 0},
	{"top-right corner", 1, 0}, {"right edge", 1, 0.5},   {"bottom-right corner", 1, 1},
	{"bottom edge", 0.5, 1}, {"bottom-left corner", 0, 1}, {"left edge", 0, 0.5},
};

struct Size {
	const char* screen;
	int w, h;
	uint32_t ow, oh;
};

const Size sizes[] = {
	{"2560x1440x24", 2560, 1440, 1920, 1080}, // scaled: every fourth source column is skipped
	{"1366x768x24", 1366, 768, 1366, 768},    // one to one
};

// The pointer in the middle, at each edge and in each corner (where part of
// the cursor lies off the screen), scaled and one to one, through the shared
// segment and through XGetImage.
TEST_F(Cursor, DrawnWhereThePointerIs)
{
	for (const Size& z : sizes) {
		start(z.screen);
		paint(d, 21);
		set_cursor(d, 27, 31, 6, 9, 22);
		Screen s = read_back(d);
		for (bool xgetimage : {false, true}) {
			launch(xgetimage);
			warp(z.w / 2, z.h / 2);
			ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":true})"));
			expect_frame(s, {0, 0, z.w, z.h}, z.ow, z.oh, true);
			for (const Spot& p : spots) {
				SCOPED_TRACE(testing::Message() << z.screen << (xgetimage ? ", XGetImage, " : ", MIT-SHM, ")
				                                << p.what);
				warp(std::min(z.w - 1, (int)(p.fx * z.w)), std::min(z.h - 1, (int)(p.fy * z.h)));
				next_frame(s, {0, 0, z.w, z.h}, z.ow, z.oh);
			}
			con.reset();
		}
		TearDown();
	}
}

// Two RandR monitors; console shows the primary one on the left.  The pointer
// on the other monitor draws nothing, one close to the border draws only the
// part of the cursor on this side.
TEST_F(Cursor, OnlyThePartOnTheSelectedMonitor)
{
	start("2560x1440x24");
	set_monitor(d, "LEFT", 1, 0, 0, 1280, 1440);
	set_monitor(d, "RIGHT", 0, 1280, 0, 1280, 1440);
	paint(d, 31);
	set_cursor(d, 24, 24, 4, 4, 32);
	Screen s = read_back(d);
	Rect left = {0, 0, 1280, 1440};
	struct Place {
		const char* what;
		int x, y;
	};
	const Place places[] = {
		{"on this monitor", 640, 720},
		{"on the other monitor", 1900, 700},
		{"across the border from the other side", 1282, 700},
		{"across the border from this side", 1270, 1430},
	};
	launch();
	warp(640, 720);
	ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":true})"));
	expect_frame(s, left, 1200, 1350, true);
	for (const Place& p : places) {
		SCOPED_TRACE(p.what);
		warp(p.x, p.y);
		next_frame(s, left, 1200, 1350); // 1280 x 1440 fits to 1200 x 1350
	}
}

// A new cursor image (other size and hot spot), and the first one again,
// show up in the next frame.
TEST_F(Cursor, FollowsTheImageWhenItChanges)
{
	start("1280x720x24");
	paint(d, 41);
	set_cursor(d, 20, 20, 2, 3, 42);
	Screen s = read_back(d);
	Rect all = {0, 0, 1280, 720};
	launch();
	warp(600, 300);
	ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":true})"));
	expect_frame(s, all, 1280, 720, true);
	next_frame(s, all, 1280, 720);
	set_cursor(d, 48, 40, 30, 20, 43);
	next_frame(s, all, 1280, 720);
	warp(10, 700);
	next_frame(s, all, 1280, 720);
	set_cursor(d, 20, 20, 2, 3, 42);
	next_frame(s, all, 1280, 720);
}

// The pointer is drawn only after a capture-start that asks for it; one
// without the member, or with false, takes it away, and credits leave it as
// it is.  Frames without it are the screen alone, as ever.
TEST_F(Cursor, OnlyOnRequest)
{
	start("1024x768x24");
	paint(d, 51);
	set_cursor(d, 32, 32, 16, 16, 52);
	Screen s = read_back(d);
	Rect all = {0, 0, 1024, 768};
	for (bool xgetimage : {false, true}) {
		SCOPED_TRACE(xgetimage ? "XGetImage" : "MIT-SHM");
		launch(xgetimage);
		warp(500, 400);
		ASSERT_TRUE(ask(R"({"action":"capture-start"})"));
		expect_frame(s, all, 1024, 768, false);
		next_frame(s, all, 1024, 768, false);
		ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":true})"));
		expect_frame(s, all, 1024, 768, true);
		next_frame(s, all, 1024, 768, true);
		ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":false})"));
		expect_frame(s, all, 1024, 768, false);
		ASSERT_TRUE(ask(R"({"action":"capture-start","cursor":true})"));
		expect_frame(s, all, 1024, 768, true);
		ASSERT_TRUE(ask(R"({"action":"capture-start"})"));
		expect_frame(s, all, 1024, 768, false);
		con.reset();
	}
}

// Connections left open on purpose, still reachable: no leak to report.
Display* left_open;

// A server without XFixes: the request is answered ok false, and capture
// starts without the pointer.  (Xvfb started without XFixes aborts when a
// client that moved the pointer disconnects, so the test's own connection is
// left open until the server has been stopped.)
TEST_F(Cursor, ServerWithoutXFixesAnswersFalse)
{
	start("800x600x24", {"-extension", "XFIXES"});
	paint(d, 61);
	Screen s = read_back(d);
	launch();
	warp(400, 300);
	EXPECT_FALSE(ask(R"({"action":"capture-start","cursor":true})"));
	expect_frame(s, {0, 0, 800, 600}, 800, 600, false);
	EXPECT_TRUE(ask(R"({"action":"capture-start"})"));
	expect_frame(s, {0, 0, 800, 600}, 800, 600, false);
	con->close_input();
	EXPECT_EQ(con->wait(), 0);
	EXPECT_EQ(con->errors(), "");
	con.reset();
	x.reset();
	left_open = d;
	d = nullptr;
}

} // namespace
