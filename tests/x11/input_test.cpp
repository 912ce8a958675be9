// The real console's pointer, wheel and keyboard input against Xvfb: what
// reached the server (RECORD), where the pointer is, what a focused window
// received on several keyboard layouts, and that nothing stays held down.
#include <gtest/gtest.h>

#include "input_actions.hpp"
#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

typedef std::vector<Seen> Seens;

Seens taps(int kc)
{
	return {key_seen(kc, true), key_seen(kc, false)};
}

Seens clicks(int button, int n)
{
	Seens v;
	for (int i = 0; i < n; i++) {
		v.push_back(button_seen(button, true));
		v.push_back(button_seen(button, false));
	}
	return v;
}

Seens operator+(Seens a, const Seens& b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

typedef Desktop Input;

// ---- pointer ------------------------------------------------------------------------

struct Spot {
	const char* at;
	int x, y;
};

TEST_F(Input, PointerLandsOnTheMonitor)
{
	start();
	launch();
	enable();
	const Spot spots[] = {
		{R"("x":0,"y":0)", 0, 0},
		{R"("x":1,"y":1)", 1919, 1079},
		{R"("x":0.5,"y":0.25)", 959, 269},
	};
	for (const Spot& s : spots) {
		SCOPED_TRACE(s.at);
		EXPECT_TRUE(ask(std::string(R"({"action":"mouse-move",)") + s.at + "}"));
		EXPECT_EQ(pointer(), std::make_pair(s.x, s.y));
	}
	rec->take();
	for (const char* bad : {R"("x":-0.01,"y":0)", R"("x":1.01,"y":0)", R"("x":0.5)", R"("x":"0.5","y":0)"}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(ask(std::string(R"({"action":"mouse-move",)") + bad + "}"));
		EXPECT_EQ(rec->take(), Seens{}) << "a refused position sends nothing";
		EXPECT_EQ(pointer(), std::make_pair(959, 269));
	}

	// A monitor at an offset: the fractions are of its own size.
	con.reset();
	set_monitor(d, "SIDE", 1, 100, 50, 800, 600);
	launch();
	enable();
	EXPECT_TRUE(ask(R"({"action":"mouse-move","x":0,"y":0})"));
	EXPECT_EQ(pointer(), std::make_pair(100, 50));
	EXPECT_TRUE(ask(R"({"action":"mouse-move","x":1,"y":1})"));
	EXPECT_EQ(pointer(), std::make_pair(899, 649));
}

TEST_F(Input, ButtonsBecomeXButtonsOneToThree)
{
	start();
	launch();
	enable();
	for (int b = 0; b < 3; b++) {
		SCOPED_TRACE(b);
		std::string n = std::to_string(b) + "}";
		EXPECT_TRUE(ask(std::string(R"({"action":"mouse-down","x":0.5,"y":0.5,"button":)").append(n)));
		EXPECT_EQ(rec->keys_and_buttons(), (Seens{button_seen(b + 1, true)}));
		EXPECT_EQ(held(d), std::string("b").append(std::to_string(b + 1)));
		EXPECT_TRUE(ask(std::string(R"({"action":"mouse-up","x":0.5,"y":0.5,"button":)").append(n)));
		EXPECT_EQ(rec->keys_and_buttons(), (Seens{button_seen(b + 1, false)}));
	}
	ASSERT_TRUE(ask(R"({"action":"mouse-move","x":0,"y":0})"));
	rec->take();
	for (const char* bad : {"3", "-1", "0.5", "\"0\""}) {
		SCOPED_TRACE(bad);
		EXPECT_FALSE(ask(std::string(R"({"action":"mouse-down","x":1,"y":1,"button":)") + bad + "}"));
		EXPECT_EQ(rec->take(), Seens{}) << "nothing is sent, not even the motion";
		EXPECT_EQ(pointer(), std::make_pair(0, 0));
	}
	EXPECT_FALSE(ask(R"({"action":"mouse-down","x":1,"y":1})"));
	EXPECT_EQ(rec->take(), Seens{});
	EXPECT_EQ(held(d), "");
}

struct Wheel {
	const char* deltas;
	bool ok;
	Seens clicks;
};

TEST_F(Input, WheelClicks)
{
	start();
	launch();
	enable();
	const Wheel wheels[] = {
		{R"("deltaX":0,"deltaY":250)", true, clicks(5, 3)},
		{R"("deltaX":0,"deltaY":-1)", true, clicks(4, 1)},
		{R"("deltaX":100,"deltaY":-100)", true, clicks(4, 1) + clicks(7, 1)},
		{R"("deltaX":-300,"deltaY":0)", true, clicks(6, 3)},
		{R"("deltaX":0,"deltaY":1200.5)", false, {}},
		{R"("deltaY":100)", false, {}},
	};
	int step = 0;
	for (const Wheel& w : wheels) {
		SCOPED_TRACE(w.deltas);
		double at = ++step / 10.0;
		EXPECT_EQ(ask(R"({"action":"wheel","x":)" + std::to_string(at) + R"(,"y":0.5,)" + w.deltas + "}"), w.ok);
		EXPECT_EQ(rec->keys_and_buttons(), w.clicks);
		EXPECT_EQ(pointer().first, (int)(1919 * at)) << "the pointer moves even when the deltas are refused";
	}
}

// ---- keys and shortcuts ---------------------------------------------------------------

TEST_F(Input, KeysByName)
{
	start();
	launch();
	enable();
	EXPECT_TRUE(ask(R"({"action":"key","code":"KeyA","down":true})"));
	EXPECT_EQ(rec->take(), Seens{key_seen(38, true)});
	EXPECT_EQ(held(d), "k38");
	EXPECT_TRUE(ask(R"({"action":"key","code":"KeyA","down":false})"));
	EXPECT_EQ(rec->take(), Seens{key_seen(38, false)});
	EXPECT_TRUE(ask(R"({"action":"key","code":"KeyA","down":true})"));
	EXPECT_TRUE(ask(R"({"action":"key","code":"KeyA","down":"true"})")) << "a quoted true releases";
	EXPECT_EQ(rec->take(), taps(38));
	EXPECT_FALSE(ask(R"({"action":"key","code":"Keya","down":true})"));
	EXPECT_EQ(rec->take(), Seens{});
	EXPECT_EQ(held(d), "");
}

TEST_F(Input, Shortcuts)
{
	start();
	launch();
	enable();
	const std::pair<const char*, Seens> shortcuts[] = {
		{"escape", taps(9)},
		{"switch-app", {key_seen(64, true), key_seen(23, true), key_seen(23, false), key_seen(64, false)}},
		{"close-app", {key_seen(64, true), key_seen(70, true), key_seen(70, false), key_seen(64, false)}},
		{"show-desktop", {key_seen(133, true), key_seen(40, true), key_seen(40, false), key_seen(133, false)}},
		{"Escape", {}},
		{"lock-screen", {}},
	};
	for (const auto& [name, seen] : shortcuts) {
		SCOPED_TRACE(name);
		EXPECT_EQ(ask(std::string(R"({"action":"shortcut","name":")") + name + "\"}"), !seen.empty());
		EXPECT_EQ(rec->take(), seen);
		EXPECT_EQ(held(d), "");
	}
}

// ---- typed text -----------------------------------------------------------------------

// Printable ASCII that the server's current layout has on the first group's
// levels 1 to 4 (columns 0, 1, 4 and 5 of its mapping), read afresh.
std::string on_levels_1_to_4(const std::string& name)
{
	Display* d = XOpenDisplay(name.c_str());
	int first, last, per;
	XDisplayKeycodes(d, &first, &last);
	KeySym* map = XGetKeyboardMapping(d, (KeyCode)first, last - first + 1, &per);
	std::string found;
	for (int c = 0x20; c <= 0x7e; c++)
		for (int i = 0; i <= last - first; i++)
			for (int col : {0, 1, 4, 5})
				if (col < per && map[i * per + col] == (KeySym)c && found.find((char)c) == std::string::npos)
					found += (char)c;
	XFree(map);
	XCloseDisplay(d);
	return found;
}

TEST_F(Input, TextShiftsOnlyUpperCase)
{
	start();
	launch();
	enable();
	EXPECT_TRUE(ask(R"({"action":"text","text":"aB1\t\n"})"));
	Seens shifted_b = Seens{key_seen(50, true)} + taps(56) + Seens{key_seen(50, false)};
	EXPECT_EQ(rec->take(), taps(38) + shifted_b + taps(10) + taps(23) + taps(36));
	for (const char* refused : {"ab\\r", "ab\xc3", "ab\\ud800", "ab\x7f", "ab\xc2\x85"}) {
		SCOPED_TRACE(refused);
		EXPECT_FALSE(ask(std::string(R"({"action":"text","text":")") + refused + "\"}"));
		EXPECT_EQ(rec->take(), Seens{}) << "nothing of a refused string is typed";
	}
	EXPECT_EQ(held(d), "");
}

// On a US layout every character is typed as XKeysymToKeycode finds it,
// with Shift exactly when it is not the key's first keysym.
TEST_F(Input, UsLayoutKeepsTheClassicSequences)
{
	start();
	set_layout(x->name(), "us");
	launch();
	enable();
	Display* fresh = x->open();
	std::string all;
	Seens want;
	for (int c = 0x20; c <= 0x7e; c++) {
		all += (char)c;
		int kc = XKeysymToKeycode(fresh, (KeySym)c);
		ASSERT_GE(kc, 8) << (char)c;
		bool shift = XkbKeycodeToKeysym(fresh, (KeyCode)kc, 0, 0) != (KeySym)c;
		Seens one = taps(kc);
		want = want + (shift ? Seens{key_seen(50, true)} + one + Seens{key_seen(50, false)} : one);
	}
	XCloseDisplay(fresh);
	EXPECT_TRUE(ask(R"({"action":"text","text":")" + json_string(all) + "\"}"));
	EXPECT_EQ(rec->keys_and_buttons(), want);
}

// What an application receives, on layouts where many ASCII characters sit
// on AltGr.  One console serves all of them: the layout changes under it.
TEST_F(Input, EveryLayoutCharacterArrivesExactly)
{
	start();
	launch();
	for (const char* layout : {"us", "de", "fr", "ch"}) {
		SCOPED_TRACE(layout);
		set_layout(x->name(), layout);
		std::string have = on_levels_1_to_4(x->name());
		ASSERT_GT(have.size(), 60u);
		Typist window(x->name());
		// A host keeps its lease alive: a layout's keymap, its window and its
		// characters take a while on a busy machine.
		enable();
		EXPECT_TRUE(ask(R"({"action":"text","text":")" + json_string(have) + "\"}"));
		EXPECT_EQ(window.text(have.size()), have);
		// What the layout has on no level that can be reached (behind a dead
		// key, or not at all) is typed on a key code bound for it.
		std::string typed = have;
		for (int c = 0x20; c <= 0x7e; c++) {
			if (have.find((char)c) != std::string::npos)
				continue;
			SCOPED_TRACE(std::string("missing ") + (char)c);
			ASSERT_TRUE(ask(R"({"action":"alive"})"));
			EXPECT_TRUE(ask(R"({"action":"text","text":")" + json_string(std::string(1, (char)c)) + "\"}"));
			typed += (char)c;
			EXPECT_EQ(window.text(typed.size()), typed);
		}
		EXPECT_EQ(window.text(typed.size() + 1, 300), typed) << "nothing else ever arrives";
		EXPECT_EQ(held(d), "");
	}
}

TEST_F(Input, ACharacterTheLayoutLacksIsTypedOnABoundKey)
{
	start();
	set_layout(x->name(), "de");
	std::string have = on_levels_1_to_4(x->name());
	char missing = 0;
	for (int c = 0x21; c <= 0x7e && !missing; c++)
		if (have.find((char)c) == std::string::npos)
			missing = (char)c;
	ASSERT_NE(missing, 0) << "the German layout has every ASCII character";
	Typist window(x->name());
	launch();
	enable();
	std::string want = "a@" + std::string(1, missing) + "b";
	EXPECT_TRUE(ask(R"({"action":"text","text":")" + json_string(want) + "\"}"));
	EXPECT_EQ(window.text(4, 500), want);
	EXPECT_EQ(held(d), "");
}

// ---- the lease ---------------------------------------------------------------------------

TEST_F(Input, NoInputWithoutALiveLease)
{
	start();
	launch();
	rec->take();
	for (const char* a : input_actions)
		EXPECT_FALSE(ask(a)) << "lease never taken: " << a;
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(ask(R"({"action":"disable"})"));
	for (const char* a : input_actions)
		EXPECT_FALSE(ask(a)) << "lease given back: " << a;
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	usleep(1900 * 1000);
	for (const char* a : input_actions)
		EXPECT_FALSE(ask(a)) << "lease run out: " << a;
	EXPECT_EQ(rec->take(), Seens{});
}

// ---- held input is let go ------------------------------------------------------------------

class Held : public Desktop {};

TEST_F(Held, ControlActionsLetGo)
{
	start();
	launch();
	for (const char* action : {"release-all", "enable", "disable"}) {
		SCOPED_TRACE(action);
		hold();
		EXPECT_TRUE(ask(std::string("{\"action\":\"") + action + "\"}"));
		rec->take();
		EXPECT_EQ(held(d), "");
	}
	hold();
	usleep(2100 * 1000);
	EXPECT_EQ(held(d), "") << "the lease ran out";
}

struct Ending {
	const char* what;
	void (*end)(Console&);
	int times;
};

const Ending endings[] = {
	{"standard input closed", [](Console& c) { c.close_input(); }, 8},
	{"SIGTERM", [](Console& c) { kill(c.pid(), SIGTERM); }, 8},
	{"SIGINT", [](Console& c) { kill(c.pid(), SIGINT); }, 8},
	{"host gone", [](Console& c) { c.close_input(), c.close_video(), c.close_output(); }, 8},
	{"over-long line", [](Console& c) { c.send(std::string(32767, 'x')); }, 8},
};

// Every way out releases what is held, and the releases reach the server
// before console exits: a release that is only flushed is lost now and then.
TEST_F(Held, EveryEndingLetsGo)
{
	start();
	for (const Ending& e : endings) {
		for (int i = 0; i < e.times; i++) {
			SCOPED_TRACE(testing::Message() << e.what << " #" << i);
			launch();
			hold();
			e.end(*con);
			EXPECT_EQ(con->wait(5000), 0);
			EXPECT_EQ(held(d), "");
			con.reset();
		}
	}
}

TEST_F(Held, LeaseExpiryLetsGoWhileConsoleRuns)
{
	start();
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		launch();
		hold();
		usleep(2100 * 1000);
		EXPECT_EQ(held(d), "");
		EXPECT_FALSE(ask(R"({"action":"alive"})")) << "the lease is over";
		con->close_input();
		EXPECT_EQ(con->wait(5000), 0);
		con.reset();
	}
}

} // namespace
