// Typed text against Xvfb on keyboards in the states real desktops are in:
// Caps Lock or Shift Lock on, two layouts with either one active, a layout
// whose AltGr key is elsewhere, one without Latin letters, dead keys, keys the
// host holds.  What counts is what a focused window receives through
// XLookupString; the map, the locks and the active group must be as they were
// once console has let go, and the host's keys still down.
#include <gtest/gtest.h>

#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string printable()
{
	std::string s;
	for (int c = 0x20; c <= 0x7e; c++)
		s += (char)c;
	return s;
}

std::string text_request(const std::string& s)
{
	return R"({"action":"text","text":")" + json_string(s) + "\"}";
}

// The keymap once it is back to `want`, or as it is after three seconds:
// console puts bound codes back a second after the last key event on them,
// when a program that reads late has had its time to read them.
std::string keymap_back(const std::string& name, const std::string& want)
{
	std::string now;
	for (int i = 0; i < 60 && (now = keymap(name)) != want; i++)
		usleep(50 * 1000);
	return now;
}

// The active group and the locked modifiers, as "group 1 locked 0x2".
std::string locks(Display* d)
{
	XkbStateRec st;
	XkbGetState(d, XkbUseCoreKbd, &st);
	char buf[64];
	std::snprintf(buf, sizeof buf, "group %d locked 0x%x", st.group, st.locked_mods);
	return buf;
}

void set_locks(Display* d, int group, unsigned int locked)
{
	XkbLockGroup(d, XkbUseCoreKbd, (unsigned)group);
	XkbLockModifiers(d, XkbUseCoreKbd, 0xff, locked);
	XSync(d, False);
}

// A real desktop's keyboard: evdev key codes, as console's key names assume.
void keyboard(const std::string& name, const std::vector<std::string>& layout)
{
	std::vector<std::string> args = {"-rules", "evdev", "-model", "pc105", "-option", ""};
	args.insert(args.end(), layout.begin(), layout.end());
	set_keyboard(name, args);
}

struct Case {
	const char* what;
	std::vector<std::string> layout; // setxkbmap arguments
	int group;                       // the active group
	unsigned int locked;             // locked modifiers
	const char* held;                // a key the host holds down, or null
	int held_kc;                     // its X keycode
	// The string typed at once when not every character: under Shift Lock
	// the first level of every key takes a bound key of its own, and the
	// server's 19 empty key codes do not hold all 47 of them.
	const char* whole = nullptr;
};

const Case cases[] = {
	{"us with Caps Lock", {"-layout", "us"}, 0, LockMask, nullptr, 0},
	{"de with Caps Lock", {"-layout", "de"}, 0, LockMask, nullptr, 0},
	{"fr with Caps Lock", {"-layout", "fr"}, 0, LockMask, nullptr, 0},
	{"us with Shift Lock", {"-layout", "us", "-option", "caps:shiftlock"}, 0, ShiftMask, nullptr, 0,
	 "Hello, World 123 ~/notes"},
	{"us,de with us active", {"-layout", "us,de"}, 0, 0, nullptr, 0},
	{"us,de with de active", {"-layout", "us,de"}, 1, 0, nullptr, 0},
	{"us,ru with us active", {"-layout", "us,ru"}, 0, 0, nullptr, 0},
	{"us,ru with ru active", {"-layout", "us,ru"}, 1, 0, nullptr, 0},
	{"ru,us with ru active", {"-layout", "ru,us"}, 0, 0, nullptr, 0},
	{"ru,us with us active", {"-layout", "ru,us"}, 1, 0, nullptr, 0},
	{"neo,de with neo active", {"-layout", "de,de", "-variant", "neo,"}, 0, 0, nullptr, 0},
	{"neo,de with de active", {"-layout", "de,de", "-variant", "neo,"}, 1, 0, nullptr, 0},
	{"gr, no Latin letters", {"-layout", "gr"}, 0, 0, nullptr, 0},
	{"de, dead keys", {"-layout", "de"}, 0, 0, nullptr, 0},
	{"fr, dead keys", {"-layout", "fr"}, 0, 0, nullptr, 0},
	{"us, host holds Shift", {"-layout", "us"}, 0, 0, "ShiftLeft", 50},
	{"de, host holds AltGr", {"-layout", "de"}, 0, 0, "AltRight", 108},
	{"us, host holds Control", {"-layout", "us"}, 0, 0, "ControlLeft", 37},
};

class Typing : public Desktop {
protected:
	// Sends each character as its own request, then the whole string; the
	// window reads what arrives after each request, as an application that
	// keeps up does, and the lease is renewed on the way.
	void type_all(Typist& window, const std::string& all, const std::string& whole)
	{
		std::string want;
		for (char c : all) {
			EXPECT_TRUE(ask(text_request(std::string(1, c)))) << "character " << c;
			want += c;
			EXPECT_EQ(window.text(want.size()), want);
			if (want.size() % 16 == 0) {
				ASSERT_TRUE(ask(R"({"action":"alive"})"));
			}
		}
		EXPECT_TRUE(ask(text_request(whole)));
		EXPECT_EQ(window.text(all.size() + whole.size()), all + whole);

	}
};

// One server and one console serve every keyboard: the layout changes under
// console between cases, as it does on a desktop.
TEST_F(Typing, EveryCharacterArrivesOnEveryKeyboard)
{
	start();
	launch();
	const std::string all = printable();
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		keyboard(x->name(), c.layout);
		set_locks(d, c.group, c.locked);
		std::string map = keymap(x->name());
		std::string state = locks(d);
		ASSERT_NE(map, "");
		Typist window(x->name());
		enable();
		if (c.held) {
			ASSERT_TRUE(ask(std::string(R"({"action":"key","down":true,"code":")") + c.held + "\"}"));
		}
		type_all(window, all, c.whole ? c.whole : all);
		EXPECT_EQ(locks(d), state);
		if (c.held) {
			rec->take();
			EXPECT_EQ(held(d), std::string("k").append(std::to_string(c.held_kc))) << "the host's key is down again";
		}
		ASSERT_TRUE(ask(R"({"action":"disable"})"));
		rec->take();
		EXPECT_EQ(held(d), "");
		EXPECT_EQ(keymap_back(x->name(), map), map) << "the map is as it was";
		EXPECT_EQ(locks(d), state);
	}
}

// Ways the lease ends while console holds keys bound for characters the
// layout lacks: each puts the map back, also when it comes right behind the
// request that bound them.
struct LeaseEnd {
	const char* what;
	const char* request; // null: the lease runs out
};

const LeaseEnd lease_ends[] = {
	{"disable", R"({"action":"disable"})"},
	{"enable", R"({"action":"enable"})"},
	{"expiry", nullptr},
};

TEST_F(Typing, TheMapIsPutBackWhenTheLeaseEnds)
{
	start();
	keyboard(x->name(), {"-layout", "gr"});
	std::string map = keymap(x->name());
	launch();
	for (const LeaseEnd& e : lease_ends) {
		SCOPED_TRACE(e.what);
		Typist window(x->name());
		enable();
		ASSERT_TRUE(ask(text_request("~/notes.txt")));
		// A slow application reads its events a second later: the keys are
		// still bound, so it still gets every character.
		usleep(1000 * 1000);
		ASSERT_TRUE(ask(R"({"action":"alive"})"));
		EXPECT_EQ(window.text(11), "~/notes.txt");
		EXPECT_TRUE(ask(R"({"action":"release-all"})"));
		EXPECT_TRUE(ask(text_request("www.example.org"))) << "release-all keeps the bindings usable";
		EXPECT_EQ(window.text(26), "~/notes.txtwww.example.org");
		if (e.request) {
			ASSERT_TRUE(ask(e.request));
		} else {
			usleep(2100 * 1000);
		}
		EXPECT_EQ(keymap_back(x->name(), map), map);
	}
	// The lease ended by the line right behind the text request.
	enable();
	con->send(text_request("Hello") + "\n" + R"({"action":"disable","requestId":"end"})" + "\n");
	EXPECT_EQ(con->line().rfind("{\"requestId\":\"end\"", 0), 0u);
	EXPECT_EQ(keymap_back(x->name(), map), map);
}

struct Ending {
	const char* what;
	void (*end)(Console&);
};

const Ending endings[] = {
	{"SIGTERM", [](Console& c) { kill(c.pid(), SIGTERM); }},
	{"standard input closed", [](Console& c) { c.close_input(); }},
};

TEST_F(Typing, TheMapIsPutBackWhenConsoleEnds)
{
	start();
	keyboard(x->name(), {"-layout", "ru"});
	std::string map = keymap(x->name());
	for (const Ending& e : endings) {
		SCOPED_TRACE(e.what);
		launch();
		enable();
		ASSERT_TRUE(ask(text_request("ls ~/docs")));
		e.end(*con);
		EXPECT_EQ(con->wait(5000), 0);
		EXPECT_EQ(keymap(x->name()), map);
		con.reset();
	}
}

// A layout change while keys are bound: the new map is the one to keep, and
// typing goes on from it.
TEST_F(Typing, ALayoutChangeMeanwhileStartsFromTheNewMap)
{
	start();
	keyboard(x->name(), {"-layout", "gr"});
	launch();
	enable();
	ASSERT_TRUE(ask(text_request("abc")));
	keyboard(x->name(), {"-layout", "de"});
	std::string map = keymap(x->name());
	Typist window(x->name());
	ASSERT_TRUE(ask(text_request("yz^")));
	EXPECT_EQ(window.text(3), "yz^");
	ASSERT_TRUE(ask(R"({"action":"disable"})"));
	EXPECT_EQ(keymap_back(x->name(), map), map);
}

// A latch the user set before the request (a layout, Shift) is used up by
// the first key press: only the first character may be typed in the latched
// state.  On us,de the key of u with diaeresis gives [ in the us layout.
struct UserLatch {
	const char* what;
	std::vector<std::string> layout;
	int group;          // the group the user latched
	unsigned int mods;  // the modifiers the user latched
	const char* text;   // in Latin-1, as the window receives it
	const char* json;   // the same inside a JSON string
};

const UserLatch user_latches[] = {
	{"de latched, its character twice", {"-layout", "us,de"}, 1, 0, "\xfc\xfc", "\\u00fc\\u00fc"},
	{"de latched, characters of both layouts", {"-layout", "us,de"}, 1, 0, "[\xfc[", "[\\u00fc["},
	{"Shift latched", {"-layout", "us"}, 0, ShiftMask, "AAb", "AAb"},
};

TEST_F(Typing, AUserLatchHoldsForTheFirstCharacterOnly)
{
	start();
	launch();
	for (const UserLatch& l : user_latches) {
		SCOPED_TRACE(l.what);
		keyboard(x->name(), l.layout);
		set_locks(d, 0, 0);
		Typist window(x->name());
		enable();
		XkbLatchGroup(d, XkbUseCoreKbd, (unsigned)l.group);
		XkbLatchModifiers(d, XkbUseCoreKbd, l.mods, l.mods);
		XSync(d, False);
		EXPECT_TRUE(ask(R"({"action":"text","text":")" + std::string(l.json) + "\"}"));
		std::string want = l.text;
		EXPECT_EQ(window.text(want.size()), want);
		EXPECT_EQ(locks(d), "group 0 locked 0x0");
		ASSERT_TRUE(ask(R"({"action":"disable"})"));
	}
}

// ---- a long text and the lease -----------------------------------------------------

typedef std::chrono::steady_clock Clock;

long long ms_since(Clock::time_point t)
{
	return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Every Latin-1 character from U+00A1 on, three times over, as the window
// receives them (XLookupString gives Latin-1).  No key of the us layout
// gives one, and the server's empty key codes do not hold them all at once:
// console takes codes again once their last use is old, waiting up to a
// second each time, so the text keeps it busy for seconds.
std::string latin1()
{
	std::string s;
	for (int i = 0; i < 3; i++)
		for (int c = 0xa1; c <= 0xff; c++)
			s += (char)c;
	return s;
}

// The same as the inside of a JSON string.
std::string escaped(const std::string& latin)
{
	std::string s;
	char buf[8];
	for (unsigned char c : latin) {
		std::snprintf(buf, sizeof buf, "\\u%04x", c);
		s += buf;
	}
	return s;
}

// A host that renews the lease every 500 ms on a thread of its own, with
// no identifier (so no answer), until it stops.
class Renewer {
public:
	explicit Renewer(Console& c)
		: thread_([this, &c] {
			  while (!done_) {
				  c.send("{\"action\":\"alive\"}\n");
				  std::this_thread::sleep_for(std::chrono::milliseconds(500));
			  }
		  })
	{
	}
	~Renewer() { stop(); }
	void stop()
	{
		done_ = true;
		if (thread_.joinable())
			thread_.join();
	}

private:
	std::atomic<bool> done_{false};
	std::thread thread_;
};

std::string answer(const char* id, bool ok)
{
	return std::string("{\"requestId\":\"") + id + "\",\"ok\":" + (ok ? "true" : "false") + "}";
}

// The host renews while console types, or sends nothing, or sends a line
// right behind the text: only an "alive" read while console is busy counts
// at once; "enable" and "disable" act in their turn.  The host holds
// ControlRight (X keycode 105) throughout.
struct Busy {
	const char* what;
	bool renews;        // "alive" every 500 ms
	const char* behind; // a request right behind the text, or null
	bool whole;         // the text arrives whole, ok true
	const char* held;   // what is held once the lines are handled
	bool leased;        // a key pressed then is admitted
};

const Busy busy[] = {
	{"alive every 500 ms", true, nullptr, true, "k105", true},
	{"nothing", false, nullptr, false, "", false},
	{"a disable right behind, then alive every 500 ms", true, R"({"action":"disable"})", true, "", false},
	{"an enable right behind, then nothing", false, R"({"action":"enable"})", false, "", true},
};

class LongText : public Typing {
protected:
	// Sends the text (and a request right behind it) and waits for the
	// text's answer while the window reads what arrives, as an application
	// that keeps up does.
	std::string send_text(Typist& window, const char* behind)
	{
		std::string lines = R"({"action":"text","requestId":"t","text":")" + escaped(latin1()) + "\"}\n";
		if (behind)
			lines += std::string(behind).insert(1, R"("requestId":"b",)") + "\n";
		con->send(lines);
		std::string answer;
		for (auto t0 = Clock::now(); answer.empty() && ms_since(t0) < 60000;) {
			answer = con->line(50);
			window.text();
		}
		return answer;
	}
	void busy_with(const Busy& b);
	void stopped_by(const Ending& e);
	// Runs one case on a server and a console of its own, on a us keyboard,
	// the host holding ControlRight.
	void on_own_server(const std::function<void()>& run)
	{
		start();
		keyboard(x->name(), {"-layout", "us"});
		launch();
		enable();
		ASSERT_TRUE(ask(R"({"action":"key","code":"ControlRight","down":true})"));
		run();
		TearDown();
	}
};

TEST_F(LongText, TheLeaseHoldsWhileTheHostRenewsIt)
{
	for (const Busy& b : busy) {
		SCOPED_TRACE(b.what);
		on_own_server([&] { busy_with(b); });
	}
}

void LongText::busy_with(const Busy& b)
{
	const std::string whole = latin1();
	Typist window(x->name());
	std::unique_ptr<Renewer> host;
	if (b.renews)
		host = std::make_unique<Renewer>(*con);
	auto t0 = Clock::now();
	EXPECT_EQ(send_text(window, b.behind), answer("t", b.whole));
	std::printf("%s: answered after %lld ms\n", b.what, ms_since(t0));
	if (b.behind) {
		EXPECT_EQ(con->line(), answer("b", true));
	}
	rec->take();
	EXPECT_EQ(held(d), b.held);
	// Right away: a host that sent nothing meanwhile has just taken the
	// lease again.
	EXPECT_EQ(ask(R"({"action":"key","code":"ControlRight","down":false})"), b.leased);
	EXPECT_EQ(ask(R"({"action":"key","code":"KeyA","down":true})"), b.leased);
	EXPECT_EQ(ask(R"({"action":"key","code":"KeyA","down":false})"), b.leased);
	std::string got = window.text(whole.size() + 1, 2000);
	std::string key = b.leased ? "a" : "";
	if (b.whole) {
		EXPECT_EQ(got, whole + key);
		return;
	}
	ASSERT_GE(got.size(), key.size());
	EXPECT_EQ(got.substr(got.size() - key.size()), key);
	got.resize(got.size() - key.size());
	EXPECT_LT(got.size(), whole.size()) << "typing stopped with the lease";
	EXPECT_EQ(got, whole.substr(0, got.size())) << "what came is right";
}

// A stop in the middle of the text ends console at once, with everything
// let go and the map put back: nothing more is typed, though the lease
// would still let console type on until the next wait for old codes.
TEST_F(LongText, AStopEndsItAtOnce)
{
	for (const Ending& e : endings) {
		SCOPED_TRACE(e.what);
		on_own_server([&] { stopped_by(e); });
	}
}

void LongText::stopped_by(const Ending& e)
{
	const std::string whole = latin1();
	std::string map = keymap(x->name());
	Typist window(x->name());
	auto host = std::make_unique<Renewer>(*con);
	con->send(R"({"action":"text","requestId":"t","text":")" + escaped(whole) + "\"}\n");
	ASSERT_GE(window.text(40, 10000).size(), 40u) << "typing has begun";
	host.reset();
	size_t typed = window.settled();
	e.end(*con);
	EXPECT_EQ(con->wait(5000), 0);
	rec->take();
	EXPECT_EQ(held(d), "");
	EXPECT_EQ(window.settled(), typed) << "nothing is typed once the host asked console to stop";
	EXPECT_LT(typed, whole.size());
	EXPECT_EQ(keymap(x->name()), map);
}

} // namespace
