// The real console against a private Xvfb: exit statuses, the ready event and
// the descriptors of a running service.
#include <gtest/gtest.h>

#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

const char* const whole_screen =
	"{\"event\":\"ready\",\"width\":1920,\"height\":1080,\"monitors\":[{\"id\":\"xorg-0\",\"number\":1,"
	"\"primary\":true,\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}]}\n";

class Startup : public testing::Test {
protected:
	static void SetUpTestSuite() { x = std::make_unique<Xvfb>("1920x1080x24"); }
	static void TearDownTestSuite() { x.reset(); }

	// A run against the suite's server that sees only the whole screen.
	static Launch plain(std::vector<std::string> args = {})
	{
		Launch r;
		r.display = x->name();
		r.libs = stub("randr14");
		r.args = std::move(args);
		return r;
	}

	static std::unique_ptr<Xvfb> x;
};

std::unique_ptr<Xvfb> Startup::x;

struct Exit {
	const char* what;
	Launch run;
	int status;
	bool ready; // the ready event is the output
};

TEST_F(Startup, ExitStatuses)
{
	auto with = [](Launch r, auto change) {
		change(r);
		return r;
	};
	auto env = [](const char* k, const char* v) {
		return [=](Launch& r) { r.env.push_back({k, v}); };
	};
	const Exit cases[] = {
		{"self-test, superuser, no display", with(Launch{}, [](Launch& r) {
			 r.args = {"--self-test"};
			 r.as_root = true;
		 }),
		 0, false},
		{"self-test as nobody", with(Launch{}, [](Launch& r) { r.args = {"--self-test"}; }), 0, false},
		{"superuser", with(plain(), [](Launch& r) { r.as_root = true; }), 2, false},
		{"superuser without any X library",
		 with(plain(), [](Launch& r) {
			 r.as_root = true;
			 r.libs = stub("broken");
		 }),
		 2, false},
		{"libXtst does not load", with(plain(), [](Launch& r) { r.libs = stub("broken"); }), 3, false},
		{"libXtst lacks an entry point", with(plain(), [](Launch& r) { r.libs = stub("partial"); }), 4, false},
		{"no display", with(plain(), [](Launch& r) { r.display.clear(); }), 5, false},
		{"display that does not exist", with(plain(), [](Launch& r) { r.display = ":999"; }), 5, false},
		{"unknown monitor", with(plain(), env("RIVO_MONITOR_ID", "xorg-1")), 7, false},
		{"probe with an unknown monitor", with(plain({"--probe"}), env("RIVO_MONITOR_ID", "xorg-1")), 7, false},
		{"probe ignores a bad video descriptor", with(plain({"--probe"}), env("RIVO_VIDEO_FD", "1")), 0, true},
		{"probe without a video descriptor", with(plain({"--probe"}), [](Launch& r) { r.video = -1; }), 0, true},
		{"self-test as a second argument runs the service", plain({"x", "--self-test"}), 0, true},
		{"probe as a prefix runs the service", plain({"--probe-all"}), 0, true},
		{"whole-screen key", with(plain(), env("RIVO_MONITOR_ID", "xorg-0")), 0, true},
	};
	for (const Exit& c : cases) {
		SCOPED_TRACE(c.what);
		Outcome o = run_to_end(c.run);
		EXPECT_EQ(o.status, c.status);
		EXPECT_EQ(o.out, c.ready ? whole_screen : "");
		EXPECT_EQ(o.err, "");
	}
}

struct VideoFd {
	const char* text; // RIVO_VIDEO_FD, null: unset
	int open;         // descriptor carrying the pipe, -1: none
	bool accepted;
};

bool descriptor_possible(int fd)
{
	rlimit r;
	return getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_max > (rlim_t)fd;
}

TEST_F(Startup, VideoDescriptor)
{
	const VideoFd cases[] = {
		{nullptr, 3, true},
		{"3", 3, true},
		{"7", 7, true},
		{"  7", 7, true},
		{"7abc", 7, true},
		{"+7", 7, true},
		{"65535", 65535, true},
		{"65535", -1, false},
		{"9", 7, false},
		{"2", 3, false},
		{"1", 3, false},
		{"0", 3, false},
		{"-1", 3, false},
		{"65536", 3, false},
		{"4294967299", 3, true},            // read as a long, keeping its low 32 bits: 3
		{"99999999999999999999", 3, false}, // clamped to the largest long: -1
		{"", 3, false},
		{"abc", 3, false},
		// Nothing on 3: the X connection would take that number, and frames
		// written there would go to the X server.
		{nullptr, -1, false},
		{"3", -1, false},
	};
	for (const VideoFd& c : cases) {
		if (c.open >= 0 && !descriptor_possible(c.open))
			continue; // this machine's descriptor limit is below it
		SCOPED_TRACE(std::string("RIVO_VIDEO_FD=") + (c.text ? c.text : "(unset)") + " open " +
		             std::to_string(c.open));
		Launch r = plain();
		r.video = c.open;
		if (c.text)
			r.env.push_back({"RIVO_VIDEO_FD", c.text});
		Outcome o = run_to_end(r);
		EXPECT_EQ(o.status, c.accepted ? 0 : 6);
		EXPECT_EQ(o.out, c.accepted ? whole_screen : "");
		EXPECT_EQ(o.err, "");
	}
}

TEST_F(Startup, VideoDescriptorOpenForReadingOnly)
{
	// fdopen "wb" refuses a descriptor that cannot be written.
	Launch r = plain();
	r.video = -1;
	r.env.push_back({"RIVO_VIDEO_FD", "0"});
	EXPECT_EQ(run_to_end(r).status, 6);
}

long fd_flags(pid_t pid, int fd)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	std::string word;
	while (in >> word)
		if (word == "flags:") {
			std::string octal;
			in >> octal;
			return std::stol(octal, nullptr, 8);
		}
	return -1;
}

TEST_F(Startup, DescriptorsAreCloseOnExec)
{
	Launch r = plain();
	r.video = 9;
	r.env.push_back({"RIVO_VIDEO_FD", "9"});
	Console c(r);
	ASSERT_EQ(c.line() + "\n", whole_screen);
	for (int fd : {0, 1, 2, 9}) {
		long flags = fd_flags(c.pid(), fd);
		ASSERT_GE(flags, 0) << "fd " << fd;
		EXPECT_TRUE(flags & O_CLOEXEC) << "fd " << fd;
	}
	c.close_input();
	EXPECT_EQ(c.wait(), 0);
}

TEST_F(Startup, StopsOnSignals)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		Console c(plain());
		ASSERT_EQ(c.line() + "\n", whole_screen);
		kill(c.pid(), sig);
		EXPECT_EQ(c.wait(), 0);
		EXPECT_EQ(c.rest(), "");
	}
}

// RandR monitors made by the test on a server of their own.
class Layout : public testing::Test {
protected:
	void SetUp() override
	{
		x = std::make_unique<Xvfb>("1920x1080x24");
		d = x->open();
	}
	void TearDown() override
	{
		XCloseDisplay(d);
		x.reset();
	}
	std::string probe(std::vector<std::pair<std::string, std::string>> env = {})
	{
		Launch r;
		r.display = x->name();
		r.args = {"--probe"};
		r.env = std::move(env);
		Outcome o = run_to_end(r);
		EXPECT_EQ(o.status, 0);
		return o.out;
	}
	std::unique_ptr<Xvfb> x;
	Display* d = nullptr;
};

std::string mon(unsigned long id, int n, bool primary, int x, int y, int w, int h)
{
	std::ostringstream s;
	s << "{\"id\":\"xorg-" << id << "\",\"number\":" << n << ",\"primary\":" << (primary ? "true" : "false")
	  << ",\"x\":" << x << ",\"y\":" << y << ",\"width\":" << w << ",\"height\":" << h << "}";
	return s.str();
}

std::string head(int w, int h)
{
	return "{\"event\":\"ready\",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(h) +
	       ",\"monitors\":[";
}

TEST_F(Layout, ServerMonitorIsListed)
{
	// Xvfb reports a monitor of its own, "screen", which is not primary.
	unsigned long screen = atom(d, "screen");
	EXPECT_EQ(probe(), head(1920, 1080) + mon(screen, 1, false, 0, 0, 1920, 1080) + "]}\n");
}

TEST_F(Layout, CreatedMonitors)
{
	set_monitor(d, "LEFT", 0, 0, 0, 1280, 1080);
	set_monitor(d, "RIGHT", 1, 1280, 0, 640, 480);
	set_monitor(d, "OFF", 0, 1800, 0, 640, 480); // reaches past the right edge: left out
	unsigned long left = atom(d, "LEFT"), right = atom(d, "RIGHT"), screen = atom(d, "screen");
	// The server lists the primary monitor first, then the others and its own.
	std::string list = mon(right, 1, true, 1280, 0, 640, 480) + "," + mon(left, 2, false, 0, 0, 1280, 1080) +
	                   "," + mon(screen, 3, false, 0, 0, 1920, 1080) + "]}\n";
	// The primary monitor is selected: its size heads the line.
	EXPECT_EQ(probe(), head(640, 480) + list);
	EXPECT_EQ(probe({{"RIVO_MONITOR_ID", "xorg-" + std::to_string(left)}}), head(1280, 1080) + list);
}

TEST_F(Layout, OldRandRFallsBackToTheWholeScreen)
{
	set_monitor(d, "LEFT", 1, 0, 0, 1280, 1080);
	Launch r;
	r.display = x->name();
	r.args = {"--probe"};
	r.libs = stub("randr14");
	Outcome o = run_to_end(r);
	EXPECT_EQ(o.status, 0);
	EXPECT_EQ(o.out, whole_screen);
}

} // namespace

