// The real console's frames and requests against Xvfb: a random pattern is
// drawn on the screen and every frame must show it, sampled to the pixel.
#include <gtest/gtest.h>

#include "pixel_model.hpp"

#include "x11/fixture.hpp"
#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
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

class Frames : public OnServer {
protected:
	void start(const std::string& screen, const std::vector<std::string>& extra = {}, unsigned user = 0)
	{
		x = std::make_unique<Xvfb>(screen, extra, user);
		d = x->open();
	}
	// How many shared segments of console's exist: one while it reads frames
	// through MIT-SHM, none on XGetImage.
	size_t segments() { return segments_of(con->pid()).size(); }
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
	// console captures the primary monitor "GONE" (640x480 at the origin of a
	// 1280x720 screen showing p), which is then deleted, and a credit is
	// granted: a frame is owed that cannot be taken.
	void lose_the_monitor(const Pattern& p)
	{
		launch();
		con->send("{\"action\":\"capture-start\"}\n");
		check_frame(p, 0, 0, 640, 480, 640, 480);
		XRRDeleteMonitor(d, DefaultRootWindow(d), atom(d, "GONE"));
		XSync(d, False);
		con->send("{\"action\":\"capture-credit\"}\n");
	}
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

// Each screen on both ways of reading it: the shared segment and XGetImage
// must give the same bytes, the drawn pattern.  Through the shared segment
// the first frame is read in bands and the second makes the segment.
TEST_F(Frames, ShowTheDrawnPattern)
{
	unsigned seed = 1;
	for (const Shot& s : shots) {
		start(s.screen);
		if (s.monitor)
			set_monitor(d, "INNER", 1, s.mx, s.my, s.mw, s.mh);
		Pattern p = draw(d, seed++);
		for (bool xgetimage : {false, true}) {
			SCOPED_TRACE(testing::Message() << s.what << (xgetimage ? ", XGetImage" : ", MIT-SHM"));
			launch(xgetimage);
			con->send("{\"action\":\"capture-start\"}\n");
			check_frame(p, s.mx, s.my, s.mw, s.mh, s.ow, s.oh);
			EXPECT_EQ(segments(), 0u) << "the first frame holds on to no segment";
			con->send("{\"action\":\"capture-credit\"}\n");
			check_frame(p, s.mx, s.my, s.mw, s.mh, s.ow, s.oh);
			EXPECT_EQ(segments(), xgetimage ? 0u : 1u);
			con.reset();
		}
		TearDown();
	}
}

// A server without the extension, and one that refuses to attach console's
// segment (it runs as another user, who may not open it), both get frames
// through XGetImage, and no segment is left behind.
TEST_F(Frames, ServersWithoutSharedMemoryFallBack)
{
	struct Case {
		const char* what;
		std::vector<std::string> extra;
		unsigned user;
	};
	const Case cases[] = {
		{"no MIT-SHM", {"-extension", "MIT-SHM"}, 0},
		{"attach refused", {}, 1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		if (c.user && geteuid() != 0) {
			std::printf("skipped \"%s\": needs root to run the server as another user\n", c.what);
			continue;
		}
		start("1366x768x24", c.extra, c.user);
		Pattern p = draw(d, 11);
		launch();
		for (int i = 0; i < 2; i++) {
			con->send("{\"action\":\"capture-credit\"}\n{\"action\":\"capture-start\"}\n");
			check_frame(p, 0, 0, 1366, 768, 1366, 768);
		}
		EXPECT_EQ(segments(), 0u);
		con->close_input();
		EXPECT_EQ(con->wait(), 0);
		EXPECT_EQ(con->errors(), "");
		TearDown();
	}
}

// The segment is marked for removal once the server holds it, so it goes
// with the server's detach when console is killed in the middle of frames.
TEST_F(Frames, KilledConsoleLeavesNoSegment)
{
	start("1280x720x24");
	draw(d, 12);
	launch();
	con->send("{\"action\":\"capture-start\"}\n");
	ASSERT_TRUE(frame_within(5000));
	pid_t pid = con->pid();
	for (int i = 0; i < 3; i++) {
		con->send("{\"action\":\"capture-credit\"}\n");
		ASSERT_TRUE(frame_within(5000));
	}
	ASSERT_EQ(segments(), 1u);
	con->send("{\"action\":\"capture-credit\"}\n");
	usleep(100 * 1000); // into the next capture
	kill(pid, SIGKILL);
	EXPECT_EQ(con->wait(), 128 + SIGKILL);
	// The server lets go of it when it sees the connection close.
	auto t0 = std::chrono::steady_clock::now();
	while (!segments_of(pid).empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
		usleep(20 * 1000);
	EXPECT_EQ(segments_of(pid).size(), 0u);
}

// A monitor that changes size gets a segment of its new size, and the old
// one goes at once: the first frame at the new size is read in bands.
TEST_F(Frames, ResizedMonitorGetsANewSegment)
{
	start("1920x1080x24");
	set_monitor(d, "GROWS", 1, 0, 0, 640, 480);
	Pattern p = draw(d, 13);
	launch();
	con->send("{\"action\":\"capture-start\"}\n");
	check_frame(p, 0, 0, 640, 480, 640, 480);
	con->send("{\"action\":\"capture-credit\"}\n");
	check_frame(p, 0, 0, 640, 480, 640, 480);
	std::vector<int> before = segments_of(con->pid());
	ASSERT_EQ(before.size(), 1u);

	XRRDeleteMonitor(d, DefaultRootWindow(d), atom(d, "GROWS"));
	set_monitor(d, "GROWS", 1, 10, 20, 1024, 768);
	con->send("{\"action\":\"capture-credit\"}\n");
	check_frame(p, 10, 20, 1024, 768, 1024, 768);
	EXPECT_TRUE(segments_of(con->pid()).empty());
	con->send("{\"action\":\"capture-credit\"}\n");
	check_frame(p, 10, 20, 1024, 768, 1024, 768);
	std::vector<int> after = segments_of(con->pid());
	ASSERT_EQ(after.size(), 1u);
	EXPECT_NE(after[0], before[0]);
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
	// The header leaves right after the capture, ahead of the pixels, so its
	// arrival is the closest the host sees to the start of a frame; but the
	// capture itself takes longer some times than others, so one gap between
	// arrivals can be short.  Over four gaps only the first capture's time
	// can shorten the span.  (The exact 100 ms edge is pinned in the unit
	// tests, with a clock they set.)
	std::vector<std::chrono::steady_clock::time_point> headers;
	for (int i = 0; i < 5; i++) {
		con->send("{\"action\":\"capture-credit\"}\n");
		Header h;
		ASSERT_TRUE(con->video(&h, sizeof h, 5000));
		headers.push_back(std::chrono::steady_clock::now());
		std::vector<uint8_t> px(h.length);
		ASSERT_TRUE(con->video(px.data(), px.size(), 5000));
	}
	auto span = std::chrono::duration_cast<std::chrono::milliseconds>(headers.back() - headers.front());
	EXPECT_GE(span.count(), 350);
}

TEST_F(Frames, VanishedMonitorKeepsTheCredit)
{
	start("1280x720x24");
	set_monitor(d, "GONE", 1, 0, 0, 640, 480);
	Pattern p = draw(d, 6);
	ASSERT_NO_FATAL_FAILURE(lose_the_monitor(p));
	EXPECT_FALSE(frame_within(500)) << "no frame while the selected monitor is missing";

	set_monitor(d, "GONE", 1, 320, 240, 640, 480);
	check_frame(p, 320, 240, 640, 480, 640, 480);
}

// While a frame is owed console sleeps until it falls due, but never past
// the end of the lease.  With the selected monitor gone there is no frame,
// the credit is kept and a frame falls due every 100 ms: a key the host
// holds must still be let go within a few milliseconds of the 1800 ms, at
// any point of the frames' clock.
TEST_F(Frames, LeaseRunsOutOnTimeWhileAFrameIsOwed)
{
	start("1280x720x24");
	set_monitor(d, "GONE", 1, 0, 0, 640, 480);
	Pattern p = draw(d, 8);
	ASSERT_NO_FATAL_FAILURE(lose_the_monitor(p));
	ASSERT_FALSE(frame_within(300));
	for (int phase : {0, 37, 71}) {
		SCOPED_TRACE(phase);
		usleep((useconds_t)phase * 1000);
		con->send("{\"action\":\"enable\"}\n{\"action\":\"key\",\"code\":\"ShiftLeft\",\"down\":true,"
		          "\"requestId\":\"k\"}\n");
		ASSERT_EQ(con->line(), "{\"requestId\":\"k\",\"ok\":true}");
		auto t0 = std::chrono::steady_clock::now();
		// The server may take this query before console's press.
		for (int i = 0; i < 100 && held(d) != "k50"; i++)
			usleep(1000);
		ASSERT_EQ(held(d), "k50");
		long ms = 0;
		while (held(d) != "" && ms < 3000) {
			usleep(1000);
			ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
			         .count();
		}
		std::printf("phase %d ms: let go %ld ms after the key went down\n", phase, ms);
		EXPECT_GE(ms, 1700);
		EXPECT_LE(ms, 1850) << "the key was let go " << ms - 1800 << " ms after the lease ran out";
	}
}

TEST_F(Frames, ClosedVideoPipeStopsTheService)
{
	start("640x480x24");
	launch();
	con->close_video();
	con->send("{\"action\":\"capture-start\"}\n");
	EXPECT_EQ(con->wait(5000), 0);
}

// A host that made the video descriptor non-blocking and reads slowly, 64 KiB
// every 10 ms: every frame still comes whole and in step, byte for byte.
TEST_F(Frames, NonBlockingVideoToASlowReader)
{
	start("1920x1080x24");
	Pattern p = draw(d, 14);
	Launch r;
	r.display = x->name();
	r.nonblocking = true;
	con = std::make_unique<Console>(r);
	ASSERT_NE(con->line(), "");
	con->send("{\"action\":\"capture-start\"}\n");
	std::vector<uint8_t> want = expected(p, 0, 0, 1920, 1080, 1920, 1080);
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		if (i)
			con->send("{\"action\":\"capture-credit\"}\n");
		std::vector<uint8_t> got(sizeof(Header) + want.size());
		for (size_t at = 0; at < got.size(); at += 65536) {
			usleep(10 * 1000);
			ASSERT_TRUE(con->video(got.data() + at, std::min<size_t>(65536, got.size() - at), 10000))
				<< "the frame stops after " << at << " bytes";
		}
		Header h;
		std::memcpy(&h, got.data(), sizeof h);
		EXPECT_EQ(h.length, want.size());
		EXPECT_EQ(h.width, 1920u);
		EXPECT_EQ(h.height, 1080u);
		EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + sizeof h)) << "pixels differ";
	}
	con->close_input();
	EXPECT_EQ(con->wait(), 0);
}

// ---- the pace: "interval" and "changed-only" on "capture-start" --------------------

// A capture-start whose members are refused is answered ok false and
// changes nothing: no capture, no credit (a credit alone then gives no
// frame either).  One that is taken starts capture: its frame comes.
TEST_F(Frames, CaptureStartMembersAreTakenOrRefusedWhole)
{
	struct Case {
		const char* members; // put into the request as they stand
		bool ok;
	};
	const Case cases[] = {
		{"", true},
		{R"("interval":16)", true},
		{R"("interval":16.5)", true},
		{R"("interval":16.67)", true},
		{R"("interval":33)", true},
		{R"("interval":3.3e1)", true},
		{R"("interval":1000)", true},
		{R"("interval":15.9)", false},
		{R"("interval":1000.1)", false},
		{R"("interval":0)", false},
		{R"("interval":-5)", false},
		{R"("interval":"33")", false},
		{R"("interval":null)", false},
		{R"("interval":true)", false},
		{R"("interval":NaN)", false},
		{R"("interval":Infinity)", false},
		{R"("interval":1e400)", false},
		{R"("interval":[33])", false},
		{R"("changed-only":true)", true},
		{R"("changed-only":false)", true},
		{R"("changed-only":false,"interval":500)", true},
		{R"("changed-only":1)", false},
		{R"("changed-only":0)", false},
		{R"("changed-only":"true")", false},
		{R"("changed-only":null)", false},
		{R"("changed-only":truest)", false},
		{R"("interval":33,"changed-only":1)", false},
		{R"("interval":15,"changed-only":true)", false},
	};
	start("640x480x24");
	draw(d, 15);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.members);
		launch();
		std::string comma = *c.members ? "," : "";
		con->send(std::string("{\"action\":\"capture-start\"") + comma + c.members + ",\"requestId\":\"s\"}\n");
		EXPECT_EQ(con->line(), std::string("{\"requestId\":\"s\",\"ok\":") + (c.ok ? "true" : "false") + "}");
		if (c.ok) {
			EXPECT_TRUE(frame_within(5000)) << "capture started";
		} else {
			con->send("{\"action\":\"capture-credit\"}\n");
			EXPECT_FALSE(frame_within(400)) << "capture did not start";
			con->send("{\"action\":\"capture-start\"}\n");
			EXPECT_TRUE(frame_within(5000)) << "a good capture-start after it is taken";
		}
		con.reset();
	}
}

// Frames a host gets over `seconds` when it grants the next credit as soon
// as it has read a frame, counted from the first that arrives.
int frames_in(Console& c, double seconds)
{
	Header h;
	std::vector<uint8_t> px;
	if (!read_frame(c, h, px, 5000))
		return 0;
	auto t0 = std::chrono::steady_clock::now();
	auto end = t0 + std::chrono::duration<double>(seconds);
	int n = 0;
	for (;;) {
		c.send("{\"action\":\"capture-credit\"}\n");
		long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
		if (left <= 0 || !read_frame(c, h, px, (int)left))
			return n;
		n++;
	}
}

// The most frames that the rule lets arrive in `seconds` after a first
// one: every later frame needs the credit granted once the one before it
// was read, and starts at least `interval` ms after the start of that one.
int most(double seconds, double interval)
{
	return (int)(seconds * 1000 / interval) + 1;
}

// A host that keeps a credit held gets frames at the pace it asked for.
// The floors are far below the pace (the machine may be busy) but well
// above the 10 a second of the default; the ceilings are the rule's.
TEST_F(Frames, FramesComeAtTheAskedPace)
{
	struct Case {
		const char* members;
		double interval; // ms, as asked
		double floor;    // frames a second at the least
	};
	const Case cases[] = {
		{"", 100, 5},
		{R"(,"interval":33)", 33, 18},
		{R"(,"interval":16.67)", 16.67, 25},
		{R"(,"interval":250)", 250, 2},
	};
	const double seconds = 3;
	start("640x480x24");
	draw(d, 16);
	launch();
	for (const Case& c : cases) {
		SCOPED_TRACE(c.interval);
		con->send(std::string("{\"action\":\"capture-start\"") + c.members + "}\n");
		int n = frames_in(*con, seconds);
		std::printf("interval %.2f ms: %.1f frames a second\n", c.interval, n / seconds);
		EXPECT_GE(n, (int)(c.floor * seconds));
		EXPECT_LE(n, most(seconds, c.interval));
	}
}

// A capture-start while capturing changes the pace for the frames after
// it, and one without "interval" goes back to 100 ms.  One that is refused
// grants no credit and leaves the pace as it was: at 1000 ms, after
// refused requests for 16 and 15.9, a held credit gets at most a frame a
// second.
TEST_F(Frames, CaptureStartChangesThePaceWhileCapturing)
{
	start("640x480x24");
	draw(d, 17);
	launch();
	const double seconds = 2;
	con->send("{\"action\":\"capture-start\"}\n");
	int slow = frames_in(*con, seconds);
	EXPECT_LE(slow, most(seconds, 100));
	con->send("{\"action\":\"capture-start\",\"interval\":33}\n");
	int fast = frames_in(*con, seconds);
	EXPECT_GE(fast, (int)(18 * seconds));
	con->send("{\"action\":\"capture-start\"}\n");
	int back = frames_in(*con, seconds);
	EXPECT_LE(back, most(seconds, 100));
	EXPECT_GE(back, (int)(5 * seconds));

	con->send("{\"action\":\"capture-start\",\"interval\":1000,\"requestId\":\"s\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"s\",\"ok\":true}");
	ASSERT_TRUE(frame_within(5000));
	con->send("{\"action\":\"capture-start\",\"interval\":16,\"changed-only\":1,\"requestId\":\"r\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"r\",\"ok\":false}");
	EXPECT_FALSE(frame_within(1500)) << "the refused request granted a credit";
	con->send("{\"action\":\"capture-start\",\"interval\":15.9,\"requestId\":\"r2\"}\n");
	EXPECT_EQ(con->line(), "{\"requestId\":\"r2\",\"ok\":false}");
	con->send("{\"action\":\"capture-credit\"}\n");
	EXPECT_LE(frames_in(*con, 3), most(3, 1000));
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
