// Frames that read only what changed must still be the screen, exactly: after
// every kind of change each frame is compared, byte for byte, with the frame
// a full capture of the screen gives at that moment (the test's own
// XGetImage, sampled by the literal per-pixel formula).
#include <gtest/gtest.h>

#include "pixel_model.hpp"

#include "x11/fixture.hpp"
#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
	XPutImage(d, DefaultRootWindow(d), DefaultGC(d, s), im, 0, 0, x, y, (unsigned)w, (unsigned)h);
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
		pixels = base + ds.shm_segsz - (size_t)W * H * 4;
		return true;
	}
	void scribble(int y0, int y1, std::mt19937& rng)
	{
		for (size_t i = (size_t)y0 * W * 4; i < (size_t)y1 * W * 4; i++)
			pixels[i] = (uint8_t)rng();
	}
	~Framebuffer()
	{
		if (base)
			shmdt(base);
	}
};

class Damage : public OnServer {
protected:
	void start(const std::vector<std::string>& extra = {})
	{
		x = std::make_unique<Xvfb>(std::to_string(W) + "x" + std::to_string(H) + "x24", extra);
		d = x->open();
		paint(d, 0, 0, W, H, 99);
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
		std::vector<uint8_t> want = reference(d, ow, oh);
		ASSERT_EQ(px.size(), want.size());
		size_t at = 0;
		while (at < px.size() && px[at] == want[at])
			at++;
		EXPECT_EQ(at, px.size()) << "first difference at output row " << at / 4 / ow << ", column "
		                         << at / 4 % ow;
	}
	// Every step, a frame after each.
	void tour(int settle_ms = 0)
	{
		con->send("{\"action\":\"capture-start\"}\n");
		expect_screen();
		Win win;
		for (const Step& s : steps) {
			SCOPED_TRACE(s.what);
			s.change(d, win);
			if (settle_ms)
				std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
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
		expect_screen();
		ASSERT_TRUE(fb.map(x->pid())) << "Xvfb -shmem made no framebuffer segment";
	}
	void finish()
	{
		con->close_input();
		EXPECT_EQ(con->wait(5000), 0);
		EXPECT_EQ(con->errors(), "");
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

// A compositing manager paints windows from its own copies: while one owns
// the selection console reads the whole screen, and frames stay exact.
TEST_F(Damage, ExactWithACompositingManager)
{
	start();
	pid_t cm = fork();
	ASSERT_GE(cm, 0);
	if (cm == 0) {
		setenv("DISPLAY", x->name().c_str(), 1);
		int quiet = open("/dev/null", O_RDWR);
		dup2(quiet, 1);
		dup2(quiet, 2);
		execlp("xcompmgr", "xcompmgr", (char*)nullptr);
		_exit(127);
	}
	Atom sel = XInternAtom(d, "_NET_WM_CM_S0", False);
	for (int i = 0; i < 200 && XGetSelectionOwner(d, sel) == None; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_NE(XGetSelectionOwner(d, sel), (Window)None) << "xcompmgr did not start";
	launch();
	tour(150);
	finish();
	kill(cm, SIGTERM);
	waitpid(cm, nullptr, 0);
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
	std::mt19937 rng(6);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round ? "the manager closed its connection" : "the manager gave the selection up");
		Display* cm = x->open();
		Window w = XCreateSimpleWindow(cm, DefaultRootWindow(cm), 0, 0, 1, 1, 0, 0, 0);
		Atom sel = XInternAtom(cm, "_NET_WM_CM_S0", False);
		XSetSelectionOwner(cm, sel, w, CurrentTime);
		XSync(cm, False);
		ASSERT_EQ(XGetSelectionOwner(d, sel), w);
		for (int y : {101, 433, 777}) {
			fb.scribble(y + round, y + round + 1, rng);
			con->send("{\"action\":\"capture-credit\"}\n");
			expect_screen();
		}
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
