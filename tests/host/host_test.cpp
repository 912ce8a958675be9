// build/host as a user runs it: against the real console on a private Xvfb,
// and `host drm` against rivo_drm_rgba called directly.  Every failure must
// come as one sentence on standard error with a non-zero status.
#include <gtest/gtest.h>

#include "scanout.h"
#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Result {
	int status;
	std::string out, err;
	bool ended = true; // its output and error closed within the minute
};

// One change to host's environment: "K=V" sets K, "K" alone removes it.
typedef std::vector<std::string> Env;

std::vector<std::string> environment(const Env& changes)
{
	std::vector<std::string> env;
	for (char** e = environ; *e; e++)
		if (std::strncmp(*e, "RIVO_", 5) && std::strncmp(*e, "DISPLAY=", 8) && std::strncmp(*e, "LD_LIBRARY_PATH=", 16))
			env.push_back(*e);
	for (const std::string& c : changes) {
		std::string key = c.substr(0, c.find('='));
		std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size() + 1, key + "=") == 0; });
		if (c.find('=') != std::string::npos)
			env.push_back(c);
	}
	return env;
}

std::vector<char*> pointers(std::vector<std::string>& v)
{
	std::vector<char*> p;
	for (std::string& s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// Runs build/host; input arrives in chunks, pause_ms apart, then ends.
Result host(std::vector<std::string> args, const Env& env = {}, std::vector<std::string> input = {}, int pause_ms = 0)
{
	args.insert(args.begin(), HOST_PATH);
	std::vector<std::string> envs = environment(env);
	auto argv = pointers(args);
	auto envp = pointers(envs);
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return {-1, "", "pipe failed"};
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		execve(HOST_PATH, argv.data(), envp.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	std::thread writer([fd = in[1], input, pause_ms] {
		for (size_t i = 0; i < input.size(); i++) {
			if (i)
				std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
			if (write(fd, input[i].data(), input[i].size()) < 0)
				break;
		}
		close(fd);
	});
	Result r = {-1, "", ""};
	pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while ((p[0].fd >= 0 || p[1].fd >= 0) && std::chrono::steady_clock::now() < until) {
		if (poll(p, 2, 1000) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (!p[i].revents)
				continue;
			char buf[4096];
			ssize_t n = read(p[i].fd, buf, sizeof buf);
			if (n <= 0) {
				close(p[i].fd);
				p[i].fd = -1;
			} else {
				(i ? r.err : r.out).append(buf, (size_t)n);
			}
		}
	}
	for (pollfd& q : p)
		if (q.fd >= 0) {
			kill(pid, SIGKILL);
			close(q.fd);
			r.ended = false;
		}
	int ws = 0;
	waitpid(pid, &ws, 0);
	writer.join();
	r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return r;
}

int lines(const std::string& s)
{
	return (int)std::count(s.begin(), s.end(), '\n');
}

// One sentence: a single line that starts with "host: ".
void one_sentence(const Result& r, const std::string& part)
{
	EXPECT_NE(r.status, 0);
	EXPECT_EQ(lines(r.err), 1) << r.err;
	EXPECT_EQ(r.err.rfind("host: ", 0), 0u) << r.err;
	EXPECT_NE(r.err.find(part), std::string::npos) << "wanted \"" << part << "\" in: " << r.err;
}

struct Picture {
	uint32_t w = 0, h = 0;
	std::vector<uint8_t> rgba;
};

Picture decode(const std::string& path)
{
	Picture p;
	png_image im;
	std::memset(&im, 0, sizeof im);
	im.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&im, path.c_str()))
		return p;
	im.format = PNG_FORMAT_RGBA;
	p.rgba.resize(PNG_IMAGE_SIZE(im));
	if (!png_image_finish_read(&im, nullptr, p.rgba.data(), 0, nullptr))
		return Picture{};
	p.w = im.width;
	p.h = im.height;
	return p;
}

struct Folder {
	std::string path;
	Folder()
	{
		char tmpl[] = "/tmp/rivo-host-test-XXXXXX";
		path = mkdtemp(tmpl) ? tmpl : "/tmp";
	}
	~Folder() { fs::remove_all(path); }
	std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
	std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

// ---- without a server ---------------------------------------------------------------

TEST(Host, EveryCommandExplainsItself)
{
	for (const char* cmd : {"layout", "snapshot", "record", "send", "view", "clipboard", "drm"}) {
		Result r = host({cmd, "--help"});
		EXPECT_EQ(r.status, 0) << cmd;
		EXPECT_EQ(r.out.rfind(std::string("usage: host ") + cmd, 0), 0u) << r.out;
		EXPECT_EQ(r.err, "") << cmd;
	}
	Result all = host({"--help"});
	EXPECT_EQ(all.status, 0);
	EXPECT_NE(all.out.find("host record DIR --frames N"), std::string::npos) << all.out;
}

struct Misuse {
	std::vector<std::string> args;
	const char* part;
};

TEST(Host, MisuseGetsOneSentenceAndStatus2)
{
	const Misuse cases[] = {
		{{"snap"}, "no command \"snap\""},
		{{"snapshot"}, "snapshot needs 1 operand"},
		{{"layout", "extra"}, "\"extra\" is one too many"},
		{{"layout", "--frames", "3"}, "layout does not take the option --frames"},
		{{"layout", "--cursor"}, "layout does not take the option --cursor"},
		{{"send", "--cursor"}, "send does not take the option --cursor"},
		{{"record", "/tmp"}, "record needs --frames N"},
		{{"record", "/tmp", "--frames", "0"}, "--frames takes a whole number"},
		{{"record", "/tmp", "--frames", "2x"}, "--frames takes a whole number"},
		{{"record", "/tmp", "--frames", "2", "--fps", "0"}, "--fps takes a number above 0"},
		{{"record", "/tmp", "--frames", "2", "--fps", "nan"}, "--fps takes a number above 0"},
		{{"record", "/tmp", "--frames"}, "the option --frames needs a value"},
		{{"view", "extra"}, "\"extra\" is one too many"},
		{{"view", "--frames", "3"}, "view does not take the option --frames"},
		// the person's certificate: both files, each readable
		{{"view", "--cert", "/nonexistent/cert.pem"}, "--cert and --key go together"},
		{{"view", "--key", "/nonexistent/key.pem"}, "--cert and --key go together"},
		{{"view", "--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
		 "cannot read the certificate /nonexistent/cert.pem"},
		{{"view", "--listen", "127.0.0.1"}, "--listen takes ADDR:PORT"},
		{{"view", "--listen", "127.0.0.1:65536"}, "--listen takes ADDR:PORT"},
		{{"view", "--listen", "localhost:8610"}, "--listen takes ADDR:PORT"},
		{{"view", "--listen", "::1:8610"}, "--listen takes ADDR:PORT"},
		{{"clipboard"}, "clipboard needs 1 operand"},
		{{"clipboard", "paste"}, "clipboard takes get, set or watch, not \"paste\""},
		{{"clipboard", "get", "extra"}, "clipboard get takes no operand, but \"extra\" is one too many"},
		{{"clipboard", "watch", "extra"}, "clipboard watch takes no operand, but \"extra\" is one too many"},
		{{"clipboard", "set", "a", "b"}, "clipboard takes at most 2 operands, but \"b\" is one too many"},
		{{"clipboard", "get", "--json"}, "clipboard does not take the option --json"},
		{{"drm", "in.raw", "out.png"}, "drm needs --format and --size"},
		{{"drm", "in.raw", "out.png", "--format", "RG16", "--size", "2x2"}, "--format takes XR24"},
		{{"drm", "in.raw", "out.png", "--format", "XR24", "--size", "2"}, "--size takes WxH"},
		{{"drm", "in.raw", "out.png", "--format", "XR24", "--size", "0x2"}, "--size takes WxH"},
		{{"drm", "in.raw", "out.png", "--format", "XR24", "--size", "2x2", "--stride", "-8"},
		 "--stride takes a whole number of bytes"},
		{{"drm", "in.raw", "out.png", "--format", "XR24", "--size", "2x2", "--at", "1,1"},
		 "a cursor needs both"},
		{{"drm", "in.raw", "out.png", "--format", "XR24", "--size", "2x2", "--cursor", "c.raw", "--cursor-size",
		  "2x2", "--at", "1;1"},
		 "--at takes X,Y"},
	};
	for (const Misuse& m : cases) {
		SCOPED_TRACE(m.args[0] + " " + (m.args.size() > 1 ? m.args[1] : ""));
		Result r = host(m.args);
		EXPECT_EQ(r.status, 2);
		one_sentence(r, m.part);
		EXPECT_EQ(r.out, "");
	}
}

// ---- drm ------------------------------------------------------------------------------

rivo_drm_rgba_fn library()
{
	static void* lib = dlopen(SCANOUT_PATH, RTLD_NOW);
	void* sym = lib ? dlsym(lib, "rivo_drm_rgba") : nullptr;
	rivo_drm_rgba_fn f;
	std::memcpy(&f, &sym, sizeof sym);
	return f;
}

struct Conversion {
	const char* format;
	uint32_t fourcc, w, h, stride;
	const char* out_size; // empty: host picks the frame bounds
	uint32_t ow, oh;      // what host must pick or take
	uint32_t cw, ch;
	int32_t cx, cy;
};

TEST(Drm, WritesWhatTheLibraryMakes)
{
	const Conversion cases[] = {
		{"XR24", RIVO_FORMAT_XR24, 64, 48, 256, "", 64, 48, 8, 8, -3, 5},         // never enlarged
		{"AB24", RIVO_FORMAT_AB24, 3000, 2000, 12000, "", 1800, 1200, 0, 0, 0, 0}, // short side bound
		{"AR24", RIVO_FORMAT_AR24, 2560, 1440, 10240, "", 1920, 1080, 128, 128, 1200, 700},
		{"XB24", RIVO_FORMAT_XB24, 100, 50, 432, "37x91", 37, 91, 16, 16, 90, 40},
		{"XR24", RIVO_FORMAT_XR24, 1080, 1920, 4320, "", 1080, 1920, 0, 0, 0, 0}, // portrait
	};
	Folder dir;
	std::mt19937 rng(7);
	for (const Conversion& c : cases) {
		SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
		std::vector<uint8_t> fb((size_t)c.stride * c.h), cur((size_t)c.cw * c.ch * 4);
		for (uint8_t& b : fb)
			b = (uint8_t)rng();
		for (size_t i = 0; i < cur.size(); i += 4) { // premultiplied: no colour above alpha
			uint8_t a = (uint8_t)rng();
			for (int k = 0; k < 3; k++)
				cur[i + k] = (uint8_t)(a ? rng() % (a + 1u) : 0);
			cur[i + 3] = a;
		}
		write_bytes(dir / "fb.raw", fb);
		write_bytes(dir / "cur.raw", cur);
		std::vector<std::string> args = {"drm", dir / "fb.raw", "--format", c.format, "--size",
		                                 std::to_string(c.w) + "x" + std::to_string(c.h), "--stride",
		                                 std::to_string(c.stride), dir / "out.png"};
		if (*c.out_size)
			args.insert(args.end(), {"--out-size", c.out_size});
		if (c.cw)
			args.insert(args.end(), {"--cursor", dir / "cur.raw", "--cursor-size",
			                         std::to_string(c.cw) + "x" + std::to_string(c.ch), "--at",
			                         std::to_string(c.cx) + "," + std::to_string(c.cy)});
		Result r = host(args, {"RIVO_SCANOUT=" SCANOUT_PATH});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		std::vector<uint8_t> want((size_t)c.ow * c.oh * 4);
		ASSERT_TRUE(library()(fb.data(), fb.size(), c.w, c.h, c.stride, c.fourcc, want.data(), want.size(), c.ow,
		                      c.oh, c.cw ? cur.data() : nullptr, c.cw, c.ch, c.cx, c.cy));
		Picture p = decode(dir / "out.png");
		EXPECT_EQ(p.w, c.ow);
		EXPECT_EQ(p.h, c.oh);
		EXPECT_TRUE(p.rgba == want) << "the picture differs from rivo_drm_rgba's image";
	}
}

struct Refusal {
	std::vector<std::string> args; // after "drm IN.raw OUT.png"
	size_t fb_bytes;
	const char* part;
};

TEST(Drm, RefusesBadArgumentsAndWritesNothing)
{
	const std::vector<std::string> base = {"--format", "XR24", "--size", "16x8"};
	auto with = [&](std::vector<std::string> more) {
		std::vector<std::string> a = base;
		a.insert(a.end(), more.begin(), more.end());
		return a;
	};
	const Refusal cases[] = {
		{base, 16 * 8 * 4 - 1, "holds 511 bytes, but 8 rows of stride 64 need 512"},
		{with({"--stride", "63"}), 16 * 8 * 4, "the stride 63 is less than 4 bytes times the width 16"},
		{with({"--out-size", "1921x10"}), 16 * 8 * 4, "the output size 1921x10 is outside 2 to 1920"},
		{with({"--out-size", "1x10"}), 16 * 8 * 4, "the output size 1x10 is outside 2 to 1920"},
		{with({"--out-size", "1920x1201"}), 16 * 8 * 4, "more than 2304000 pixels"},
		{{"--format", "XR24", "--size", "1x8"}, 16 * 8 * 4, "the framebuffer size 1x8 is outside 2 to 16384"},
		{{"--format", "XR24", "--size", "16385x2"}, 16385 * 2 * 4, "is outside 2 to 16384"},
		{{"--format", "XR24", "--size", "16384x2"}, 16384 * 2 * 4, "the output size 1920x0"},
		{with({"--cursor", "CUR", "--cursor-size", "129x1"}), 16 * 8 * 4, "larger than 128 pixels a side"},
		{with({"--cursor", "CUR", "--cursor-size", "3x3"}), 16 * 8 * 4, "but a 3x3 cursor has 36"},
		{with({"--cursor", "MISSING", "--cursor-size", "2x2"}), 16 * 8 * 4, "cannot read the cursor"},
		{with({"--scanout", "/nonexistent/libscanout.so"}), 16 * 8 * 4, "cannot load /nonexistent/libscanout.so"},
	};
	Folder dir;
	write_bytes(dir / "cur.raw", std::vector<uint8_t>(129 * 4));
	for (const Refusal& c : cases) {
		SCOPED_TRACE(c.part);
		write_bytes(dir / "fb.raw", std::vector<uint8_t>(c.fb_bytes, 9));
		std::vector<std::string> args = {"drm", dir / "fb.raw", dir / "out.png"};
		for (std::string a : c.args)
			args.push_back(a == "CUR" ? dir / "cur.raw" : a == "MISSING" ? dir / "none.raw" : a);
		Result r = host(args, {"RIVO_SCANOUT=" SCANOUT_PATH});
		EXPECT_EQ(r.status, 1);
		one_sentence(r, c.part);
		EXPECT_FALSE(fs::exists(dir / "out.png"));
	}
	Result r = host({"drm", dir / "none.raw", "--format", "XR24", "--size", "2x2", dir / "out.png"});
	one_sentence(r, "cannot read the framebuffer");
	write_bytes(dir / "fb.raw", std::vector<uint8_t>(16));
	r = host({"drm", dir / "fb.raw", "--format", "XR24", "--size", "2x2", dir / "no/such/folder.png"},
	         {"RIVO_SCANOUT=" SCANOUT_PATH});
	one_sentence(r, "cannot write");
}

// ---- against console ----------------------------------------------------------------

const char* const whole_screen =
	"{\"event\":\"ready\",\"width\":1920,\"height\":1080,\"monitors\":[{\"id\":\"xorg-0\",\"number\":1,"
	"\"primary\":true,\"x\":0,\"y\":0,\"width\":1920,\"height\":1080}]}\n";

class Live : public testing::Test {
protected:
	static void SetUpTestSuite() { x = std::make_unique<Xvfb>("1920x1080x24"); }
	static void TearDownTestSuite() { x.reset(); }

	// The suite's server, seen as one whole-screen monitor (a RandR 1.4 stub),
	// and console from the build next to host.
	static Env env(Env more = {})
	{
		Env e = {"DISPLAY=" + x->name(), "LD_LIBRARY_PATH=" + stub("randr14"), "RIVO_CONSOLE=" CONSOLE_PATH};
		e.insert(e.end(), more.begin(), more.end());
		return e;
	}

	static std::unique_ptr<Xvfb> x;
};

std::unique_ptr<Xvfb> Live::x;

TEST_F(Live, LayoutPrintsTheMonitors)
{
	Result json = host({"layout", "--json"}, env());
	EXPECT_EQ(json.status, 0) << json.err;
	EXPECT_EQ(json.out, whole_screen);
	Result table = host({"layout"}, env());
	EXPECT_EQ(table.status, 0) << table.err;
	EXPECT_NE(table.out.find("xorg-0"), std::string::npos) << table.out;
	EXPECT_NE(table.out.find("1920x1080"), std::string::npos) << table.out;
	EXPECT_EQ(table.err, "");
}

struct Failure {
	const char* what;
	Env env;
	std::vector<std::string> args;
	const char* part;
	bool root_only;
};

TEST_F(Live, EachStartupStatusHasItsSentence)
{
	const Failure cases[] = {
		{"superuser", {}, {"--keep-root"}, "refuses to run as the superuser (status 2)", true},
		{"libXtst does not load", {"LD_LIBRARY_PATH=" + stub("broken")}, {}, "(status 3)", false},
		{"libXtst lacks an entry point", {"LD_LIBRARY_PATH=" + stub("partial")}, {}, "(status 4)", false},
		{"no display", {"DISPLAY"}, {}, "(status 5); DISPLAY is unset", false},
		{"unusable video descriptor", {"RIVO_VIDEO_FD=7"}, {}, "(status 6)", false},
		{"unknown monitor", {}, {"--monitor", "xorg-9"}, "(status 7); the monitors it knows are xorg-0.", false},
		{"unknown monitor from the environment", {"RIVO_MONITOR_ID=xorg-01"}, {}, "no monitor \"xorg-01\"", false},
		{"no console", {"RIVO_CONSOLE=/nonexistent/console"}, {}, "is not an executable file", false},
	};
	for (const Failure& f : cases) {
		if (f.root_only && geteuid() != 0)
			continue;
		SCOPED_TRACE(f.what);
		std::vector<std::string> args = {"layout"};
		args.insert(args.end(), f.args.begin(), f.args.end());
		Result r = host(args, env(f.env));
		EXPECT_EQ(r.status, 1);
		one_sentence(r, f.part);
		EXPECT_EQ(r.out, "");
	}
}

// A random picture on the root window, so a frame cannot match by chance.
void paint(Display* d, unsigned seed)
{
	int s = DefaultScreen(d);
	int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
	XImage* im = XCreateImage(d, DefaultVisual(d, s), (unsigned)DefaultDepth(d, s), ZPixmap, 0, nullptr,
	                          (unsigned)w, (unsigned)h, 32, 0);
	im->data = (char*)calloc((size_t)im->bytes_per_line, (size_t)h);
	std::mt19937 rng(seed);
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++)
			XPutPixel(im, x, y, rng() & 0xffffff);
	XPutImage(d, DefaultRootWindow(d), DefaultGC(d, s), im, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
	XSync(d, False);
	XDestroyImage(im);
}

TEST_F(Live, SnapshotIsTheFrame)
{
	Display* d = x->open();
	paint(d, 11);
	Launch run;
	run.display = x->name();
	run.libs = stub("randr14");
	Console c(run);
	ASSERT_EQ(c.line().rfind("{\"event\":\"ready\"", 0), 0u);
	c.send("{\"action\":\"capture-start\"}\n");
	uint32_t header[3];
	ASSERT_TRUE(c.video(header, sizeof header));
	std::vector<uint8_t> frame(header[0]);
	ASSERT_TRUE(c.video(frame.data(), frame.size()));

	Folder dir;
	Result r = host({"snapshot", dir / "shot.png"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("1920x1080"), std::string::npos) << r.out;
	Picture p = decode(dir / "shot.png");
	EXPECT_EQ(p.w, header[1]);
	EXPECT_EQ(p.h, header[2]);
	EXPECT_TRUE(p.rgba == frame) << "the picture differs from console's frame";
	XCloseDisplay(d);

	r = host({"snapshot", dir / "other.png", "--monitor", "xorg-5"}, env());
	one_sentence(r, "no monitor \"xorg-5\"");
	EXPECT_FALSE(fs::exists(dir / "other.png"));
	r = host({"snapshot", dir / "no/folder.png"}, env());
	one_sentence(r, "cannot write");
}

// With --cursor the picture is console's frame with the pointer drawn in,
// which Xvfb puts in the middle of the screen at start.
TEST_F(Live, SnapshotWithThePointerIsThatFrame)
{
	Display* d = x->open();
	paint(d, 12);
	Launch run;
	run.display = x->name();
	Console c(run);
	ASSERT_EQ(c.line().rfind("{\"event\":\"ready\"", 0), 0u);
	c.send("{\"action\":\"capture-start\",\"cursor\":true}\n");
	uint32_t header[3];
	ASSERT_TRUE(c.video(header, sizeof header));
	std::vector<uint8_t> with(header[0]);
	ASSERT_TRUE(c.video(with.data(), with.size()));
	c.send("{\"action\":\"capture-start\"}\n");
	ASSERT_TRUE(c.video(header, sizeof header));
	std::vector<uint8_t> without(header[0]);
	ASSERT_TRUE(c.video(without.data(), without.size()));
	ASSERT_NE(with, without) << "no pointer in the frame";

	Folder dir;
	Result r = host({"snapshot", dir / "shot.png", "--cursor"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(decode(dir / "shot.png").rgba == with) << "the picture differs from console's frame";
	r = host({"record", dir / "frames", "--frames", "1", "--cursor"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(decode(dir / "frames/frame-0001.png").rgba == with);
	XCloseDisplay(d);
}

TEST_F(Live, RecordGetsTheFramesAtTheRateItGrants)
{
	Folder dir;
	Result r = host({"record", dir / "frames", "--frames", "5", "--fps", "5"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	for (int i = 1; i <= 5; i++) {
		char name[32];
		std::snprintf(name, sizeof name, "frames/frame-%04d.png", i);
		Picture p = decode(dir / name);
		EXPECT_EQ(p.w, 1920u) << name;
		EXPECT_EQ(p.h, 1080u) << name;
	}
	EXPECT_FALSE(fs::exists(dir / "frames/frame-0006.png"));
	EXPECT_NE(r.out.find("recorded 5 frames of 1920x1080"), std::string::npos) << r.out;
	size_t at = r.out.find("rate: ");
	ASSERT_NE(at, std::string::npos) << r.out;
	// A credit every 200 ms, and no frame before its credit.
	EXPECT_LE(std::atof(r.out.c_str() + at + 6), 5.05) << r.out;
	EXPECT_NE(r.out.find("latency from credit to last byte: median "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("ms per frame"), std::string::npos) << r.out;
}

// Above 10 a second record asks console for frames that often: on a small
// screen, whose PNGs are quick to write, the rate passes the 10 a second
// console keeps to unless asked, and never passes console's 60.
TEST(Record, AskedForMoreThan10ASecondGetsThem)
{
	Xvfb small("320x240x24");
	Env e = {"DISPLAY=" + small.name(), "LD_LIBRARY_PATH=" + stub("randr14"), "RIVO_CONSOLE=" CONSOLE_PATH};
	Folder dir;
	Result r = host({"record", dir / "frames", "--frames", "60", "--fps", "100"}, e);
	ASSERT_EQ(r.status, 0) << r.err;
	size_t at = r.out.find("rate: ");
	ASSERT_NE(at, std::string::npos) << r.out;
	double rate = std::atof(r.out.c_str() + at + 6);
	EXPECT_GT(rate, 15.0) << r.out;
	EXPECT_LE(rate, 62.6) << r.out; // 16 ms between frame starts at the least
}

TEST_F(Live, SendForwardsLinesAndPrintsEachAcknowledgement)
{
	// The last line lacks its newline; the blank one is skipped; an action
	// console does not know is answered false; the capture's frames are
	// drained so that console never blocks on the video pipe.
	std::string lines = "{\"action\":\"alive\",\"requestId\":\"mine\"}\n"
	                    "{\"action\":\"capture-credit\"}\n"
	                    " {\"action\":\"no-such-action\"}\r\n"
	                    "\n"
	                    "{\"action\":\"capture-start\"}\n"
	                    "{ }\n"
	                    "{\"action\":\"alive\"}";
	Result r = host({"send"}, env(), {lines});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "{\"requestId\":\"mine\",\"ok\":true}\n"
	                 "{\"requestId\":\"line-2\",\"ok\":true}\n"
	                 "{\"requestId\":\"line-3\",\"ok\":false}\n"
	                 "{\"requestId\":\"line-5\",\"ok\":true}\n"
	                 "{\"requestId\":\"line-7\",\"ok\":true}\n");

	Folder dir;
	std::ofstream(dir / "lines") << "{\"action\":\"release-all\"}\nnot json\n{\"action\":\"alive\"}\n";
	r = host({"send", "--file", dir / "lines"}, env());
	one_sentence(r, "line 2 is not a JSON object");
	EXPECT_EQ(r.out, "{\"requestId\":\"line-1\",\"ok\":true}\n{\"requestId\":\"line-3\",\"ok\":true}\n");
	r = host({"send", "--file", dir / "none"}, env());
	one_sentence(r, "cannot read the request file");
}

TEST_F(Live, SendKeepsTheLeaseAlive)
{
	// 2.5 s between the lines: without host's alive requests the lease would
	// have expired after 1.8 s and the second alive would answer false.
	Result r = host({"send"}, env(),
	             {"{\"action\":\"alive\",\"requestId\":\"early\"}\n", "{\"action\":\"alive\",\"requestId\":\"late\"}\n"},
	             2500);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "{\"requestId\":\"early\",\"ok\":true}\n{\"requestId\":\"late\",\"ok\":true}\n");
}

TEST_F(Live, SentPointerMovesArriveWhenAcknowledged)
{
	Display* d = x->open();
	Result r = host({"send"}, env(), {"{\"action\":\"mouse-move\",\"x\":0.25,\"y\":0.75}\n"});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(lines(r.out), 1) << r.out;
	if (r.out.find("\"ok\":true") != std::string::npos) { // a console with the input half
		Window root, child;
		int rx, ry, wx, wy;
		unsigned mask;
		XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
		EXPECT_EQ(rx, 479);
		EXPECT_EQ(ry, 809);
	}
	XCloseDisplay(d);
}

// ---- clipboard ---------------------------------------------------------------------------

// Standard input that is no clipboard text is refused before anything
// starts, with one sentence and status 1; so is a console that cannot
// start, whose sentence the background process says.
TEST(Clipboard, WrongTextOrNoDisplayGetsOneSentence)
{
	struct Case {
		const char* what;
		std::vector<std::string> args;
		std::string input;
		const char* part;
	};
	const Case cases[] = {
		{"not UTF-8", {"clipboard", "set"}, "caf\xe9", "standard input is not UTF-8 text without NUL"},
		{"cut UTF-8", {"clipboard", "set"}, "caf\xc3", "standard input is not UTF-8 text without NUL"},
		{"a NUL", {"clipboard", "set"}, std::string("a\0b", 3), "standard input is not UTF-8 text without NUL"},
		{"16 MiB and one byte", {"clipboard", "set"}, std::string((16 << 20) + 1, 'a'), "more than the 16 MiB"},
		{"set without a display", {"clipboard", "set", "text"}, "", "(status 5); DISPLAY is unset"},
		{"get without a display", {"clipboard", "get"}, "", "(status 5); DISPLAY is unset"},
		{"watch without a display", {"clipboard", "watch"}, "", "(status 5); DISPLAY is unset"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		Result r = host(c.args, {"DISPLAY", "RIVO_CONSOLE=" CONSOLE_PATH}, {c.input});
		EXPECT_EQ(r.status, 1);
		one_sentence(r, c.part);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(r.ended);
	}
	Result bad = host({"clipboard", "set", "caf\xe9"});
	EXPECT_EQ(bad.status, 2);
	one_sentence(bad, "the text is not UTF-8");
}

// Each test on a server of its own: what one leaves on the clipboard (a
// background process, an xclip) stays there.
class ClipboardLive : public testing::Test {
protected:
	void SetUp() override { x = std::make_unique<Xvfb>("640x480x24"); }
	void TearDown() override
	{
		for (pid_t p : setters())
			kill(p, SIGTERM);
		x.reset();
	}
	Env env() const { return {"DISPLAY=" + x->name(), "RIVO_CONSOLE=" CONSOLE_PATH}; }
	Ran xclip_out(const char* selection) { return run_program({"xclip", "-o", "-selection", selection}, x->name()); }
	// xclip takes CLIPBOARD with the text and serves it from a process of
	// its own until another program takes it.
	void xclip_in(const std::string& text)
	{
		run_program({"xclip", "-i", "-selection", "clipboard"}, x->name(), text, false);
	}
	// Waits until xclip reads the text from CLIPBOARD, 10 s at most: the
	// xclip that serves it takes the selection after the one started ended.
	bool served(const std::string& text)
	{
		for (int i = 0; i < 100; i++) {
			Ran r = xclip_out("clipboard");
			if (r.status == 0 && r.out == text)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
	// The processes of host's on this server, running (zombies are ended)
	// and their console's: the background of clipboard set.
	std::vector<pid_t> setters() const { return processes(true); }
	std::vector<pid_t> consoles() const { return processes(false); }
	// Waits until no setter runs, 30 s at most.
	bool setters_end()
	{
		for (int i = 0; i < 300 && !setters().empty(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		return setters().empty();
	}

	std::unique_ptr<Xvfb> x;

private:
	// What can be read of a file of /proc; "" or a part when the process
	// ends meanwhile (a read then fails with ESRCH, which a stream would
	// throw as an exception).
	static std::string read_file(const std::string& path)
	{
		std::string s;
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return s;
		char b[4096];
		ssize_t n;
		while ((n = read(fd, b, sizeof b)) > 0)
			s.append(b, (size_t)n);
		close(fd);
		return s;
	}
	std::vector<pid_t> processes(bool host) const
	{
		std::vector<pid_t> found;
		std::string display = std::string("DISPLAY=") + x->name() + '\0';
		for (const auto& e : fs::directory_iterator("/proc")) {
			std::string name = e.path().filename();
			if (name.find_first_not_of("0123456789") != std::string::npos)
				continue;
			std::string stat = read_file(e.path() / "stat");
			size_t close = stat.rfind(')');
			if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z')
				continue;
			std::string cmd = read_file(e.path() / "cmdline");
			std::string env = ('\0' + read_file(e.path() / "environ"));
			bool ours = host ? cmd.rfind(std::string(HOST_PATH) + '\0' + "clipboard" + '\0', 0) == 0
			                 : cmd.find("console") != std::string::npos && cmd.find(HOST_PATH) == std::string::npos;
			if (ours && env.find('\0' + display) != std::string::npos)
				found.push_back((pid_t)std::stoi(name));
		}
		return found;
	}
};

// Whether console's copy in /tmp (where host runs it as nobody) is still
// there.
bool staged(const std::string& exe)
{
	return exe.rfind("/tmp/", 0) == 0 && fs::exists(fs::path(exe).parent_path());
}

// Texts written here by hand, byte for byte.
struct Copied {
	const char* what;
	std::string text;
};

const Copied copied[] = {
	{"plain", "plain words"},
	{"accents, line feeds, an emoji", "Grüße,\nd\xc3\xa9j\xc3\xa0 vu\r\n😀\ttab"},
	{"ends in line feeds", "two\n\n"},
	{"quotes and backslashes", "\"q\" \\ 'a'"},
	{"empty", ""},
};

TEST_F(ClipboardLive, GetPrintsTheTextExactly)
{
	Result none = host({"clipboard", "get"}, env());
	EXPECT_EQ(none.status, 0) << none.err;
	EXPECT_EQ(none.out, "") << "no program owns the clipboard";
	EXPECT_EQ(none.err, "");
	for (const Copied& c : copied) {
		SCOPED_TRACE(c.what);
		xclip_in(c.text);
		ASSERT_TRUE(served(c.text)) << "xclip serves it";
		Result r = host({"clipboard", "get"}, env());
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, c.text);
		EXPECT_EQ(r.err, "");
	}
	EXPECT_TRUE(consoles().empty()) << "get leaves no console";
}

// set returns with the text pasteable from both selections, its output
// closed; the background process ends once another program copies, its
// console and console's copy in /tmp with it.
TEST_F(ClipboardLive, SetLeavesTheTextUntilAnotherProgramCopies)
{
	std::string large;
	for (int n = 0; large.size() < (1 << 20); n++)
		large += "line " + std::to_string(n) + ": Grüße 中文 😀 \"q\" \\\t\x01 end\n";
	std::vector<Copied> texts(std::begin(copied), std::end(copied));
	texts.push_back({"a mebibyte and more", large});
	for (const Copied& c : texts) {
		SCOPED_TRACE(c.what);
		for (bool operand : {true, false}) {
			if (operand && c.text.size() > 100000)
				continue; // the command line is not for that much
			Result r = operand ? host({"clipboard", "set", c.text}, env()) : host({"clipboard", "set"}, env(), {c.text});
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(r.ended) << "the background process holds the caller's output";
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(xclip_out("clipboard").out == c.text) << "clipboard";
			EXPECT_TRUE(xclip_out("primary").out == c.text) << "primary";
			Result got = host({"clipboard", "get"}, env());
			EXPECT_TRUE(got.out == c.text) << "get, through a console of its own";
			std::vector<pid_t> left = setters();
			ASSERT_EQ(left.size(), 1u) << "one background process";
			std::vector<pid_t> cons = consoles();
			ASSERT_EQ(cons.size(), 1u) << "with its console";
			std::string exe = fs::read_symlink("/proc/" + std::to_string(cons[0]) + "/exe");
			xclip_in("taken");
			EXPECT_TRUE(setters_end()) << "a new owner ends it";
			EXPECT_TRUE(consoles().empty());
			EXPECT_FALSE(staged(exe)) << exe << " is left behind";
			EXPECT_TRUE(served("taken"));
		}
	}
}

TEST_F(ClipboardLive, SetEndsWithSigtermOrSigint)
{
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		Result r = host({"clipboard", "set", "until a signal"}, env());
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(xclip_out("clipboard").out, "until a signal");
		std::vector<pid_t> left = setters();
		ASSERT_EQ(left.size(), 1u);
		std::vector<pid_t> cons = consoles();
		ASSERT_EQ(cons.size(), 1u);
		std::string exe = fs::read_symlink("/proc/" + std::to_string(cons[0]) + "/exe");
		kill(left[0], sig);
		EXPECT_TRUE(setters_end());
		EXPECT_TRUE(consoles().empty());
		EXPECT_FALSE(staged(exe)) << exe << " is left behind";
		EXPECT_NE(xclip_out("clipboard").status, 0) << "nobody owns the clipboard";
	}
}

// One JSON string a line, written here by hand: the text on the clipboard
// first, then each copy.
TEST_F(ClipboardLive, WatchPrintsEachTextAsAJsonLine)
{
	xclip_in("before");
	ASSERT_TRUE(served("before"));
	Piped watch({HOST_PATH, "clipboard", "watch"}, x->name());
	EXPECT_EQ(watch.line(30000), "\"before\"");
	const std::pair<std::string, std::string> seen[] = {
		{"Grüße,\n\"q\"\t\\ 😀", "\"Grüße,\\n\\\"q\\\"\\t\\\\ 😀\""},
		{"cr\r\x01", "\"cr\\r\\u0001\""},
		{"", "\"\""},
		{"last", "\"last\""},
	};
	for (const auto& [text, line] : seen) {
		xclip_in(text);
		EXPECT_EQ(watch.line(30000), line);
	}
}

} // namespace
