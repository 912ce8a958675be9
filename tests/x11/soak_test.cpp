// Long runs of the real console against a 2560x1440 Xvfb.
//
// Soak: input requests of every kind under a lease renewed every 500 ms,
// while a second thread reads every frame and grants the next credit.
// console's resident memory, open descriptors and heap are read from /proc
// after the first thousand requests and three frames, and at the end, and
// must stay flat; nothing may stay held, and console must end with status 0.
// RIVO_SOAK_SECONDS sets the length (default 60).
//
// Tour: every action once, a few frames, a lease that runs out and a
// shutdown with input held, with generous timeouts and no clock checks, so
// that it also passes with console under Valgrind (RIVO_TEST_CONSOLE naming
// a wrapper, as tests/reliability/memcheck.sh does).
//
// Both print a short table of what they tried and what held.
#include <gtest/gtest.h>

#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock Clock;

const int renew_ms = 500; // as a host renews the lease
const uint32_t frame_w = 1920, frame_h = 1080; // 2560x1440 scaled to a long side of 1920

long long ms_since(Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

int soak_seconds()
{
	const char* s = std::getenv("RIVO_SOAK_SECONDS");
	int n = s ? std::atoi(s) : 0;
	return n > 0 ? n : 60;
}

// ---- what /proc tells about console ------------------------------------------------------

struct Sample {
	long rss_kb = -1;  // VmRSS
	long fds = -1;     // entries of /proc/PID/fd
	long heap_kb = -1; // size of the [heap] mapping, where console keeps its frame buffers
};

long status_kb(pid_t pid, const std::string& name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(in, line))
		if (line.rfind(name + ":", 0) == 0)
			return std::atol(line.c_str() + name.size() + 1);
	return -1;
}

long open_fds(pid_t pid)
{
	DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
	if (!dir)
		return -1;
	long n = 0;
	while (dirent* e = readdir(dir))
		if (e->d_name[0] != '.')
			n++;
	closedir(dir);
	return n;
}

// The Size line of the [heap] mapping in smaps.
long heap_kb(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
	std::string line;
	bool inside = false;
	while (std::getline(in, line)) {
		// A mapping's header has its first colon (of the device) after a
		// space; a field line starts with its name and a colon.
		bool header = line.find(':') > line.find(' ');
		if (header)
			inside = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
		else if (inside && line.rfind("Size:", 0) == 0)
			return std::atol(line.c_str() + 5);
	}
	return -1;
}

Sample sample(pid_t pid)
{
	return {status_kb(pid, "VmRSS"), open_fds(pid), heap_kb(pid)};
}

// ---- the frame stream -------------------------------------------------------------------

// Reads every frame and grants the next credit, until stop is set; then it
// reads what is still coming without granting more.  Console::send is one
// write of a short line, which a pipe keeps whole beside the other thread's.
struct Stream {
	std::atomic<bool> stop{false};
	std::atomic<long> frames{0};
	std::atomic<long> misshapen{0}; // frames of another size, or cut short
	std::atomic<bool> stalled{false};
	std::thread reader;

	~Stream() { finish(); }
	void start(Console& c)
	{
		reader = std::thread([this, &c] { read(c); });
	}
	void finish()
	{
		stop = true;
		if (reader.joinable())
			reader.join();
	}
	void read(Console& c)
	{
		uint32_t h[3];
		std::vector<char> px;
		while (c.video(h, sizeof h, 3000)) {
			px.resize(h[0]);
			if (!c.video(px.data(), px.size(), 5000)) {
				misshapen++;
				return;
			}
			if (h[0] != frame_w * frame_h * 4 || h[1] != frame_w || h[2] != frame_h)
				misshapen++;
			frames++;
			if (!stop)
				c.send("{\"action\":\"capture-credit\"}\n");
		}
		stalled = !stop;
	}
};

// ---- the fixture --------------------------------------------------------------------------

// Keys and buttons pressed and released on the server, as RECORD saw them.
struct Tally {
	long presses = 0, releases = 0, motions = 0;
	void add(const std::vector<Seen>& seen)
	{
		for (const Seen& s : seen) {
			presses += s.type == KeyPress || s.type == ButtonPress;
			releases += s.type == KeyRelease || s.type == ButtonRelease;
			motions += s.type == MotionNotify;
		}
	}
};

class Soak : public Desktop {
protected:
	// Sends one request with an identifier: 1 for ok true, 0 for ok false,
	// -1 when no answer to it came within timeout_ms.
	int request(const std::string& json, int timeout_ms = 5000)
	{
		std::string id = "s";
		id += std::to_string(++asked);
		std::string line = json;
		line.pop_back();
		con->send(line + ",\"requestId\":\"" + id + "\"}\n");
		std::string answer = con->line(timeout_ms);
		std::string head = "{\"requestId\":\"" + id + "\",\"ok\":";
		if (answer == head + "true}")
			return 1;
		if (answer == head + "false}")
			return 0;
		ADD_FAILURE() << "request " << json << " answered " << (answer.empty() ? "nothing" : answer);
		return -1;
	}
	// Renews the lease once renew_ms have passed since the last renewal.
	void keep_lease(int timeout_ms = 5000)
	{
		if (!leased || ms_since(renewed) < renew_ms)
			return;
		int ok = request(R"({"action":"alive"})", timeout_ms);
		EXPECT_EQ(ok, 1) << "the lease holds";
		renewed = Clock::now();
		alives++;
		alives_ok += ok == 1;
	}
	void launch_slowly(int timeout_ms)
	{
		Launch r;
		r.display = x->name();
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(timeout_ms), "") << "console did not start";
	}

	bool leased = false; // the lease is on and keep_lease() renews it
	Clock::time_point renewed;
	long alives = 0, alives_ok = 0;
};

// ---- the soak ------------------------------------------------------------------------------

// The mix, sent in turn; '@' stands for a random "x" and "y".  Every press
// is released within the round, so a run that stops between rounds leaves
// nothing held.
struct Kind {
	const char* name;
	const char* json;
};

const Kind mix[] = {
	{"mouse-move", R"({"action":"mouse-move",@})"},
	{"mouse-down", R"({"action":"mouse-down",@,"button":0})"},
	{"mouse-move", R"({"action":"mouse-move",@})"},
	{"mouse-up", R"({"action":"mouse-up",@,"button":0})"},
	{"wheel", R"({"action":"wheel",@,"deltaX":0,"deltaY":-250})"},
	{"key", R"({"action":"key","code":"ShiftLeft","down":true})"},
	{"mouse-down", R"({"action":"mouse-down",@,"button":2})"},
	{"wheel", R"({"action":"wheel",@,"deltaX":120,"deltaY":40})"},
	{"mouse-up", R"({"action":"mouse-up",@,"button":2})"},
	{"key", R"({"action":"key","code":"ShiftLeft","down":false})"},
	{"shortcut", R"({"action":"shortcut","name":"switch-app"})"},
	{"key", R"({"action":"key","code":"KeyQ","down":true})"},
	{"mouse-move", R"({"action":"mouse-move",@})"},
	{"key", R"({"action":"key","code":"KeyQ","down":false})"},
	{"text", R"({"action":"text","text":"Soak, 1\t2"})"},
	{"shortcut", R"({"action":"shortcut","name":"escape"})"},
};

const char* const kinds[] = {"mouse-move", "mouse-down", "mouse-up", "wheel", "key", "shortcut", "text"};

std::string placed(const char* json, std::mt19937& rng)
{
	std::uniform_real_distribution<double> at(0.0, 1.0);
	std::string s = json;
	size_t p = s.find('@');
	if (p == std::string::npos)
		return s;
	char xy[64];
	std::snprintf(xy, sizeof xy, "\"x\":%.4f,\"y\":%.4f", at(rng), at(rng));
	return s.replace(p, 1, xy);
}

// How far each figure may rise from the first sample to the last, and why.
// Descriptors: console opens none after start-up, so none.  Heap: the frame
// buffers (about 22 MB for a 2560x1440 capture) are taken on the first frame
// and reused after, and requests allocate nothing, so the heap holds its
// size; 1 MB leaves room for the allocator's rounding, while a leak of 16
// bytes per request or 2 kB per frame passes it within a minute.  Resident
// memory: the heap plus the libraries' pages, some of which (the keyboard
// map, XTest's) are first touched later in the run; 2 MB.  It is first
// taken once three frames have come: the first frame is read in bands and
// the shared segment (15.5 MB) is made in the second.
const long grow_fds = 0;
const long grow_heap_kb = 1024;
const long grow_rss_kb = 2048;

TEST_F(Soak, MixedRequestsStayFlat)
{
	const int seconds = soak_seconds();
	start("2560x1440x24");
	// KeyQ is held across a request; a busy machine can stretch that past
	// the server's repeat delay, and the repeats would count as presses.
	XAutoRepeatOff(d);
	XSync(d, False);
	launch();
	enable();
	leased = true;
	renewed = Clock::now();
	ASSERT_EQ(request(R"({"action":"capture-start"})"), 1);
	Stream stream;
	stream.start(*con);

	std::mt19937 rng(20240611);
	long sent[std::size(kinds)] = {}, oks[std::size(kinds)] = {};
	long requests = 0, rounds = 0;
	Tally tally;
	Sample first, last;
	auto begin = Clock::now(), taken = begin;
	while (ms_since(begin) < seconds * 1000LL && !HasFailure() && !stream.stalled) {
		for (const Kind& k : mix) {
			keep_lease();
			size_t i = 0;
			while (std::strcmp(kinds[i], k.name))
				i++;
			sent[i]++;
			oks[i] += request(placed(k.json, rng)) == 1;
			requests++;
		}
		rounds++;
		if (first.fds < 0 && requests >= 1000 && stream.frames >= 3)
			first = sample(con->pid());
		if (ms_since(taken) > 2000) { // keeps the recorder's tape short
			tally.add(rec->take());
			taken = Clock::now();
		}
	}
	double spent = ms_since(begin) / 1000.0;
	last = sample(con->pid());
	stream.finish();
	std::string left = held(d);
	con->close_input();
	int status = con->wait(10000);
	std::string after = held(d);
	// Taken only once console is gone: its answers follow a flush, not a
	// round trip, so the last releases may still be on their way to the
	// server until console's shutdown waits for all of them.
	tally.add(rec->take());

	std::printf("\nsoak: %.1f s against 2560x1440, %ld rounds of %zu requests\n", spent, rounds, std::size(mix));
	std::printf("  %-12s %10s %10s\n", "request", "sent", "ok true");
	for (size_t i = 0; i < std::size(kinds); i++)
		std::printf("  %-12s %10ld %10ld\n", kinds[i], sent[i], oks[i]);
	std::printf("  %-12s %10ld %10ld\n", "alive", alives, alives_ok);
	std::printf("  input: %ld requests, %.0f a second; frames: %ld of %ux%u (%.1f a second), %ld misshapen\n",
	            requests, requests / spent, stream.frames.load(), frame_w, frame_h, stream.frames / spent,
	            stream.misshapen.load());
	std::printf("  the server saw %ld presses, %ld releases, %ld motions\n", tally.presses, tally.releases,
	            tally.motions);
	std::printf("  %-16s %14s %12s %10s\n", "console", "at 1000 req.", "at the end", "may grow");
	std::printf("  %-16s %14ld %12ld %10ld\n", "VmRSS kB", first.rss_kb, last.rss_kb, grow_rss_kb);
	std::printf("  %-16s %14ld %12ld %10ld\n", "[heap] kB", first.heap_kb, last.heap_kb, grow_heap_kb);
	std::printf("  %-16s %14ld %12ld %10ld\n", "descriptors", first.fds, last.fds, grow_fds);
	std::printf("  held before shutdown \"%s\", after \"%s\"; exit status %d\n\n", left.c_str(), after.c_str(),
	            status);

	for (size_t i = 0; i < std::size(kinds); i++)
		EXPECT_EQ(oks[i], sent[i]) << kinds[i] << " requests refused";
	EXPECT_GT(sent[0], 0) << "the run is too short for one round";
	EXPECT_FALSE(stream.stalled) << "frames stopped coming on credit";
	EXPECT_GT(stream.frames.load(), 0);
	EXPECT_EQ(stream.misshapen.load(), 0);
	EXPECT_EQ(tally.presses, tally.releases) << "every press reached the server with its release";
	ASSERT_GE(first.fds, 0) << "no sample after 1000 requests and three frames";
	ASSERT_GE(first.heap_kb, 0) << "no [heap] mapping";
	EXPECT_LE(last.rss_kb - first.rss_kb, grow_rss_kb);
	EXPECT_LE(last.heap_kb - first.heap_kb, grow_heap_kb);
	EXPECT_LE(last.fds - first.fds, grow_fds);
	EXPECT_EQ(left, "");
	EXPECT_EQ(after, "");
	EXPECT_EQ(status, 0);
}

// ---- the tour ---------------------------------------------------------------------------------

struct Step {
	const char* json;
	int ok;
};

const Step tour[] = {
	{R"({"action":"alive"})", 0}, // no lease yet
	{R"({"action":"mouse-move","x":0.5,"y":0.5})", 0},
	{R"({"action":"capture-credit"})", 1}, // waits for capture-start
	{R"({"action":"enable"})", 1},
	{R"({"action":"alive"})", 1},
	{R"({"action":"mouse-move","x":0.25,"y":0.75})", 1},
	{R"({"action":"mouse-down","x":0.5,"y":0.5,"button":1})", 1},
	{R"({"action":"mouse-up","x":0.5,"y":0.5,"button":1})", 1},
	{R"({"action":"wheel","x":0.5,"y":0.5,"deltaX":-100,"deltaY":300})", 1},
	{R"({"action":"key","code":"KeyA","down":true})", 1},
	{R"({"action":"key","code":"KeyA","down":false})", 1},
	{R"({"action":"shortcut","name":"show-desktop"})", 1},
	{R"({"action":"shortcut","name":"close-app"})", 1},
	{R"({"action":"text","text":"Tour, \"1\"\t2\n"})", 1},
	{R"({"action":"mouse-move","x":2,"y":0.5})", 0},
	{R"({"action":"no-such-action"})", 0},
	{R"({"action":"key","code":"ShiftLeft","down":true})", 1},
	{R"({"action":"mouse-down","x":0.5,"y":0.5,"button":0})", 1},
	{R"({"action":"release-all"})", 1},
	{R"({"action":"disable"})", 1},
	{R"({"action":"key","code":"KeyA","down":true})", 0}, // the lease is off
	{R"({"action":"enable"})", 1},
	{R"({"action":"capture-start"})", 1},
};

TEST_F(Soak, EveryActionOnce)
{
	const int slow = 30000; // Valgrind runs console some thirty times slower
	start("2560x1440x24");
	launch_slowly(slow);
	int as_expected = 0;
	for (const Step& s : tour) {
		SCOPED_TRACE(s.json);
		keep_lease(slow);
		int ok = request(s.json, slow);
		EXPECT_EQ(ok, s.ok);
		as_expected += ok == s.ok;
		if (std::strstr(s.json, "\"enable\"") || std::strstr(s.json, "\"disable\"")) {
			leased = std::strstr(s.json, "\"enable\"") != nullptr;
			renewed = Clock::now();
		}
	}
	rec->take();
	std::string after_release_all = held(d);

	// The first frame follows capture-start; each credit brings one more.
	const int frames = 4;
	int whole = 0;
	for (int i = 0; i < frames; i++) {
		if (i) {
			EXPECT_EQ(request(R"({"action":"capture-credit"})", slow), 1);
		}
		uint32_t h[3];
		std::vector<char> px;
		if (!con->video(h, sizeof h, slow))
			break;
		px.resize(h[0]);
		whole += con->video(px.data(), px.size(), slow) && h[1] == frame_w && h[2] == frame_h &&
		         h[0] == frame_w * frame_h * 4;
	}

	// A key and a button held, and no more renewals: the lease runs out.
	// (enable renews it however long the frames took.)
	leased = false;
	EXPECT_EQ(request(R"({"action":"enable"})", slow), 1);
	EXPECT_EQ(request(R"({"action":"key","code":"ControlLeft","down":true})", slow), 1);
	EXPECT_EQ(request(R"({"action":"mouse-down","x":0.5,"y":0.5,"button":2})", slow), 1);
	rec->take();
	std::string holding = held(d);
	auto expiry = Clock::now();
	std::string expired = holding;
	while (!expired.empty() && ms_since(expiry) < slow) {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		expired = held(d);
	}

	// Held again, then the host closes the pipe: shutdown lets go.
	EXPECT_EQ(request(R"({"action":"enable"})", slow), 1);
	EXPECT_EQ(request(R"({"action":"key","code":"AltRight","down":true})", slow), 1);
	EXPECT_EQ(request(R"({"action":"mouse-down","x":0.1,"y":0.9,"button":0})", slow), 1);
	rec->take();
	std::string before_shutdown = held(d);
	con->close_input();
	int status = con->wait(2 * slow);
	std::string after = held(d);

	std::printf("\ntour: %d of %zu requests answered as expected; %d of %d frames whole; alive %ld times\n",
	            as_expected, std::size(tour), whole, frames, alives);
	std::printf("  held after release-all and disable \"%s\"\n", after_release_all.c_str());
	std::printf("  held \"%s\", after the lease ran out \"%s\"\n", holding.c_str(), expired.c_str());
	std::printf("  held \"%s\", after shutdown \"%s\"; exit status %d\n\n", before_shutdown.c_str(),
	            after.c_str(), status);

	EXPECT_EQ(as_expected, (int)std::size(tour));
	EXPECT_EQ(after_release_all, "");
	EXPECT_EQ(whole, frames);
	EXPECT_EQ(holding, "k37 b3");
	EXPECT_EQ(expired, "");
	EXPECT_EQ(before_shutdown, "k108 b1");
	EXPECT_EQ(after, "");
	EXPECT_EQ(status, 0);
}

} // namespace
