// Frames that read only what changed must still be the screen, exactly: after
// every kind of change each frame is compared, byte for byte, with the frame
// a full capture of the screen gives at that moment (the test's own
// XGetImage, sampled by the literal per-pixel formula).
#include <gtest/gtest.h>

#include "pixel_model.hpp"

#include "x11/fixture.hpp"
#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Header {
	uint32_t length, width, height;
};

// The frame of the whole screen as it is now, scaled to ow x oh.  The
// per-channel formula is the literal one, worked out once for every level.
std::vector<uint8_t> reference(Display* d, uint32_t ow, uint32_t oh)
{
	XWindowAttributes a; // the size now, also after a change of mode
	XGetWindowAttributes(d, DefaultRootWindow(d), &a);
	int w = a.width, h = a.height;
	XImage* im = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
	std::vector<uint8_t> out;
	if (!im)
		return out;
	unsigned long masks[3] = {im->red_mask, im->green_mask, im->blue_mask};
	std::vector<uint8_t> levels[3];
	int shifts[3];
	for (int c = 0; c < 3; c++) {
		shifts[c] = __builtin_ctzl(masks[c]);
		unsigned long top = masks[c] >> shifts[c];
		for (unsigned long v = 0; v <= top; v++)
			levels[c].push_back((uint8_t)literal_component(v << shifts[c], masks[c]));
	}
	out.resize((size_t)ow * oh * 4);
	uint8_t* o = out.data();
	for (uint32_t y = 0; y < oh; y++)
		for (uint32_t x = 0; x < ow; x++, o += 4) {
			unsigned long v = XGetPixel(im, (int)((uint64_t)x * w / ow), (int)((uint64_t)y * h / oh));
			for (int c = 0; c < 3; c++)
				o[c] = levels[c][(v & masks[c]) >> shifts[c]];
			o[3] = 255;
		}
	XDestroyImage(im);
	return out;
}

// Random pixels into a rectangle of the root window.
void paint(Display* d, int x, int y, int w, int h, unsigned seed)
{
	int s = DefaultScreen(d);
	XImage* im = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr,
	                          (unsigned)w, (unsigned)h, 32, 0);
	im->data = (char*)calloc((size_t)im->bytes_per_line, (size_t)h);
	std::mt19937 rng(seed);
	for (int j = 0; j < h; j++) {
		auto row = reinterpret_cast<uint32_t*>(im->data + (size_t)j * im->bytes_per_line);
		for (int i = 0; i < w; i++)
			row[i] = rng() & 0xffffff; // 24-bit depth, 32 bits a pixel in the client's order
	}
	// The X library cuts a large image into several requests; with the
	// server grabbed console sees them as one change, not a frame between
	// two of them.
	XGrabServer(d);
	XPutImage(d, DefaultRootWindow(d), DefaultGC(d, s), im, 0, 0, x, y, (unsigned)w, (unsigned)h);
	XUngrabServer(d);
	XDestroyImage(im);
	XSync(d, False);
}

// A window with a plain background, mapped, moved and unmapped by the steps.
struct Win {
	Display* d = nullptr;
	Window w = 0;
};

// One change to the screen, on a 2400x800 screen (frames 1920x640: not
// every row or column is sampled).
struct Step {
	const char* what;
	std::function<void(Display*, Win&)> change;
};

const int W = 2400, H = 800;
const uint32_t OW = 1920, OH = 640;

const Step steps[] = {
	{"nothing changed", [](Display*, Win&) {}},
	{"one pixel", [](Display* d, Win&) { paint(d, 1001, 703, 1, 1, 1); }},
	{"one pixel on a row that is sampled", [](Display* d, Win&) { paint(d, 1000, 4, 1, 1, 2); }},
	{"a text-sized rectangle", [](Display* d, Win&) { paint(d, 640, 400, 9, 18, 3); }},
	{"a row across the whole width", [](Display* d, Win&) { paint(d, 0, 720, W, 1, 4); }},
	{"a large area", [](Display* d, Win&) { paint(d, 300, 200, 1500, 500, 5); }},
	{"the whole screen", [](Display* d, Win&) { paint(d, 0, 0, W, H, 6); }},
	{"a window mapped",
	 [](Display* d, Win& win) {
		 win.d = d;
		 win.w = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 150, 700, 400, 3, 0x00ff00, 0x3050a0);
		 XSetWindowAttributes a;
		 a.override_redirect = True;
		 XChangeWindowAttributes(d, win.w, CWOverrideRedirect, &a);
		 XMapRaised(d, win.w);
		 XSync(d, False);
	 }},
	{"the window moved",
	 [](Display* d, Win& win) {
		 XMoveWindow(d, win.w, 1600, 250);
		 XSync(d, False);
	 }},
	{"the window resized",
	 [](Display* d, Win& win) {
		 XMoveResizeWindow(d, win.w, 900, 100, 1100, 600);
		 XSync(d, False);
	 }},
	{"the window redrawn",
	 [](Display* d, Win& win) {
		 GC gc = XCreateGC(d, win.w, 0, nullptr);
		 XSetForeground(d, gc, 0xc08030);
		 XFillRectangle(d, win.w, gc, 40, 30, 500, 300);
		 XFreeGC(d, gc);
		 XSync(d, False);
	 }},
	{"the window unmapped",
	 [](Display* d, Win& win) {
		 XUnmapWindow(d, win.w);
		 XSync(d, False);
	 }},
	{"the four corner pixels",
	 [](Display* d, Win&) {
		 paint(d, 0, 0, 1, 1, 7);
		 paint(d, W - 1, 0, 1, 1, 8);
		 paint(d, 0, H - 1, 1, 1, 9);
		 paint(d, W - 1, H - 1, 1, 1, 10);
	 }},
	{"the bottom rows", [](Display* d, Win&) { paint(d, 0, H - 200, W, 200, 11); }},
	{"nothing changed again", [](Display*, Win&) {}},
};

// The step that `what` names.
const Step& step(const char* what)
{
	for (const Step& s : steps)
		if (!std::strcmp(s.what, what))
			return s;
	throw std::logic_error(what);
}

// Whether console has the damage library mapped: it loads it only to use it.
bool damage_loaded(pid_t pid)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
	return all.find("libXdamage.so.1") != std::string::npos;
}

// Xvfb started with -shmem keeps its framebuffer in a shared segment, with
// the pixels at its end: the test can change them behind the server's back,
// as some drivers and compositors do, and nothing is reported as damage.
struct Framebuffer {
	uint8_t* base = nullptr;
	uint8_t* pixels = nullptr;
	int w = W, h = H;

	bool map(pid_t xvfb)
	{
		std::vector<int> ids = segments_of(xvfb);
		shmid_ds ds;
		if (ids.size() != 1 || shmctl(ids[0], IPC_STAT, &ds) != 0)
			return false;
		void* p = shmat(ids[0], nullptr, 0);
		if (p == (void*)-1)
			return false;
		base = (uint8_t*)p;
		pixels = base + ds.shm_segsz - (size_t)w * h * 4;
		return true;
	}
	void scribble(int y0, int y1, std::mt19937& rng)
	{
		for (size_t i = (size_t)y0 * w * 4; i < (size_t)y1 * w * 4; i++)
			pixels[i] = (uint8_t)rng();
	}
	~Framebuffer()
	{
		if (base)
			shmdt(base);
	}
};

// A compositing manager on the test's server, in a process group of its
// own (xfwm4 comes with a message bus and a settings daemon of its own),
// stopped with the group.  picom is kept from its configuration files.
struct Manager {
	const char* what;
	std::vector<const char*> argv;
};

const Manager managers[] = {
	{"xcompmgr", {"xcompmgr"}},
	{"xcompmgr -a", {"xcompmgr", "-a"}},
	{"xcompmgr -c", {"xcompmgr", "-c"}},
	{"xcompmgr -c, fading", {"xcompmgr", "-c", "-f"}},
	{"picom, xrender", {"picom", "--config", "/dev/null", "--backend", "xrender"}},
	{"picom, xrender, fading", {"picom", "--config", "/dev/null", "--backend", "xrender", "--fading"}},
	{"picom, glx on a software renderer", {"picom", "--config", "/dev/null", "--backend", "glx", "--fading"}},
	{"xfwm4", {"dbus-run-session", "--", "xfwm4", "--compositor=on", "--vblank=off"}},
};

class Running {
public:
	Running(const std::string& display, const std::vector<const char*>& argv)
	{
		pid_ = fork();
		if (pid_ != 0)
			return;
		setpgid(0, 0);
		setenv("DISPLAY", display.c_str(), 1);
		setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
		int quiet = open("/dev/null", O_RDWR);
		dup2(quiet, 0);
		dup2(quiet, 1);
		dup2(quiet, 2);
		std::vector<char*> args;
		for (const char* a : argv)
			args.push_back(const_cast<char*>(a));
		args.push_back(nullptr);
		execvp(args[0], args.data());
		_exit(127);
	}
	~Running()
	{
		if (pid_ <= 0)
			return;
		kill(-pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
	Running(const Running&) = delete;
	Running& operator=(const Running&) = delete;

private:
	pid_t pid_;
};

// Waits until the screen stops changing: a manager paints what a change
// shows after it, and a fade takes a while.
void settle(Display* d)
{
	std::vector<char> last;
	for (int i = 0; i < 80; i++) {
		XImage* im = XGetImage(d, DefaultRootWindow(d), 0, 0, W, H, AllPlanes, ZPixmap);
		std::vector<char> now(im->data, im->data + (size_t)im->bytes_per_line * H);
		XDestroyImage(im);
		if (now == last)
			return;
		last.swap(now);
		std::this_thread::sleep_for(std::chrono::milliseconds(60));
	}
	ADD_FAILURE() << "the screen never stopped changing";
}

class Damage : public OnServer {
protected:
	void start(const std::vector<std::string>& extra = {}, int w = W, int h = H)
	{
		x = std::make_unique<Xvfb>(std::to_string(w) + "x" + std::to_string(h) + "x24", extra);
		d = x->open();
		paint(d, 0, 0, w, h, 99);
	}
	// The next frame, its pixels.
	std::vector<uint8_t> next_frame(uint32_t ow = OW, uint32_t oh = OH)
	{
		Header h;
		std::vector<uint8_t> px;
		EXPECT_TRUE(con->video(&h, sizeof h, 10000)) << "no frame";
		EXPECT_EQ(h.length, ow * oh * 4);
		if (h.length != ow * oh * 4)
			return px;
		px.resize(h.length);
		EXPECT_TRUE(con->video(px.data(), px.size(), 10000)) << "the frame stops short";
		return px;
	}
	// The next frame must be the screen as it is now.
	void expect_screen(uint32_t ow = OW, uint32_t oh = OH)
	{
		Header h;
		ASSERT_TRUE(con->video(&h, sizeof h, 10000)) << "no frame";
		ASSERT_EQ(h.width, ow);
		ASSERT_EQ(h.height, oh);
		ASSERT_EQ(h.length, ow * oh * 4);
		std::vector<uint8_t> px(h.length);
		ASSERT_TRUE(con->video(px.data(), px.size(), 10000)) << "the frame stops short";
		same(px, reference(d, ow, oh), ow);
	}
	static void same(const std::vector<uint8_t>& px, const std::vector<uint8_t>& want, uint32_t ow)
	{
		ASSERT_EQ(px.size(), want.size());
		size_t at = 0;
		while (at < px.size() && px[at] == want[at])
			at++;
		EXPECT_EQ(at, px.size()) << "first difference at output row " << at / 4 / ow << ", column "
		                         << at / 4 % ow;
	}
	// Under a compositing manager the screen also changes by itself (its
	// first paint, a fade): a frame asked for now must be the screen if the
	// screen was the same just before the credit and just after the frame
	// arrived; while it was not, another is asked for.
	void expect_still_screen()
	{
		for (int tries = 0; tries < 10; tries++) {
			std::vector<uint8_t> before = reference(d, OW, OH);
			con->send("{\"action\":\"capture-credit\"}\n");
			std::vector<uint8_t> px = next_frame();
			std::vector<uint8_t> after = reference(d, OW, OH);
			if (before != after)
				continue;
			same(px, after, OW);
			return;
		}
		ADD_FAILURE() << "the screen never held still";
	}
	// Every step, a frame after each.  Under a compositing manager
	// (managed) a frame is taken at once, while the manager may still be
	// painting what the change shows, and once the screen has settled
	// another, which must be the screen: what the manager painted after the
	// first must have been reported.
	void tour(bool managed = false)
	{
		con->send("{\"action\":\"capture-start\"}\n");
		if (managed) {
			next_frame();
			expect_still_screen();
		} else {
			expect_screen();
		}
		Win win;
		for (const Step& s : steps) {
			SCOPED_TRACE(s.what);
			s.change(d, win);
			if (managed) {
				con->send("{\"action\":\"capture-credit\"}\n");
				next_frame();
				settle(d);
				expect_still_screen();
				continue;
			}
			con->send("{\"action\":\"capture-credit\"}\n");
			expect_screen();
		}
		if (win.w)
			XDestroyWindow(d, win.w);
	}
	// A -shmem server whose framebuffer the test maps, and console capturing
	// it, its first frame checked.
	void capture_behind(Framebuffer& fb)
	{
		start({"-shmem"});
		launch();
		con->send("{\"action\":\"capture-start\"}\n");
		expect_screen(); // read in bands
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen(); // the segment made
		ASSERT_TRUE(fb.map(x->pid())) << "Xvfb -shmem made no framebuffer segment";
	}
	void finish()
	{
		con->close_input();
		EXPECT_EQ(con->wait(5000), 0);
		EXPECT_EQ(con->errors(), "");
	}
	// Changed frames only, at 33 ms: capture starts, and its first frame
	// must be the screen.
	void start_changed_only()
	{
		con->send(changed_only);
		expect_screen();
	}
	static constexpr const char* changed_only = "{\"action\":\"capture-start\",\"changed-only\":true,\"interval\":33}\n";
	// Whether a frame arrives within ms with a credit held (it is read whole).
	bool frame_within(int ms)
	{
		Header h;
		if (!con->video(&h, sizeof h, ms))
			return false;
		std::vector<uint8_t> px(h.length);
		EXPECT_TRUE(con->video(px.data(), px.size(), 10000)) << "the frame stops short";
		return true;
	}
	// A credit granted, and no frame for a second: some 30 captures at the pace.
	void expect_quiet()
	{
		con->send("{\"action\":\"capture-credit\"}\n");
		EXPECT_FALSE(frame_within(1000)) << "a frame of an unchanged screen";
	}
	// Under a compositing manager the screen may go on changing after a
	// change: frames are taken as they come until none has come for a
	// second, and the last must be the screen; then the screen is still.
	void expect_settled(uint32_t ow = OW, uint32_t oh = OH)
	{
		std::vector<uint8_t> px;
		int frames = 0;
		for (; frames < 100; frames++) {
			con->send("{\"action\":\"capture-credit\"}\n");
			Header h;
			if (!con->video(&h, sizeof h, frames ? 1000 : 10000))
				break;
			px.resize(h.length);
			ASSERT_TRUE(con->video(px.data(), px.size(), 10000));
		}
		ASSERT_GE(frames, 1) << "no frame after the change";
		ASSERT_LT(frames, 100) << "the frames never stopped";
		same(px, reference(d, ow, oh), ow);
	}
};

// With damage, and on the shared segment without it.
TEST_F(Damage, EveryFrameIsTheScreenAfterEachChange)
{
	struct Way {
		const char* capture;
		bool damage;
	};
	for (Way w : {Way{nullptr, true}, Way{"full", false}}) {
		SCOPED_TRACE(w.capture ? w.capture : "damage");
		start();
		launch(w.capture);
		tour();
		EXPECT_EQ(damage_loaded(con->pid()), w.damage);
		finish();
		TearDown();
	}
}

// A compositing manager paints windows from its own copies.  Under each of
// these the server reports the manager's painting as damage to the root
// window, and console reads only what damage reports: every frame is the
// screen, and on a screen that does not change console does not read every
// frame whole (picom's glx back end on a software renderer repaints all of
// the screen whenever it paints, which then is what damage reports).
TEST_F(Damage, ExactUnderCompositingManagers)
{
	for (const Manager& m : managers) {
		SCOPED_TRACE(m.what);
		start();
		{
			Running cm(x->name(), m.argv);
			Atom sel = XInternAtom(d, "_NET_WM_CM_S0", False);
			for (int i = 0; i < 500 && XGetSelectionOwner(d, sel) == None; i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			ASSERT_NE(XGetSelectionOwner(d, sel), (Window)None) << m.what << " did not start";
			settle(d);
			Recorder rec(x->name(), true);
			launch();
			tour(true);
			settle(d);
			long before = rec.shm_rows();
			for (int k = 0; k < 3; k++) {
				con->send("{\"action\":\"capture-credit\"}\n");
				expect_screen();
			}
			EXPECT_LT(rec.shm_rows() - before, 3 * H) << "rows read in three frames of an unchanging screen";
			finish();
			con.reset();
		}
		TearDown();
	}
}

// The self-check must see changes that nobody reports, and every frame from
// then on must be the screen.
TEST_F(Damage, ChangesThatAreNotReportedAreStillSeen)
{
	Framebuffer fb;
	ASSERT_NO_FATAL_FAILURE(capture_behind(fb));
	std::mt19937 rng(5);
	struct Change {
		const char* what;
		int y0, y1;
	};
	for (Change c : {Change{"the whole screen", 0, H}, Change{"a band", 500, 520}, Change{"one row", 700, 701}}) {
		SCOPED_TRACE(c.what);
		fb.scribble(c.y0, c.y1, rng);
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen();
	}
	finish();
}

// A change that nobody reports, one row of the screen, is in the frames
// within 20 frames wherever it lies, on screens up to 2160 rows high: the
// frames before it show the screen as it was, and every frame from the
// first that shows it on is the screen.  Each case has a console of its
// own, since the first change found turns damage off for good.
TEST_F(Damage, AChangeThatIsNotReportedShowsWithin20Frames)
{
	struct Screen {
		int w, h;
		uint32_t ow, oh;
		std::vector<int> rows; // sampled by the frames, worked out by hand
	};
	// 2400x800 to 1920x640 samples row 5k/4 of every output row k; 1280x2160
	// to 1137x1920 row 9k/8.
	for (const Screen& sc : {Screen{W, H, OW, OH, {0, 400, 798}}, Screen{1280, 2160, 1137, 1920, {0, 1080, 2158}}}) {
		SCOPED_TRACE(std::to_string(sc.w) + "x" + std::to_string(sc.h));
		start({"-shmem"}, sc.w, sc.h);
		Framebuffer fb;
		fb.w = sc.w;
		fb.h = sc.h;
		ASSERT_TRUE(fb.map(x->pid())) << "Xvfb -shmem made no framebuffer segment";
		std::mt19937 rng(7);
		for (int row : sc.rows) {
			SCOPED_TRACE("row " + std::to_string(row));
			launch();
			con->send("{\"action\":\"capture-start\"}\n");
			std::vector<uint8_t> before = next_frame(sc.ow, sc.oh);
			ASSERT_EQ(before, reference(d, sc.ow, sc.oh));
			fb.scribble(row, row + 1, rng);
			std::vector<uint8_t> after = reference(d, sc.ow, sc.oh);
			ASSERT_NE(after, before) << "the row is not sampled";
			int shown = 0;
			for (int k = 1; k <= 20 + 2; k++) {
				con->send("{\"action\":\"capture-credit\"}\n");
				std::vector<uint8_t> px = next_frame(sc.ow, sc.oh);
				if (!shown && px == after)
					shown = k;
				EXPECT_TRUE(shown ? px == after : px == before) << "frame " << k;
			}
			EXPECT_GE(shown, 1);
			EXPECT_LE(shown, 20) << "frames until the change showed";
			finish();
			con.reset();
		}
		TearDown();
	}
}

// A compositing manager may start, stop and start again while console runs.
// From the moment its selection has an owner every frame is read whole, so
// a change that nobody reports is in the very next frame (damage alone would
// miss it until the self-check came by).  A client that only takes the
// selection stands in for the manager; it leaves once by giving the
// selection up and once by closing its connection.
TEST_F(Damage, AManagerStartedLaterIsHeededAtOnce)
{
	Framebuffer fb;
	ASSERT_NO_FATAL_FAILURE(capture_behind(fb));
	Recorder rec(x->name(), true);
	std::mt19937 rng(6);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round ? "the manager closed its connection" : "the manager gave the selection up");
		Display* cm = x->open();
		Window w = XCreateSimpleWindow(cm, DefaultRootWindow(cm), 0, 0, 1, 1, 0, 0, 0);
		Atom sel = XInternAtom(cm, "_NET_WM_CM_S0", False);
		XSetSelectionOwner(cm, sel, w, CurrentTime);
		XSync(cm, False);
		ASSERT_EQ(XGetSelectionOwner(d, sel), w);
		long before = rec.shm_rows();
		for (int y : {101, 433, 777}) {
			fb.scribble(y + round, y + round + 1, rng);
			con->send("{\"action\":\"capture-credit\"}\n");
			expect_screen();
		}
		// A manager not known to have its painting reported: whole frames.
		EXPECT_GE(rec.shm_rows() - before, 3 * H) << "rows read in three frames";
		if (round == 0) {
			XSetSelectionOwner(cm, sel, None, CurrentTime);
			XSync(cm, False);
		}
		XCloseDisplay(cm);
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen();
	}
	finish();
}

// A host that grants the next credit as soon as a frame's header arrives and
// then reads its pixels slowly, while the screen changes between frames:
// console captures the next frame while the pipe still holds the end of
// this one, and every frame must still show the screen at its own capture.
TEST_F(Damage, SlowHostSeesEachFrameAsCaptured)
{
	start();
	launch();
	std::vector<std::function<void()>> changes = {
		[&] { paint(d, 0, H - 300, W, 300, 21); },
		[&] {},
		[&] { paint(d, 0, 0, W, H, 22); },
		[&] { paint(d, 100, H - 40, 30, 20, 23); },
		[&] {},
		[&] { paint(d, 0, H - 100, W, 100, 24); },
		[&] { paint(d, 0, 0, W, H, 25); },
	};
	std::vector<uint8_t> want = reference(d, OW, OH);
	con->send("{\"action\":\"capture-start\"}\n");
	for (size_t k = 0; k <= changes.size(); k++) {
		SCOPED_TRACE(k);
		Header h;
		ASSERT_TRUE(con->video(&h, sizeof h, 10000));
		ASSERT_EQ(h.length, OW * OH * 4);
		std::vector<uint8_t> next;
		if (k < changes.size()) {
			changes[k]();
			next = reference(d, OW, OH);
			con->send("{\"action\":\"capture-credit\"}\n");
		}
		std::vector<uint8_t> px(h.length);
		for (size_t at = 0; at < px.size(); at += 65536) {
			std::this_thread::sleep_for(std::chrono::milliseconds(3));
			ASSERT_TRUE(con->video(px.data() + at, std::min<size_t>(65536, px.size() - at), 10000));
		}
		size_t at = 0;
		while (at < px.size() && px[at] == want[at])
			at++;
		EXPECT_EQ(at, px.size()) << "first difference at output row " << at / 4 / OW;
		want = next;
	}
	finish();
}

// ---- changed frames only ------------------------------------------------------------

// With "changed-only", a still screen gives no frame though a credit is
// held, and a change gives one that is the screen, on every way of reading
// it: damage, the shared segment read whole, and XGetImage.  A change that
// no frame pixel samples (2400x800 to 1920x640: row y of a frame samples
// screen row 5y/4 rounded down, so row 4 never, row 703 from y = 563;
// column 1000 from x = 800, 1001 from 801) is none.  A capture-start always
// gives a frame.  With damage an unchanging screen costs console the
// self-check's band a capture, some 30 bands a second (H / 20 rows each),
// where reading it whole costs 30 screens.
TEST_F(Damage, ChangedOnlySendsFramesOnlyAfterAChange)
{
	struct Way {
		const char* capture;
		bool damage;
	};
	for (Way w : {Way{nullptr, true}, Way{"full", false}, Way{"xgetimage", false}}) {
		SCOPED_TRACE(w.capture ? w.capture : "damage");
		start();
		launch(w.capture);
		start_changed_only();
		expect_quiet(); // the segment is made in it, read whole
		long rows;
		{
			Recorder rec(x->name(), true);
			long before = rec.shm_rows();
			expect_quiet();
			rows = rec.shm_rows() - before;
		}
		if (w.damage) {
			EXPECT_LT(rows, 2 * H) << "rows read in a second of an unchanging screen";
		} else if (!std::strcmp(w.capture, "full")) {
			EXPECT_GE(rows, 3 * H) << "rows read in a second of an unchanging screen";
		}
		struct Change {
			const char* what;
			std::function<void(Display*, Win&)> change;
			bool shown;
		};
		const Change changes[] = {
			{"a pixel on a row no frame samples", [](Display* dd, Win&) { paint(dd, 1000, 4, 1, 1, 71); }, false},
			{"a pixel that a frame samples", [](Display* dd, Win&) { paint(dd, 1001, 703, 1, 1, 72); }, true},
			{"a text-sized rectangle", [](Display* dd, Win&) { paint(dd, 640, 400, 9, 18, 73); }, true},
			{"a window mapped", step("a window mapped").change, true},
			{"the window moved", step("the window moved").change, true},
			{"the window unmapped", step("the window unmapped").change, true},
			{"the whole screen", [](Display* dd, Win&) { paint(dd, 0, 0, W, H, 74); }, true},
		};
		Win win;
		for (const Change& c : changes) {
			SCOPED_TRACE(c.what);
			c.change(d, win);
			if (c.shown)
				expect_screen();
			expect_quiet();
		}
		if (win.w)
			XDestroyWindow(d, win.w);
		start_changed_only();
		expect_quiet();
		finish();
		TearDown();
	}
}

// The pointer is a change while frames show it: moved or given another
// shape.  Without it in the frames, moving it gives no frame.
TEST_F(Damage, ChangedOnlyFollowsThePointerShown)
{
	start();
	XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 500, 300);
	XSync(d, False);
	launch();
	start_changed_only();
	expect_quiet();
	XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 900, 500);
	XSync(d, False);
	EXPECT_FALSE(frame_within(1000)) << "the pointer is not in the frames";

	con->send("{\"action\":\"capture-start\",\"changed-only\":true,\"interval\":33,\"cursor\":true}\n");
	EXPECT_TRUE(frame_within(10000)) << "capture-start's frame";
	expect_quiet();
	struct Change {
		const char* what;
		std::function<void()> change;
	};
	// Not the watch: a cursor theme may animate it, a new shape every few
	// frames.
	Cursor cross = XCreateFontCursor(d, 34); // XC_crosshair
	Cursor hand = XCreateFontCursor(d, 60);  // XC_hand2
	const Change changes[] = {
		{"moved", [&] { XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1200, 400); }},
		{"another shape", [&] { XDefineCursor(d, DefaultRootWindow(d), cross); }},
		{"moved a little", [&] { XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1205, 402); }},
		{"another shape again", [&] { XDefineCursor(d, DefaultRootWindow(d), hand); }},
	};
	for (const Change& c : changes) {
		SCOPED_TRACE(c.what);
		c.change();
		XSync(d, False);
		con->send("{\"action\":\"capture-credit\"}\n");
		EXPECT_TRUE(frame_within(10000)) << "no frame after the pointer changed";
		expect_quiet();
	}
	finish();
}

// A monitor that changes size gives a frame of its new size, though what it
// shows of the screen has not changed.
TEST_F(Damage, ChangedOnlyShowsAMonitorOfANewSize)
{
	start();
	set_monitor(d, "PART", 1, 0, 0, 1200, 800);
	launch();
	con->send(changed_only);
	next_frame(1200, 800);
	expect_quiet();
	struct Size {
		int w;
		uint32_t ow;
	};
	for (Size z : {Size{1600, 1600}, Size{1200, 1200}, Size{2400, 1920}}) {
		SCOPED_TRACE(z.w);
		XRRDeleteMonitor(d, DefaultRootWindow(d), atom(d, "PART"));
		set_monitor(d, "PART", 1, 0, 0, z.w, 800);
		next_frame(z.ow, z.ow == 1920 ? 640 : 800);
		expect_quiet();
	}
	finish();
}

// A compositing manager that starts or leaves is a change, though the
// screen may look the same.  A client that only takes the selection
// stands in for a manager that console does not trust to have its painting
// reported: under it frames are judged by their pixels, read whole.  Under
// xcompmgr, whose painting is reported, damage judges.
TEST_F(Damage, ChangedOnlyUnderCompositingManagers)
{
	start();
	launch();
	start_changed_only();
	expect_quiet();
	Display* cm = x->open();
	Window w = XCreateSimpleWindow(cm, DefaultRootWindow(cm), 0, 0, 1, 1, 0, 0, 0);
	Atom sel = XInternAtom(cm, "_NET_WM_CM_S0", False);
	XSetSelectionOwner(cm, sel, w, CurrentTime);
	XSync(cm, False);
	{
		SCOPED_TRACE("a manager came");
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen();
		expect_quiet();
		paint(d, 300, 200, 40, 40, 81);
		expect_screen();
		expect_quiet();
	}
	XCloseDisplay(cm);
	{
		SCOPED_TRACE("the manager left");
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen();
		expect_quiet();
	}
	for (const Manager& m : {managers[0], managers[2]}) {
		SCOPED_TRACE(m.what);
		Running run(x->name(), m.argv);
		for (int i = 0; i < 500 && XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) == None; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		settle(d);
		expect_settled();
		expect_quiet();
		Win win;
		step("a window mapped").change(d, win);
		settle(d);
		expect_settled();
		expect_quiet();
		XDestroyWindow(d, win.w);
		XSync(d, False);
		settle(d);
		expect_settled();
		expect_quiet();
	}
	finish();
}

// A change that nobody reports is found by the self-check, which runs at
// the pace whether or not frames go out: a frame comes, and it is the
// screen.  Damage is off from then on (this console only: the cases
// above each have their own), and the pixels judge: a still screen gives
// no frame.
TEST_F(Damage, ChangedOnlySeesAChangeThatIsNotReported)
{
	start({"-shmem"});
	Framebuffer fb;
	ASSERT_TRUE(fb.map(x->pid())) << "Xvfb -shmem made no framebuffer segment";
	launch();
	start_changed_only();
	expect_quiet();
	std::mt19937 rng(8);
	fb.scribble(703, 704, rng);
	con->send("{\"action\":\"capture-credit\"}\n");
	expect_screen();
	expect_quiet();
	paint(d, 0, 0, W, 100, 91);
	expect_screen();
	expect_quiet();
	finish();
}

// Xorg with the dummy driver: the screen changes mode between frames, and
// the frame after it is read whole at the new size.
TEST_F(Damage, ExactAcrossAChangeOfMode)
{
	try {
		x = std::make_unique<Xvfb>(Xvfb::Dummy{{"1920x1080", "1280x720"}});
	} catch (const Xvfb::NoServer& e) {
		GTEST_SKIP() << e.what();
	}
	d = x->open();
	paint(d, 0, 0, 1920, 1080, 51);
	launch();
	con->send("{\"action\":\"capture-start\"}\n");
	expect_screen(1920, 1080);
	struct Change {
		const char* what;
		const char* mode; // null: the same mode
		int x, y, w, h;   // then painted; w 0: nothing
		uint32_t ow, oh;
	};
	const Change changes[] = {
		{"a rectangle", nullptr, 10, 10, 100, 100, 1920, 1080},
		{"smaller mode", "1280x720", 0, 0, 0, 0, 1280, 720},
		{"painted at the smaller size", nullptr, 0, 0, 1280, 720, 1280, 720},
		{"nothing", nullptr, 0, 0, 0, 0, 1280, 720},
		{"back to the larger mode", "1920x1080", 0, 0, 0, 0, 1920, 1080},
		{"a row at the bottom", nullptr, 0, 1079, 1920, 1, 1920, 1080},
	};
	unsigned seed = 60;
	for (const Change& c : changes) {
		SCOPED_TRACE(c.what);
		if (c.mode) {
			ASSERT_EQ(xrandr(x->name(), {"-s", c.mode}), 0);
		}
		if (c.w)
			paint(d, c.x, c.y, c.w, c.h, seed++);
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen(c.ow, c.oh);
	}
	finish();
}

// Frames to a regular file and to a socket are copied out, whole and exact.
TEST_F(Damage, FilesAndSocketsGetCopies)
{
	start();
	{
		SCOPED_TRACE("socket");
		Launch r;
		r.display = x->name();
		r.video_socket = true;
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "");
		con->send("{\"action\":\"capture-start\"}\n");
		expect_screen();
		paint(d, 0, 600, W, 50, 31);
		con->send("{\"action\":\"capture-credit\"}\n");
		expect_screen();
		finish();
	}
	{
		SCOPED_TRACE("file");
		char path[] = "/tmp/rivo-video-XXXXXX";
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
		Launch r;
		r.display = x->name();
		r.video_file = path;
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "");
		std::vector<std::vector<uint8_t>> wants;
		con->send("{\"action\":\"capture-start\"}\n");
		auto size = [&] {
			struct stat st;
			return stat(path, &st) == 0 ? (size_t)st.st_size : 0;
		};
		const size_t frame = 12 + (size_t)OW * OH * 4;
		for (int k = 0; k < 4; k++) {
			wants.push_back(reference(d, OW, OH));
			for (int i = 0; i < 500 && size() < frame * (k + 1); i++)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			ASSERT_EQ(size(), frame * (k + 1));
			if (k == 3)
				break;
			paint(d, 0, 100 * k, W, 80, 40 + k);
			con->send("{\"action\":\"capture-credit\"}\n");
		}
		finish();
		std::ifstream in(path, std::ios::binary);
		std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		unlink(path);
		ASSERT_EQ(all.size(), frame * 4);
		for (size_t k = 0; k < 4; k++) {
			Header h;
			std::memcpy(&h, all.data() + k * frame, 12);
			EXPECT_EQ(h.length, OW * OH * 4);
			EXPECT_TRUE(std::equal(wants[k].begin(), wants[k].end(), all.begin() + (long)(k * frame + 12)))
				<< "frame " << k;
		}
	}
}

} // namespace
