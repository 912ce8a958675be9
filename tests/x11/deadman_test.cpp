// The input lease holds whatever the host does: stops reading the video pipe
// or the acknowledgements, sends signals, starts console with a standard
// descriptor closed, sends NUL bytes, goes away, or the X server dies.  In
// every case nothing stays held down on the server.
#include <gtest/gtest.h>

#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

typedef std::chrono::steady_clock Clock;

long long ms_since(Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool running(pid_t pid)
{
	return waitpid(pid, nullptr, WNOHANG) == 0;
}

class Deadman : public Desktop {
protected:
	// Waits until nothing is held on the server; the milliseconds it took,
	// or -1 after timeout_ms.
	long long until_released(Clock::time_point since, int timeout_ms = 5000)
	{
		while (ms_since(since) < timeout_ms) {
			if (held(d).empty())
				return ms_since(since);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return -1;
	}
	// Starts console with its standard output and video descriptor handed
	// over in non-blocking mode, as some hosts do.
	void launch_nonblocking()
	{
		Launch r;
		r.display = x->name();
		r.nonblocking = true;
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "") << "console did not start";
	}
	void launch_as(bool nonblocking)
	{
		if (nonblocking)
			launch_nonblocking();
		else
			launch();
	}
	// Starts console with one standard descriptor left closed.
	void launch_without(int fd)
	{
		Launch r;
		r.display = x->name();
		r.closed = {fd};
		con = std::make_unique<Console>(r);
	}
	void unread_output(bool nonblocking);
	// Reads whole frames from the video pipe until none comes for a while.
	void drain_video()
	{
		uint32_t header[3];
		std::vector<char> px;
		while (con->video(header, sizeof header, 1000)) {
			px.resize(header[0]);
			ASSERT_TRUE(con->video(px.data(), px.size(), 5000)) << "a frame is written whole";
		}
	}
};

// Whether descriptor fd of process pid is in non-blocking mode.
bool nonblocking(pid_t pid, int fd)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
	std::string key;
	unsigned long flags = 0;
	while (info >> key)
		if (key == "flags:" && info >> std::oct >> flags)
			return flags & O_NONBLOCK;
	ADD_FAILURE() << "no flags for descriptor " << fd;
	return false;
}

// (a) The host stops reading frames: console waits in the write, yet the
// lease runs out on time and what is held is let go.  The same when the host
// made the video descriptor non-blocking: the write waits all the same, and
// the frames come whole once the host reads again.
TEST_F(Deadman, UnreadVideoPipe)
{
	start("2560x1440x24");
	for (bool nb : {false, true}) {
		SCOPED_TRACE(nb ? "non-blocking" : "blocking");
		launch_as(nb);
		hold();
		ASSERT_TRUE(ask(R"({"action":"alive"})")); // the lease runs from here
		auto renewed = Clock::now();
		con->send("{\"action\":\"capture-start\"}\n{\"action\":\"capture-credit\"}\n");
		long long took = until_released(renewed);
		EXPECT_GE(took, 1700) << "released before the lease ran out";
		EXPECT_LE(took, 3000) << "the lease must run out about 1.8 s after the last renewal";
		EXPECT_TRUE(running(con->pid()));
		drain_video();
		EXPECT_FALSE(ask(R"({"action":"alive"})")) << "requests are handled again, and the lease is over";
		EXPECT_EQ(nonblocking(con->pid(), 3), nb) << "the descriptor keeps the host's mode";
		con->close_input();
		EXPECT_EQ(con->wait(5000), 0);
		con.reset();
	}
}

// (b) The host stops reading acknowledgements after flooding console with
// requests: the same, and a host that reads again gets every answer; also
// when its standard output is non-blocking.
TEST_F(Deadman, UnreadStandardOutput)
{
	start();
	for (bool nb : {false, true}) {
		SCOPED_TRACE(nb ? "non-blocking" : "blocking");
		unread_output(nb);
		con.reset();
	}
}

void Deadman::unread_output(bool nb)
{
	launch_as(nb);
	hold();
	ASSERT_TRUE(ask(R"({"action":"alive"})")); // the lease runs from here
	auto renewed = Clock::now();
	const int flood = 3000;
	std::string id(70, 'i');
	std::thread writer([&] {
		for (int i = 0; i < flood; i++)
			con->send("{\"action\":\"capture-credit\",\"requestId\":\"" + id + std::to_string(i) + "\"}\n");
	});
	long long took = until_released(renewed);
	EXPECT_GE(took, 1700);
	EXPECT_LE(took, 3000);
	EXPECT_TRUE(running(con->pid()));
	for (int i = 0; i < flood; i++) {
		std::string want = "{\"requestId\":\"" + id + std::to_string(i) + "\",\"ok\":true}";
		std::string got = con->line();
		if (got != want) {
			ADD_FAILURE() << "answer " << i << ": " << got;
			break;
		}
	}
	writer.join();
	EXPECT_EQ(nonblocking(con->pid(), 1), nb) << "standard output keeps the host's mode";
	con->close_input();
	EXPECT_EQ(con->wait(5000), 0);
	EXPECT_EQ(con->rest(), "");
}

TEST_F(Deadman, SignalWhileWaitingOnTheVideoPipe)
{
	start("2560x1440x24");
	for (int sig : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		launch();
		hold();
		con->send("{\"action\":\"capture-start\"}\n");
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		auto sent = Clock::now();
		kill(con->pid(), sig);
		EXPECT_EQ(con->wait(2000), 0);
		EXPECT_LT(ms_since(sent), 1000) << "the signal ends the service promptly";
		EXPECT_EQ(held(d), "");
		con.reset();
	}
}

TEST_F(Deadman, VideoReaderGoneLetsGo)
{
	start();
	launch();
	hold();
	con->close_video();
	con->send("{\"action\":\"capture-start\"}\n");
	EXPECT_EQ(con->wait(5000), 0);
	EXPECT_EQ(held(d), "");
}

// A real host process, killed with SIGKILL while console holds a key and a
// button for it: console's requests end with the host, it lets go and exits
// 0.  The test adopts the orphaned console (a subreaper) to see its status.
TEST_F(Deadman, HostKilledLetsGo)
{
	x = std::make_unique<Xvfb>();
	d = x->open();
	stub(""); // stage console's copy before forking
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int report[2];
	ASSERT_EQ(pipe(report), 0);
	pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		Launch r;
		r.display = x->name();
		Console c(r);
		c.line();
		c.send("{\"action\":\"enable\"}\n{\"action\":\"key\",\"code\":\"KeyA\",\"down\":true}\n"
		       "{\"action\":\"mouse-down\",\"x\":0,\"y\":0,\"button\":0,\"requestId\":\"m\"}\n");
		c.line();
		pid_t pid = c.pid();
		if (write(report[1], &pid, sizeof pid) != sizeof pid)
			_exit(1);
		pause();
		_exit(0);
	}
	close(report[1]);
	pid_t console = 0;
	ASSERT_EQ(read(report[0], &console, sizeof console), (ssize_t)sizeof console);
	close(report[0]);
	auto since = Clock::now();
	while (held(d) != "k38 b1" && ms_since(since) < 5000)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	ASSERT_EQ(held(d), "k38 b1");
	kill(host, SIGKILL);
	waitpid(host, nullptr, 0);
	int status = -1;
	since = Clock::now();
	while (waitpid(console, &status, WNOHANG) == 0 && ms_since(since) < 5000)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	prctl(PR_SET_CHILD_SUBREAPER, 0);
	ASSERT_TRUE(WIFEXITED(status)) << "console still ran 5 s after its host was killed";
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(held(d), "");
}

// ---- a stop request behind a backlog ------------------------------------------------

// The host holds ShiftLeft, fills console's input with as many requests as
// the pipe takes ("alive" and a one-character "text" in turn, each with an
// identifier), has stopped reading the acknowledgements, and once console
// has stopped typing asks it to stop: console ends at once, with everything released and
// nothing more typed.  (The typed character is a space, which Shift does not
// change.)
TEST_F(Deadman, StopBeatsTheBacklog)
{
	struct Case {
		const char* what;
		int sig; // 0: the host closes console's input
	};
	const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"closed input", 0}};
	start("640x480x24");
	Typist typist(x->name());
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		launch();
		enable();
		ASSERT_TRUE(ask(R"({"action":"key","code":"ShiftLeft","down":true})"));
		int sent = 0;
		for (auto last = Clock::now(); ms_since(last) < 300;) {
			std::string id = "\"requestId\":\"q" + std::to_string(sent) + "\"}\n";
			std::string line = sent % 2 ? "{\"action\":\"text\",\"text\":\" \"," + id : "{\"action\":\"alive\"," + id;
			if (con->offer(line)) {
				sent++;
				last = Clock::now();
			} else {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
		}
		// console types until its acknowledgements fill the pipe the host
		// no longer reads, however long a busy machine makes that take:
		// the stop comes once the typed text has held still for a second.
		size_t typed = typist.settled();
		for (int i = 0; i < 60; i++) {
			std::this_thread::sleep_for(std::chrono::seconds(1));
			size_t now = typist.settled();
			if (now == typed)
				break;
			typed = now;
		}
		rec->take();
		ASSERT_EQ(held(d), "k50") << "the key is held when the host asks console to stop";
		auto stop_at = Clock::now();
		if (c.sig)
			kill(con->pid(), c.sig);
		else
			con->close_input();
		int status = con->wait(15000);
		long long took = ms_since(stop_at);
		std::vector<Seen> after = rec->keys_and_buttons();
		size_t late = typist.settled() - typed;
		std::printf("%s: %d requests sent, exit %d after %lld ms, %zu characters typed after it\n", c.what, sent,
		            status, took, late);
		EXPECT_EQ(status, 0);
		EXPECT_LT(took, 750) << "console ends at once";
		EXPECT_EQ(late, 0u) << "nothing is typed once the host asked console to stop";
		EXPECT_EQ(after, std::vector<Seen>{key_seen(50, false)}) << "the release is all the server sees";
		EXPECT_EQ(held(d), "");
		con.reset();
	}
}

// ---- standard descriptors ------------------------------------------------------------

TEST_F(Deadman, ClosedStandardInputEndsAtOnce)
{
	start();
	launch_without(0);
	EXPECT_NE(con->line(), "") << "the ready event";
	EXPECT_EQ(con->wait(3000), 0);
}

TEST_F(Deadman, ClosedStandardOutputLosesOnlyTheAnswers)
{
	start("640x480x24");
	launch_without(1);
	con->send("{\"action\":\"enable\",\"requestId\":\"e\"}\n");
	con->send("{\"action\":\"key\",\"code\":\"KeyA\",\"down\":true,\"requestId\":\"k\"}\n");
	con->send("{\"action\":\"capture-start\",\"requestId\":\"c\"}\n");
	uint32_t header[3];
	ASSERT_TRUE(con->video(header, sizeof header, 5000)) << "capture works: no round trip is wedged";
	EXPECT_EQ(header[1], 640u);
	rec->take();
	EXPECT_EQ(held(d), "k38");
	con->close_input();
	EXPECT_EQ(con->wait(5000), 0);
	EXPECT_EQ(held(d), "");
}

TEST_F(Deadman, ClosedStandardErrorChangesNothing)
{
	start("640x480x24");
	launch_without(2);
	ASSERT_NE(con->line(), "");
	EXPECT_TRUE(ask(R"({"action":"enable"})"));
	con->close_input();
	EXPECT_EQ(con->wait(5000), 0);
}

// ---- NUL bytes -------------------------------------------------------------------------

TEST_F(Deadman, NulBytesCostOnlyTheirOwnLine)
{
	start("640x480x24");
	launch();
	std::string nul(1, '\0');
	con->send(nul + "{\"action\":\"enable\",\"requestId\":\"before\"}\n");
	con->send("{\"action\":\"enable\"," + nul + "\"requestId\":\"inside\"}\n");
	con->send("{\"action\":\"enable\",\"requestId\":\"after\"}" + nul + "\n" + nul + "\n");
	// No enable got through, none was answered, and the next line is.
	EXPECT_FALSE(ask(R"({"action":"alive"})"));
}

// ---- the X server goes away --------------------------------------------------------------

TEST_F(Deadman, DeadServerEndsConsole)
{
	for (bool capturing : {false, true}) {
		SCOPED_TRACE(capturing ? "capturing" : "idle");
		start("640x480x24");
		launch();
		enable();
		if (capturing)
			con->send("{\"action\":\"capture-start\"}\n");
		rec.reset();
		XCloseDisplay(d);
		d = nullptr;
		auto killed = Clock::now();
		x.reset();
		int status = con->wait(3000);
		EXPECT_NE(status, -1) << "console still ran 3 s after the server died";
		EXPECT_LT(ms_since(killed), 2000);
		EXPECT_EQ(segments_of(con->pid()), std::vector<int>{}) << "a shared segment outlived both sides";
		con.reset();
	}
}

} // namespace
