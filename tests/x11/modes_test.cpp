// The screen changes mode while console captures it, and RandR monitors come
// and go: Xorg with the dummy video driver, switched with xrandr as fast as
// it goes.  console keeps running, keeps the host's key held until it lets
// go, and every frame it sends has the scaled size of one of the modes.
#include <gtest/gtest.h>

#include "x11/fixture.hpp"
#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <utility>

namespace {

typedef std::chrono::steady_clock Clock;

struct Header {
	uint32_t length, width, height;
};

// The modes the screen switches between, and the frame each must give: the
// long side at most 1920 and the short side at most 1200, never enlarged
// (worked out by hand).
const char* const modes[] = {"1920x1080", "1280x720", "1920x1440", "2048x1152"};
const std::pair<uint32_t, uint32_t> frame_sizes[] = {{1920, 1080}, {1280, 720}, {1600, 1200}};

bool frame_size(uint32_t w, uint32_t h)
{
	for (auto [fw, fh] : frame_sizes)
		if (w == fw && h == fh)
			return true;
	return false;
}

// How long the screen keeps changing on each capture path: a minute
// proves more, CI runs a shorter stretch (RIVO_MODE_SECONDS).
int seconds()
{
	const char* s = std::getenv("RIVO_MODE_SECONDS");
	return s ? std::atoi(s) : 10;
}

bool running(pid_t pid)
{
	return waitpid(pid, nullptr, WNOHANG) == 0;
}

// Runs `step` over and over on its own thread until stopped; counts the runs.
class Churn {
public:
	template <typename F>
	explicit Churn(F step) : thread_([this, step] {
		while (!done_) {
			step(runs_);
			runs_++;
		}
	})
	{
	}
	~Churn() { stop(); }
	int stop()
	{
		done_ = true;
		if (thread_.joinable())
			thread_.join();
		return runs_;
	}

private:
	std::atomic<bool> done_{false};
	int runs_ = 0;
	std::thread thread_;
};

class Modes : public OnServer {
protected:
	void SetUp() override
	{
		try {
			x = std::make_unique<Xvfb>(Xvfb::Dummy{{std::begin(modes), std::end(modes)}});
		} catch (const Xvfb::NoServer& e) {
			GTEST_SKIP() << e.what();
		}
		d = x->open();
	}
	// Holds ShiftLeft for the host, as seen by another client of the server.
	void hold_shift()
	{
		con->send("{\"action\":\"enable\"}\n{\"action\":\"key\",\"code\":\"ShiftLeft\",\"down\":true,"
		          "\"requestId\":\"k\"}\n");
		ASSERT_EQ(con->line(), "{\"requestId\":\"k\",\"ok\":true}");
		// The server may take this query before console's press.
		for (int i = 0; i < 1000 && held(d) != "k50"; i++)
			usleep(1000);
		ASSERT_EQ(held(d), "k50");
	}
	// Reads one whole frame: its size, or {0, 0} when none came in time.
	// Every pixel's alpha is checked, so a frame cut short or out of step
	// shows.
	std::pair<uint32_t, uint32_t> frame(int timeout_ms)
	{
		Header h;
		if (!con->video(&h, sizeof h, timeout_ms))
			return {0, 0};
		EXPECT_EQ(h.length, (uint64_t)h.width * h.height * 4) << h.width << "x" << h.height;
		std::vector<uint8_t> px(h.length);
		EXPECT_TRUE(con->video(px.data(), px.size(), 10000)) << "a frame comes whole";
		for (size_t i = 3; i < px.size(); i += 4)
			if (px[i] != 255) {
				ADD_FAILURE() << "alpha " << (int)px[i] << " at byte " << i;
				break;
			}
		return {h.width, h.height};
	}
	// Why no frame came: console still runs, or how it ended.
	std::string fate()
	{
		int ws = 0;
		if (waitpid(con->pid(), &ws, WNOHANG) == 0) {
			std::ifstream call("/proc/" + std::to_string(con->pid()) + "/syscall");
			std::string what;
			std::getline(call, what);
			return "console still runs (system call: " + what + ")";
		}
		std::string how = WIFEXITED(ws) ? "with status " + std::to_string(WEXITSTATUS(ws))
		                                : "by signal " + std::to_string(WTERMSIG(ws));
		return "console ended " + how + ": " + con->errors();
	}
	// Ends the run as a host does: closes the input; console lets go of the
	// key and exits 0, and says nothing.
	void finish()
	{
		ASSERT_TRUE(running(con->pid())) << "console ended while the screen changed: " << con->errors();
		con->close_input();
		EXPECT_EQ(con->wait(5000), 0);
		EXPECT_EQ(con->errors(), "");
		EXPECT_EQ(held(d), "");
	}
};

// xrandr -s through the four modes as fast as it goes, on both capture
// paths, with ShiftLeft held and a credit granted for every frame read.  The
// lease is renewed on a clock of its own, as a host does, not per frame: a
// frame that a mode switch delays past 1800 ms must not end the lease.
TEST_F(Modes, CaptureGoesOnWhileTheScreenSwitchesModes)
{
	for (bool xgetimage : {false, true}) {
		const char* path = xgetimage ? "XGetImage" : "MIT-SHM";
		SCOPED_TRACE(path);
		ASSERT_EQ(xrandr(x->name(), {"-s", modes[0]}), 0);
		launch(xgetimage);
		hold_shift();
		con->send("{\"action\":\"capture-start\"}\n");
		std::string name = x->name();
		Churn switches([name](int i) { xrandr(name, {"-s", modes[i % 4]}); });
		Console* host = con.get();
		Churn renewals([host](int) {
			host->send("{\"action\":\"alive\"}\n");
			std::this_thread::sleep_for(std::chrono::milliseconds(300));
		});
		std::map<std::pair<uint32_t, uint32_t>, int> seen;
		int frames = 0;
		auto start = Clock::now();
		while (Clock::now() - start < std::chrono::seconds(seconds())) {
			auto size = frame(5000);
			ASSERT_NE(size.first, 0u) << "no frame for 5 s after " << frames << "; " << fate();
			EXPECT_TRUE(frame_size(size.first, size.second)) << size.first << "x" << size.second;
			seen[size]++;
			frames++;
			con->send("{\"action\":\"capture-credit\"}\n");
		}
		int switched = switches.stop();
		renewals.stop();
		std::printf("%s: %d mode switches, %d frames in %d s;", path, switched, frames, seconds());
		for (auto& [s, n] : seen)
			std::printf(" %ux%u: %d", s.first, s.second, n);
		std::printf("\n");
		EXPECT_GE(seen.size(), 2u) << "frames follow the screen's new size";
		EXPECT_EQ(held(d), "k50") << "the key stays held while the lease is kept";
		finish();
	}
}

// RandR monitors set and deleted while console captures the one it was
// told to drive: frames only of that monitor, at the size it has when
// read; none while it is missing, with the credit kept; frames again once
// it is back.
TEST_F(Modes, SelectedMonitorComesAndGoes)
{
	const std::string side = "SIDE";
	ASSERT_EQ(xrandr(x->name(), {"--setmonitor", side, "1280/338x720/190+0+0", "none"}), 0);
	char key[40];
	std::snprintf(key, sizeof key, "xorg-%lu", atom(d, side.c_str()));
	launch(false, key);
	hold_shift();
	con->send("{\"action\":\"capture-start\"}\n");
	EXPECT_EQ(frame(5000), std::make_pair(1280u, 720u));

	std::string name = x->name();
	Churn churn([name, side](int i) {
		const char* geometry[] = {"1280/338x720/190+0+0", "640/169x480/127+100+100"};
		if (i % 3 == 2)
			xrandr(name, {"--delmonitor", side});
		else
			xrandr(name, {"--setmonitor", side, geometry[i % 3], "none"});
	});
	int frames = 0;
	for (auto start = Clock::now(); Clock::now() - start < std::chrono::seconds(3);) {
		con->send("{\"action\":\"alive\"}\n{\"action\":\"capture-credit\"}\n");
		auto size = frame(5000);
		ASSERT_NE(size.first, 0u) << "no frame for 5 s after " << frames << "; " << fate();
		EXPECT_TRUE(size == std::make_pair(1280u, 720u) || size == std::make_pair(640u, 480u))
			<< size.first << "x" << size.second;
		frames++;
	}
	std::printf("monitor set or deleted %d times, %d frames\n", churn.stop(), frames);

	ASSERT_EQ(xrandr(x->name(), {"--delmonitor", side}), 0);
	con->send("{\"action\":\"alive\"}\n{\"action\":\"capture-credit\"}\n");
	EXPECT_EQ(frame(600), std::make_pair(0u, 0u)) << "no frame while the monitor is missing";
	// Another monitor on the output changes nothing for it.
	ASSERT_EQ(xrandr(x->name(), {"--setmonitor", "OTHER", "800/211x600/158+0+0", "none"}), 0);
	con->send("{\"action\":\"alive\"}\n");
	EXPECT_EQ(frame(600), std::make_pair(0u, 0u));
	con->send("{\"action\":\"alive\"}\n");
	ASSERT_EQ(xrandr(x->name(), {"--setmonitor", side, "1024/270x768/203+64+32", "none"}), 0);
	EXPECT_EQ(frame(5000), std::make_pair(1024u, 768u)) << "the kept credit brings the next frame";
	EXPECT_EQ(held(d), "k50");
	finish();
}

} // namespace
