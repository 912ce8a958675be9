// The real console's frames and requests against Xvfb: a random pattern is
// drawn on the screen and every frame must show it, sampled to the pixel.
#include <gtest/gtest.h>

#include "pixel_model.hpp"

#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <random>
#include <vector>

namespace {

struct Header {
	uint32_t length, width, height;
};

// The screen's pixel values, as drawn.
struct Pattern {
	int w = 0, h = 0;
	unsigned long masks[3] = {};
	std::vector<unsigned long> px;
	unsigned long at(int x, int y) const { return px[(size_t)y * w + x]; }
};


// Fills the root window with random pixels (and white in the top-left 4x4).
Pattern draw(Display* d, unsigned seed)
{
	Pattern p;
	int s = DefaultScreen(d);
	Visual* v = DefaultVisual(d, s);
	p.w = DisplayWidth(d, s);
	p.h = DisplayHeight(d, s);
	p.masks[0] = v->red_mask;
	p.masks[1] = v->green_mask;
	p.masks[2] = v->blue_mask;
	unsigned long all = v->red_mask | v->green_mask | v->blue_mask;
	XImage* im = XCreateImage(d, v, (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr, (unsigned)p.w,
	                          (unsigned)p.h, 32, 0);
	im->data = (char*)calloc((size_t)im->bytes_per_line, (size_t)p.h);
	std::mt19937 rng(seed);
	p.px.resize((size_t)p.w * p.h);
	for (int y = 0; y < p.h; y++)
		for (int x = 0; x < p.w; x++) {
			unsigned long v2 = (x < 4 && y < 4) ? all : (rng() & all);
			p.px[(size_t)y * p.w + x] = v2;
			XPutPixel(im, x, y, v2);
		}
	XPutImage(d, DefaultRootWindow(d), DefaultGC(d, s), im, 0, 0, 0, 0, (unsigned)p.w, (unsigned)p.h);
	XSync(d, False);
	XDestroyImage(im);
	return p;
}

// The frame that a monitor at (mx, my, mw, mh) of this pattern must give.
std::vector<uint8_t> expected(const Pattern& p, int mx, int my, int mw, int mh, uint32_t ow, uint32_t oh)
{
	std::vector<uint8_t> out;
	out.reserve((size_t)ow * oh * 4);
	for (uint32_t y = 0; y < oh; y++)
		for (uint32_t x = 0; x < ow; x++) {
			unsigned long v = p.at(mx + (int)((uint64_t)x * mw / ow), my + (int)((uint64_t)y * mh / oh));
			for (unsigned long m : p.masks)
				out.push_back((uint8_t)literal_component(v, m));
			out.push_back(255);
		}
	return out;
}

bool read_frame(Console& c, Header& h, std::vector<uint8_t>& px, int timeout_ms = 10000)
{
	if (!c.video(&h, sizeof h, timeout_ms))
		return false;
	px.resize(h.length);
	return c.video(px.data(), px.size(), timeout_ms);
}

class Frames : public testing::Test {
protected:
	void start(const std::string& screen)
	{
		x = std::make_unique<Xvfb>(screen);
		d = x->open();
	}
	void TearDown() override
	{
		con.reset();
		if (d)
			XCloseDisplay(d);
		d = nullptr;
		x.reset();
	}
	void launch()
	{
		Launch r;
		r.display = x->name();
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "");
	}
	void check_frame(const Pattern& p, int mx, int my, int mw, int mh, uint32_t ow, uint32_t oh)
	{
		Header h;
		std::vector<uint8_t> px;
		ASSERT_TRUE(read_frame(*con, h, px));
		EXPECT_EQ(h.length, ow * oh * 4);
		EXPECT_EQ(h.width, ow);
		EXPECT_EQ(h.height, oh);
		ASSERT_EQ(px.size(), (size_t)ow * oh * 4);
		EXPECT_TRUE(px == expected(p, mx, my, mw, mh, ow, oh)) << "pixels differ from the drawn pattern";
	}
	bool frame_within(int ms)
	{
		Header h;
		std::vector<uint8_t> px;
		return read_frame(*con, h, px, ms);
	}
	std::unique_ptr<Xvfb> x;
	Display* d = nullptr;
	std::unique_ptr<Console> con;
};

struct Shot {
	const char* what;
	const char* screen;
	bool monitor; // a primary RandR monitor at the rectangle below
	int mx, my, mw, mh;
	uint32_t ow, oh;
};

const Shot shots[] = {
	{"large screen scaled down", "2560x1440x24", false, 0, 0, 2560, 1440, 1920, 1080},
	{"small screen one to one", "1366x768x24", false, 0, 0, 1366, 768, 1366, 768},
	{"monitor at an offset", "1920x1080x24", true, 100, 50, 800, 600, 800, 600},
	{"16-bit server through XGetPixel", "1024x768x16", false, 0, 0, 1024, 768, 1024, 768},
};

TEST_F(Frames, ShowTheDrawnPattern)
{
	unsigned seed = 1;
	for (const Shot& s : shots) {
		SCOPED_TRACE(s.what);
		start(s.screen);
		if (s.monitor)
			set_monitor(d, "INNER", 1, s.mx, s.my, s.mw, s.mh);
		Pattern p = draw(d, seed++);
		launch();
		con->send("{\"action\":\"capture-start\"}\n");
		check_frame(p, s.mx, s.my, s.mw, s.mh, s.ow, s.oh);
		TearDown();
	}
}

TEST_F(Frames, FullChannelsOfA16BitServerComeOut255)
{
	start("1024x768x16");
	Pattern p = draw(d, 9);
	ASSERT_EQ(p.masks[0], 0xf800u);
	ASSERT_EQ(p.masks[1], 0x7e0u);
	launch();
	con->send("{\"action\":\"capture-start\"}\n");
	Header h;
	std::vector<uint8_t> px;
	ASSERT_TRUE(read_frame(*con, h, px));
	ASSERT_EQ(h.width, 1024u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(px[i], 255) << "white comes out full";
}

TEST_F(Frames, CreditsPaceTheFrames)
{
	start("640x480x24");
	draw(d, 5);
	launch();
	con->send("{\"action\":\"capture-credit\",\"requestId\":\"c0\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"c0\",\"ok\":true}");
	EXPECT_FALSE(frame_within(300)) << "a credit without capture gives no frame";

	con->send("{\"action\":\"capture-start\"}\n");
	ASSERT_TRUE(frame_within(5000));
	EXPECT_FALSE(frame_within(300)) << "one frame per credit";

	// Two credits before the next capture still give one frame.
	con->send("{\"action\":\"capture-credit\"}\n{\"action\":\"capture-credit\"}\n");
	ASSERT_TRUE(frame_within(5000));
	EXPECT_FALSE(frame_within(300));

	// Credits granted at once: frames still start at least 100 ms apart.
	auto last = std::chrono::steady_clock::now();
	for (int i = 0; i < 5; i++) {
		con->send("{\"action\":\"capture-credit\"}\n");
		ASSERT_TRUE(frame_within(5000));
		auto t = std::chrono::steady_clock::now();
		if (i > 0) {
			EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t - last).count(), 90);
		}
		last = t;
	}
}

TEST_F(Frames, VanishedMonitorKeepsTheCredit)
{
	start("1280x720x24");
	set_monitor(d, "GONE", 1, 0, 0, 640, 480);
	Pattern p = draw(d, 6);
	launch();
	con->send("{\"action\":\"capture-start\"}\n");
	check_frame(p, 0, 0, 640, 480, 640, 480);

	XRRDeleteMonitor(d, DefaultRootWindow(d), atom(d, "GONE"));
	XSync(d, False);
	con->send("{\"action\":\"capture-credit\"}\n");
	EXPECT_FALSE(frame_within(500)) << "no frame while the selected monitor is missing";

	set_monitor(d, "GONE", 1, 320, 240, 640, 480);
	check_frame(p, 320, 240, 640, 480, 640, 480);
}

TEST_F(Frames, ClosedVideoPipeStopsTheService)
{
	start("640x480x24");
	launch();
	con->close_video();
	con->send("{\"action\":\"capture-start\"}\n");
	EXPECT_EQ(con->wait(5000), 0);
}

// ---- requests through the real loop -------------------------------------------------

TEST_F(Frames, RequestsAreAnsweredInOrder)
{
	start("640x480x24");
	launch();
	con->send("{\"action\":\"alive\",\"requestId\":\"a1\"}\n{\"action\":\"enable\",\"requestId\":\"e\"}\n");
	con->send("{\"action\":\"alive\",\"requestId\":\"a2\"}\r\n{\"action\":\"mouse-move\",\"x\":0.5,\"y\":0.5,");
	con->send("\"requestId\":\"m\"}\n\n{\"action\":\"capture-credit\",\"requestId\":\"x y\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"a1\",\"ok\":false}");
	EXPECT_EQ(con->line(), "{\"requestId\":\"e\",\"ok\":true}");
	EXPECT_EQ(con->line(), "{\"requestId\":\"a2\",\"ok\":true}");
	EXPECT_EQ(con->line(), "{\"requestId\":\"m\",\"ok\":true}");
	EXPECT_EQ(con->line(), "{\"requestId\":\"x_y\",\"ok\":true}");
	con->close_input();
	EXPECT_EQ(con->wait(), 0);
	EXPECT_EQ(con->rest(), "");
	EXPECT_EQ(con->errors(), "");
}

TEST_F(Frames, LeaseExpiresWithoutRenewal)
{
	start("640x480x24");
	launch();
	con->send("{\"action\":\"enable\",\"requestId\":\"e\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"e\",\"ok\":true}");
	usleep(2000 * 1000);
	con->send("{\"action\":\"alive\",\"requestId\":\"a\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"a\",\"ok\":false}");
}

TEST_F(Frames, OverlongLineEndsTheService)
{
	start("640x480x24");
	launch();
	con->send(std::string(32767, 'x'));
	EXPECT_EQ(con->wait(5000), 0);
	EXPECT_EQ(con->rest(), "");
}

} // namespace
