// Request dispatch, the input lease, held input and the event loop against
// fake X entry points.
#include <gtest/gtest.h>

#include "cursor.hpp"
#include "unit/fake_x.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class Requests : public testing::Test {
protected:
	void SetUp() override { install_fakes(); }

	// Hands one line to command and returns what it wrote to standard output.
	static std::string ask(const std::string& line)
	{
		testing::internal::CaptureStdout();
		command(line.c_str());
		return testing::internal::GetCapturedStdout();
	}
	static std::string ack(const std::string& id, bool ok)
	{
		return "{\"requestId\":\"" + id + "\",\"ok\":" + (ok ? "true" : "false") + "}\n";
	}
	static void hold_lease() { ask("{\"action\":\"enable\"}"); }
	static void press(int code) { ASSERT_TRUE(key(code, 1)); }
	static size_t flushes() { return only('f').size(); }
};

// ---- acknowledgements ---------------------------------------------------------

struct Reply {
	const char* what;
	std::string line;
	std::string out;
	bool flushed;
};

const std::string n79(79, 'n');
const std::string n80(80, 'n');

const Reply replies[] = {
	{"control action", R"({"action":"capture-start","requestId":"r1"})", R"({"requestId":"r1","ok":true})"
	                                                                          "\n",
	 true},
	{"members in any order, blanks", "{ \"requestId\" : \"r2\" , \"action\" :\t\"capture-credit\" }",
	 R"({"requestId":"r2","ok":true})"
	 "\n",
	 true},
	{"no action", R"({"requestId":"r1"})", "", false},
	{"numeric action", R"({"action":5,"requestId":"r1"})", "", false},
	{"action with a bad escape", R"({"action":"en\u0061ble","requestId":"r1"})", "", false},
	{"unterminated action", R"({"requestId":"r1","action":"capture-credit)", "", false},
	{"action of 80 characters", "{\"action\":\"" + n80 + "\",\"requestId\":\"r1\"}", "", false},
	{"action of 79 characters is unknown", "{\"action\":\"" + n79 + "\",\"requestId\":\"r1\"}",
	 R"({"requestId":"r1","ok":false})"
	 "\n",
	 true},
	{"action in other case", R"({"action":"Enable","requestId":"r1"})", R"({"requestId":"r1","ok":false})"
	                                                                     "\n",
	 true},
	{"action with a trailing space", R"({"action":"enable ","requestId":"r1"})",
	 R"({"requestId":"r1","ok":false})"
	 "\n",
	 true},
	{"nested action only", R"({"x":{"action":"capture-credit"},"requestId":"r1"})", "", false},
	{"no requestId", R"({"action":"capture-credit"})", "", true},
	{"numeric requestId", R"({"action":"capture-credit","requestId":7})", "", true},
	{"empty requestId", R"({"action":"capture-credit","requestId":""})", "", true},
	{"requestId with a unicode escape", R"({"action":"capture-credit","requestId":"a\u0041"})", "", true},
	{"requestId of 80 characters", "{\"action\":\"capture-credit\",\"requestId\":\"" + n80 + "\"}", "", true},
	{"requestId of 79 characters", "{\"action\":\"capture-credit\",\"requestId\":\"" + n79 + "\"}",
	 "{\"requestId\":\"" + n79 + "\",\"ok\":true}\n", true},
	{"requestId kept", R"({"action":"capture-credit","requestId":"AZaz09-x"})", R"({"requestId":"AZaz09-x","ok":true})"
	                                                                     "\n",
	 true},
	{"requestId sanitised", "{\"action\":\"capture-credit\",\"requestId\":\"a b.c_d/e\\\\f\\\"g\\n\xc3\xa9\"}",
	 R"({"requestId":"a_b_c_d_e_f_g___","ok":true})"
	 "\n",
	 true},
	{"carriage return stays in the line", "{\"action\":\"capture-credit\",\"requestId\":\"r1\"}\r",
	 R"({"requestId":"r1","ok":true})"
	 "\n",
	 true},
	{"empty line", "", "", false},
};

TEST_F(Requests, Acknowledgements)
{
	for (const Reply& r : replies) {
		SCOPED_TRACE(r.what);
		install_fakes();
		EXPECT_EQ(ask(r.line), r.out);
		EXPECT_EQ(flushes(), r.flushed ? 1u : 0u);
	}
}

// ---- the lease ------------------------------------------------------------------

TEST_F(Requests, AliveAnswersWhetherTheLeaseIsHeld)
{
	EXPECT_EQ(ask(R"({"action":"alive","requestId":"a"})"), ack("a", false));
	EXPECT_EQ(enabled, 0) << "alive never turns the lease on";
	EXPECT_EQ(ask(R"({"action":"enable","requestId":"e"})"), ack("e", true));
	EXPECT_EQ(ask(R"({"action":"alive","requestId":"a"})"), ack("a", true));
	EXPECT_EQ(ask(R"({"action":"disable","requestId":"d"})"), ack("d", true));
	EXPECT_EQ(ask(R"({"action":"alive","requestId":"a"})"), ack("a", false));
}

TEST_F(Requests, GateAdmitsInputOnlyUnderALiveLease)
{
	struct Case {
		int enabled;
		double age;
		int admitted;
	};
	const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {1, 1799.999, 1}, {1, 1800, 0}, {1, 5000, 0}};
	clock_source = fixed_clock;
	fake_now = 1e6;
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " age " << c.age);
		enabled = c.enabled;
		lease = fake_now - c.age;
		EXPECT_EQ(admitted(), c.admitted);
	}
}

TEST_F(Requests, LoopEndsTheLeaseOnlyOnceOlderThan1800)
{
	clock_source = fixed_clock;
	fake_now = 1e6;
	hold_lease();
	press(30);
	fake_now += 1800;
	tick();
	EXPECT_EQ(enabled, 1) << "exactly 1800 ms: input is refused, the lease not yet ended";
	EXPECT_EQ(keys[30], 1);
	EXPECT_EQ(admitted(), 0);
	fake_now += 0.001;
	tick();
	EXPECT_EQ(enabled, 0);
	EXPECT_EQ(keys[30], 0);
}

TEST_F(Requests, RefusedInputSendsNothingButFlushes)
{
	struct Case {
		const char* line;
		int lease_on;
	};
	const Case cases[] = {
		{R"({"action":"mouse-move","x":0.5,"y":0.5,"requestId":"i"})", 0},
		{R"({"action":"key","code":"KeyA","down":true,"requestId":"i"})", 0},
		{R"({"action":"jump","requestId":"i"})", 0},
		{R"({"action":"jump","requestId":"i"})", 1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.line << " lease " << c.lease_on);
		install_fakes();
		if (c.lease_on)
			hold_lease();
		fake.events.clear();
		EXPECT_EQ(ask(c.line), ack("i", false));
		EXPECT_EQ(fake.events, (std::vector<Event>{{'f', 0, 0}}));
	}
}

TEST_F(Requests, ReleaseAllKeepsTheLease)
{
	hold_lease();
	press(30);
	EXPECT_EQ(ask(R"({"action":"release-all","requestId":"r"})"), ack("r", true));
	EXPECT_EQ(enabled, 1);
	EXPECT_TRUE(admitted());
	EXPECT_EQ(keys[30], 0);
}

TEST_F(Requests, ControlActionsReleaseHeldInputFirst)
{
	for (const char* action : {"enable", "disable", "release-all"}) {
		SCOPED_TRACE(action);
		install_fakes();
		press(30);
		ASSERT_TRUE(button(2, 1));
		fake.events.clear();
		ask(std::string("{\"action\":\"") + action + "\"}");
		// key up, button up, the release's flush, the request's flush
		EXPECT_EQ(fake.events, (std::vector<Event>{{'k', 38, 0}, {'b', 3, 0}, {'f', 0, 0}, {'f', 0, 0}}));
	}
}

TEST_F(Requests, EnableRenewsAndDisableKeepsTheLeaseTime)
{
	clock_source = fixed_clock;
	fake_now = 1000;
	hold_lease();
	EXPECT_EQ(lease, 1000);
	fake_now = 1500;
	ask(R"({"action":"disable"})");
	EXPECT_EQ(enabled, 0);
	EXPECT_EQ(lease, 1000) << "disable keeps the time";
	fake_now = 2200;
	ask(R"({"action":"alive"})");
	EXPECT_EQ(lease, 2200) << "alive renews the time even while off";
	EXPECT_EQ(enabled, 0);
	fake_now = 2900;
	hold_lease();
	ask(R"({"action":"alive"})");
	EXPECT_EQ(lease, 2900);
}

TEST_F(Requests, CaptureFlags)
{
	EXPECT_EQ(ask(R"({"action":"capture-credit","requestId":"c"})"), ack("c", true));
	EXPECT_EQ(capture, 0) << "a credit alone does not start capture";
	EXPECT_EQ(credit, 1);
	credit = 0;
	EXPECT_EQ(ask(R"({"action":"capture-start","requestId":"s"})"), ack("s", true));
	EXPECT_EQ(capture, 1);
	EXPECT_EQ(credit, 1);
	for (const char* action : {"disable", "release-all", "enable"})
		ask(std::string("{\"action\":\"") + action + "\"}");
	EXPECT_EQ(capture, 1) << "nothing stops capture";
}

// "interval" and "changed-only" are checked before capture-start does
// anything: a refused request leaves capture, the credit, the pace, the
// choice of changed frames and the pointer as they were (here: capture
// off, no credit, a pace of 250 ms, changed frames only, the pointer on).
TEST_F(Requests, CaptureStartMembers)
{
	struct Case {
		const char* members;
		bool ok;
		double interval; // once taken
		int only;
	};
	const Case cases[] = {
		{"", true, 100, 0},
		{R"(,"interval":16)", true, 16, 0},
		{R"(,"interval":16.5)", true, 16.5, 0},
		{R"(,"interval":16.67)", true, 16.67, 0},
		{R"(,"interval":1000)", true, 1000, 0},
		{R"(,"interval":1e3)", true, 1000, 0},
		{R"(,"interval" : 33 ,"changed-only" : true )", true, 33, 1},
		{R"(,"changed-only":true)", true, 100, 1},
		{R"(,"changed-only":false)", true, 100, 0},
		{R"(,"changed-only":true )", true, 100, 1},
		{R"(,"interval":15.9)", false, 0, 0},
		{R"(,"interval":15.999999)", false, 0, 0},
		{R"(,"interval":1000.1)", false, 0, 0},
		{R"(,"interval":-5)", false, 0, 0},
		{R"(,"interval":-0)", false, 0, 0},
		{R"(,"interval":"33")", false, 0, 0},
		{R"(,"interval":null)", false, 0, 0},
		{R"(,"interval":true)", false, 0, 0},
		{R"(,"interval":NaN)", false, 0, 0},
		{R"(,"interval":nan)", false, 0, 0},
		{R"(,"interval":-Infinity)", false, 0, 0},
		{R"(,"interval":1e999)", false, 0, 0},
		{R"(,"interval":)", false, 0, 0},
		{R"(,"interval":{"ms":33})", false, 0, 0},
		{R"(,"changed-only":1)", false, 0, 0},
		{R"(,"changed-only":"true")", false, 0, 0},
		{R"(,"changed-only":null)", false, 0, 0},
		{R"(,"changed-only":True)", false, 0, 0},
		{R"(,"changed-only":truex)", false, 0, 0},
		{R"(,"changed-only":falsely)", false, 0, 0},
		{R"(,"changed-only":)", false, 0, 0},
		{R"(,"interval":33,"changed-only":"yes")", false, 0, 0},
		{R"(,"changed-only":false,"interval":2000)", false, 0, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.members);
		install_fakes();
		install_cursor_fakes();
		ask(R"({"action":"capture-start","interval":250,"changed-only":true,"cursor":true})");
		capture = credit = forced = 0;
		// The members last, so that a value is also seen right before the
		// object's end.
		std::string line = std::string(R"({"requestId":"s","action":"capture-start")") + c.members + "}";
		EXPECT_EQ(ask(line), ack("s", c.ok));
		EXPECT_EQ(capture, c.ok);
		EXPECT_EQ(credit, c.ok);
		EXPECT_EQ(forced, c.ok);
		EXPECT_EQ(interval, c.ok ? c.interval : 250);
		EXPECT_EQ(changed_only, c.ok ? c.only : 1);
		EXPECT_EQ(cursor_on, c.ok ? 0 : 1);
	}
}

// ---- held input -----------------------------------------------------------------

TEST_F(Requests, KeyAndButtonRanges)
{
	struct Case {
		int (*send)(int, int);
		int index;
		int ok;
		Event sent;
	};
	const Case cases[] = {
		{key, 0, 1, {'k', 8, 1}},   {key, 247, 1, {'k', 255, 1}}, {key, 248, 0, {}},
		{key, -1, 0, {}},           {button, 0, 1, {'b', 1, 1}},  {button, 2, 1, {'b', 3, 1}},
		{button, 3, 0, {}},         {button, -1, 0, {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.index);
		install_fakes();
		EXPECT_EQ(c.send(c.index, 1), c.ok);
		EXPECT_EQ(fake.events, c.ok ? std::vector<Event>{c.sent} : std::vector<Event>{});
		int marks = 0;
		for (unsigned char k : keys)
			marks += k;
		for (unsigned char b : buttons)
			marks += b;
		EXPECT_EQ(marks, c.ok) << "a press is recorded exactly when it was sent";
		if (c.ok) {
			EXPECT_EQ(c.send == key ? keys[c.index] : buttons[c.index], 1);
		}
	}
}

TEST_F(Requests, ReleaseRetriesWhatXRefused)
{
	press(30);
	press(42);
	ASSERT_TRUE(button(0, 1));
	fake.refuse_key = 1;
	release();
	EXPECT_EQ(keys[30], 1);
	EXPECT_EQ(keys[42], 1);
	EXPECT_EQ(buttons[0], 0);
	fake.refuse_key = 0;
	fake.events.clear();
	release();
	EXPECT_EQ(fake.events, (std::vector<Event>{{'k', 38, 0}, {'k', 50, 0}, {'f', 0, 0}}));
	EXPECT_EQ(keys[30] + keys[42], 0);
}

TEST_F(Requests, RefusedPressIsNotRecorded)
{
	fake.refuse_key = 1;
	fake.refuse_button = 1;
	EXPECT_EQ(key(30, 1), 0);
	EXPECT_EQ(button(1, 1), 0);
	EXPECT_EQ(keys[30], 0);
	EXPECT_EQ(buttons[1], 0);
}

TEST_F(Requests, ShutdownWaitsForTheServerAfterReleasing)
{
	press(30);
	fake.events.clear();
	shutdown();
	EXPECT_EQ(fake.events, (std::vector<Event>{{'k', 38, 0}, {'f', 0, 0}, {'s', 0, 0}}));
}

// ---- the timed half of a pass -----------------------------------------------------

TEST_F(Requests, LeaseExpiresOnlyOnceOlderThan1800ms)
{
	// A clock that stands still: under an emulator on a busy machine the
	// 0.1 ms margins below could pass between two readings of a real one.
	clock_source = fixed_clock;
	fake_now = 1e6;
	hold_lease();
	press(30);
	lease = now() - 1799.9;
	tick();
	EXPECT_EQ(enabled, 1);
	EXPECT_EQ(keys[30], 1);
	lease = now() - 1800.1;
	tick();
	EXPECT_EQ(enabled, 0);
	EXPECT_EQ(keys[30], 0);
}

TEST_F(Requests, AliveAfterTheDeadlineButBeforeTheLoopRenews)
{
	hold_lease();
	lease = now() - 1900;
	EXPECT_EQ(ask(R"({"action":"alive","requestId":"a"})"), ack("a", true));
	tick();
	EXPECT_EQ(enabled, 1);
}

TEST_F(Requests, FramePacing)
{
	struct Case {
		const char* what;
		int capture, credit;
		double since; // ms since the last frame
		bool taken;
	};
	const Case cases[] = {
		{"due", 1, 1, 100, true},
		{"long overdue", 1, 1, 1e9, true},
		{"too soon", 1, 1, 99.999, false},
		{"no credit", 1, 0, 1e9, false},
		{"capture off", 0, 1, 1e9, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		install_fakes();
		clock_source = fixed_clock;
		fake_now = 2e9;
		capture = c.capture;
		credit = c.credit;
		last_frame = fake_now - c.since;
		double before = last_frame;
		tick();
		EXPECT_EQ(fake.attribute_reads, c.taken ? 1 : 0);
		EXPECT_EQ(last_frame, c.taken ? fake_now : before) << "stamped before the attempt";
	}
}

// The asked interval paces frames to the microsecond.
TEST_F(Requests, FramePacingAtAnInterval)
{
	struct Case {
		double interval, since;
		bool taken;
	};
	const Case cases[] = {
		{33, 33, true},         {33, 32.999, false}, {16, 16, true},      {16, 15.999, false},
		{16.67, 16.67, true},   {16.67, 16.669, false}, {1000, 999.9, false}, {1000, 1000, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.interval << " ms, " << c.since << " since");
		install_fakes();
		clock_source = fixed_clock;
		fake_now = 2e9;
		capture = credit = 1;
		interval = c.interval;
		last_frame = fake_now - c.since;
		tick();
		EXPECT_EQ(fake.attribute_reads, c.taken ? 1 : 0);
	}
}

// A pass sleeps 20 ms while no frame is owed; while one is, until it falls
// due (or the lease runs out), to the microsecond: 16.67 ms is not
// rounded to 17, nor to 20.
TEST_F(Requests, WaitOfAPass)
{
	struct Case {
		const char* what;
		int capture, credit, lease;
		double interval, since, lease_age;
		double wait;
	};
	const Case cases[] = {
		{"capture off", 0, 1, 0, 16.67, 0, 0, 20},
		{"no credit", 1, 0, 0, 16.67, 0, 0, 20},
		{"no credit, slow pace", 1, 0, 0, 1000, 0, 0, 20},
		{"16.67 ms pace, frame just taken", 1, 1, 0, 16.67, 0, 0, 16.67},
		{"16.67 ms pace, 5.5 ms on", 1, 1, 0, 16.67, 5.5, 0, 11.17},
		{"33 ms pace, 0.25 ms on", 1, 1, 0, 33, 0.25, 0, 32.75},
		{"1000 ms pace", 1, 1, 0, 1000, 100, 0, 900},
		{"overdue", 1, 1, 0, 33, 50, 0, 0},
		{"the lease runs out first", 1, 1, 1, 1000, 0, 1790.5, 9.5},
		{"the frame falls due first", 1, 1, 1, 16, 0, 100, 16},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		install_fakes();
		clock_source = fixed_clock;
		fake_now = 1e6;
		capture = c.capture;
		credit = c.credit;
		enabled = c.lease;
		lease = fake_now - c.lease_age;
		interval = c.interval;
		last_frame = fake_now - c.since;
		EXPECT_NEAR(wait_time(), c.wait, 1e-6);
	}
}

TEST_F(Requests, FailedCaptureRetriesAfterTheSpacing)
{
	capture = credit = 1;
	tick(); // the first frame of the process is due at once
	EXPECT_EQ(fake.attribute_reads, 1);
	EXPECT_EQ(credit, 1) << "a failed capture keeps the credit";
	tick();
	EXPECT_EQ(fake.attribute_reads, 1) << "and is not repeated before 100 ms";
}

// ---- the loop ---------------------------------------------------------------------

class Loop : public Requests {
protected:
	void SetUp() override
	{
		Requests::SetUp();
		ASSERT_EQ(pipe(fds), 0);
	}
	void TearDown() override
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
	void put(const std::string& bytes) { ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
	void hang_up()
	{
		close(fds[1]);
		fds[1] = -1;
	}
	// Runs the loop until it ends by itself; returns the acknowledgements.
	std::string serve_all()
	{
		testing::internal::CaptureStdout();
		serve(fds[0]);
		return testing::internal::GetCapturedStdout();
	}
	int fds[2] = {-1, -1};
};

std::string req(const char* id)
{
	return std::string("{\"action\":\"alive\",\"requestId\":\"") + id + "\"}";
}

TEST_F(Loop, LinesOfOneReadAreHandledInOrder)
{
	fake.stop_after_flushes = 3;
	put(req("a") + "\n" + req("b") + "\n" + req("c") + "\n");
	EXPECT_EQ(serve_all(), ack("a", false) + ack("b", false) + ack("c", false));
}

// Events that X sends unasked (a keyboard map changed) are taken off the
// library's queue by the loop, so they cannot pile up over a long run.
TEST_F(Loop, EventsAreTakenOffTheQueueEachPass)
{
	fake.queued = {MappingNotify, MappingNotify};
	std::thread later([&] {
		usleep(50000);
		hang_up();
	});
	serve_all();
	later.join();
	EXPECT_TRUE(fake.queued.empty());
}

TEST_F(Loop, SplitLineWaitsForItsNewline)
{
	// The first pass reads half a line; a pass later the rest arrives.
	fake.stop_after_flushes = 1;
	std::string line = req("split") + "\n";
	put(line.substr(0, 10));
	std::thread rest([&] {
		usleep(50000);
		put(line.substr(10));
	});
	std::string out = serve_all();
	rest.join();
	EXPECT_EQ(out, ack("split", false));
}

TEST_F(Loop, HangUpEndsTheLoopWithoutReadingWhatIsLeft)
{
	put(req("lost") + "\n");
	hang_up();
	EXPECT_EQ(serve_all(), "");
}

TEST_F(Loop, StopFlagEndsTheLoop)
{
	alive = 0;
	put(req("a") + "\n");
	EXPECT_EQ(serve_all(), "") << "no pass runs once stopped";
}

TEST_F(Loop, LongestLineIsHandled)
{
	// 32766 bytes before the newline: the request padded with blanks.
	std::string line = req("long");
	line += std::string(32766 - line.size(), ' ');
	fake.stop_after_flushes = 1;
	put(line + "\n");
	EXPECT_EQ(serve_all(), ack("long", false));
}

TEST_F(Loop, OverlongLineEndsTheLoop)
{
	std::string line = req("long");
	line += std::string(32767 - line.size(), ' ');
	std::thread writer([&] { put(line + "\n" + req("after") + "\n"); });
	EXPECT_EQ(serve_all(), "");
	close(fds[0]); // lets the writer finish if the pipe is full
	fds[0] = -1;
	writer.join();
}

TEST_F(Loop, LinesWithNulBytesAreDroppedAndLaterLinesHandled)
{
	const std::string nul(1, '\0');
	fake.stop_after_flushes = 2;
	put(nul + req("before") + "\n" + req("inside").insert(10, nul) + "\n" + req("after") + nul + "\n" +
	    req("c") + "\n" + nul + "\n" + req("e") + "\n");
	EXPECT_EQ(serve_all(), ack("c", false) + ack("e", false));
}

// ---- the host's lines while a request keeps console busy ----------------------------

// A host on console's own clock: every reading of the clock moves it on by
// 50 ms, and the host's lines due by then go into the pipe.
struct Due {
	double at;
	std::string line;
};
std::vector<Due> host_lines;
size_t host_next;
int host_fd = -1;

double host_clock()
{
	fake_now += 50;
	for (; host_next < host_lines.size() && host_lines[host_next].at <= fake_now; host_next++) {
		const std::string& l = host_lines[host_next].line;
		if (write(host_fd, l.data(), l.size()) != (ssize_t)l.size())
			ADD_FAILURE() << "the pipe took only part of " << l;
	}
	return fake_now;
}

struct Busy {
	const char* what;
	bool renews;        // the host sends "alive" every 500 ms
	const char* behind; // a request right behind the text, or null
	std::string acks;   // the answers to the text, the request behind it and a key after them
};

// The text needs more codes than the map has free (two): typing it waits
// for codes to be old three times, seconds in all.  What the host sends
// meanwhile is read at once, but only an "alive" counts then: the other
// lines are handled, and answered, in their turn.  capture-start at the
// end lets the loop stop at its first frame.
const Busy busy[] = {
	{"alive every 500 ms", true, nullptr, "t true,k true,"},
	{"nothing", false, nullptr, "t false,k false,"},
	{"a disable right behind, then alive every 500 ms", true, R"({"action":"disable","requestId":"b"})",
	 "t true,b true,k false,"},
	{"an enable right behind, then nothing", false, R"({"action":"enable","requestId":"b"})",
	 "t false,b true,k true,"},
};

// The answers as "id ok," in the order they came.
std::string answers(const std::string& out)
{
	std::string s;
	for (size_t at = 0; (at = out.find("{\"requestId\":\"", at)) != std::string::npos; at++) {
		size_t id = at + 14;
		s += out.substr(id, out.find('"', id) - id);
		s += out.find("\"ok\":true", at) == out.find("\"ok\":", at) ? " true," : " false,";
	}
	return s;
}

TEST_F(Loop, WhatTheHostSendsMeanwhileIsReadButHandledInItsTurn)
{
	for (const Busy& b : busy) {
		SCOPED_TRACE(b.what);
		install_fakes();
		for (int& fd : fds)
			close(fd);
		ASSERT_EQ(pipe(fds), 0);
		two_free_codes();
		fake.stop_at_capture = 1;
		fake_now = 1e6;
		clock_source = host_clock;
		host_fd = fds[1];
		host_next = 0;
		host_lines.clear();
		for (int i = 1; b.renews && i <= 20; i++)
			host_lines.push_back({fake_now + 500 * i, "{\"action\":\"alive\"}\n"});
		std::string lines = "{\"action\":\"enable\"}\n"
		                    "{\"action\":\"text\",\"text\":\"qweqwe\",\"requestId\":\"t\"}\n";
		if (b.behind)
			lines += std::string(b.behind) + "\n";
		lines += "{\"action\":\"key\",\"code\":\"KeyA\",\"down\":true,\"requestId\":\"k\"}\n"
		         "{\"action\":\"capture-start\"}\n";
		put(lines);
		EXPECT_EQ(answers(serve_all()), b.acks);
		EXPECT_GT(fake_now - 1e6, 2000) << "the text kept console busy longer than a lease lasts";
	}
}

} // namespace
