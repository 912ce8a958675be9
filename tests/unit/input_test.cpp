// Pointer, wheel, keys, shortcuts and typed text against fake X entry points:
// the exact events each request sends, and what it sends when it refuses.
#include <gtest/gtest.h>

#include "input_actions.hpp"
#include "unit/fake_x.hpp"

#include <cmath>
#include <string>

namespace {

class Input : public testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		mx = 0;
		my = 0;
		mw = 1920;
		mh = 1080;
		command(R"({"action":"enable"})");
		fake.events.clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(fake.bad_delays, 0) << "every input event goes out at once";
		EXPECT_EQ(fake.bad_screens, 0) << "motion goes to the pointer's own screen";
		EXPECT_EQ(fake.map_reads, fake.map_frees) << "every mapping read is freed";
	}

	// Hands one request to command and returns its ok; the events it sent
	// are left in fake.events without the request's flush.
	static bool ask(const std::string& line)
	{
		fake.events.clear();
		testing::internal::CaptureStdout();
		command((line.substr(0, line.size() - 1) + ",\"requestId\":\"t\"}").c_str());
		std::string out = testing::internal::GetCapturedStdout();
		EXPECT_FALSE(fake.events.empty() || fake.events.back().kind != 'f') << "flushed after the action";
		if (!fake.events.empty())
			fake.events.pop_back();
		return out == "{\"requestId\":\"t\",\"ok\":true}\n";
	}
};

typedef std::vector<Event> Events;

Event m(long x, long y)
{
	return {'m', x, y};
}

Event b(long button, long down)
{
	return {'b', button, down};
}

Event k(long kc, long down)
{
	return {'k', kc, down};
}

// Presses and releases of one X keycode.
Events tap(long kc)
{
	return {k(kc, 1), k(kc, 0)};
}

Events operator+(Events a, const Events& more)
{
	a.insert(a.end(), more.begin(), more.end());
	return a;
}

// ---- pointer ----------------------------------------------------------------------

struct Place {
	const char* what;
	int mx, my, mw, mh;
	std::string at; // the position members of the request
	bool ok;
	long x, y;
};

const Place places[] = {
	{"top-left corner", 0, 0, 1920, 1080, R"("x":0,"y":0)", true, 0, 0},
	{"bottom-right corner", 0, 0, 1920, 1080, R"("x":1,"y":1)", true, 1919, 1079},
	{"middle truncates", 0, 0, 1920, 1080, R"("x":0.5,"y":0.5)", true, 959, 539},
	{"negative zero is zero", 0, 0, 1920, 1080, R"("x":-0.0,"y":-0)", true, 0, 0},
	{"monitor at an offset", 1920, 100, 1280, 1024, R"("x":1,"y":0.25)", true, 3199, 355},
	{"just short of the right edge", 0, 0, 1920, 1080, R"("x":0.99999,"y":0)", true, 1918, 0},
	{"left of the monitor", 0, 0, 1920, 1080, R"("x":-0.01,"y":0)", false, 0, 0},
	{"right of the monitor", 0, 0, 1920, 1080, R"("x":1.01,"y":0)", false, 0, 0},
	{"below the monitor", 0, 0, 1920, 1080, R"("x":0,"y":1.5)", false, 0, 0},
	{"no x", 0, 0, 1920, 1080, R"("y":0.5)", false, 0, 0},
	{"no y", 0, 0, 1920, 1080, R"("x":0.5)", false, 0, 0},
	{"position as a string", 0, 0, 1920, 1080, R"("x":"0.5","y":0.5)", false, 0, 0},
	{"overflowing number", 0, 0, 1920, 1080, R"("x":1e999,"y":0.5)", false, 0, 0},
};

TEST_F(Input, MoveMapsFractionsOntoTheMonitor)
{
	for (const Place& p : places) {
		SCOPED_TRACE(p.what);
		mx = p.mx;
		my = p.my;
		mw = p.mw;
		mh = p.mh;
		EXPECT_EQ(ask("{\"action\":\"mouse-move\"," + p.at + "}"), p.ok);
		EXPECT_EQ(fake.events, p.ok ? Events{m(p.x, p.y)} : Events{});
	}
}

TEST_F(Input, MoveRefusesNonFiniteFractionsDirectly)
{
	for (double bad : {NAN, INFINITY, -INFINITY}) {
		EXPECT_EQ(move(bad, 0.5), 0);
		EXPECT_EQ(move(0.5, bad), 0);
	}
	EXPECT_TRUE(fake.events.empty());
}

struct Press {
	const char* button;
	bool ok;
	Events sent;
};

TEST_F(Input, ButtonsAreCheckedBeforeThePointerMoves)
{
	const Press presses[] = {
		{"0", true, {m(959, 539), b(1, 1)}},
		{"1", true, {m(959, 539), b(2, 1)}},
		{"2", true, {m(959, 539), b(3, 1)}},
		{"2.0", true, {m(959, 539), b(3, 1)}},
		{"3", false, {}},
		{"-1", false, {}},
		{"0.5", false, {}},
		{"\"1\"", false, {}},
		{"null", false, {}},
	};
	for (const Press& p : presses) {
		SCOPED_TRACE(p.button);
		install_fakes();
		mw = 1920;
		mh = 1080;
		command(R"({"action":"enable"})");
		EXPECT_EQ(ask(std::string(R"({"action":"mouse-down","x":0.5,"y":0.5,"button":)") + p.button + "}"), p.ok);
		EXPECT_EQ(fake.events, p.sent);
		EXPECT_EQ(buttons[0] + buttons[1] + buttons[2], p.ok ? 1 : 0);
	}
	install_fakes();
	command(R"({"action":"enable"})");
	EXPECT_FALSE(ask(R"({"action":"mouse-down","x":0.5,"y":0.5})")) << "no button member";
	EXPECT_FALSE(ask(R"({"action":"mouse-down","x":1.5,"y":0.5,"button":0})")) << "a refused position";
	EXPECT_TRUE(fake.events.empty());
}

TEST_F(Input, MouseUpReleasesAlsoWhatIsNotHeld)
{
	EXPECT_TRUE(ask(R"({"action":"mouse-down","x":0,"y":0,"button":2})"));
	EXPECT_EQ(buttons[2], 1);
	EXPECT_TRUE(ask(R"({"action":"mouse-up","x":0,"y":0,"button":2})"));
	EXPECT_EQ(fake.events, (Events{m(0, 0), b(3, 0)}));
	EXPECT_EQ(buttons[2], 0);
	EXPECT_TRUE(ask(R"({"action":"mouse-up","x":0,"y":0,"button":0})"));
	EXPECT_EQ(fake.events, (Events{m(0, 0), b(1, 0)}));
}

TEST_F(Input, RefusedButtonEventAnswersFalseAndRecordsNothing)
{
	fake.refuse_button = 1;
	EXPECT_FALSE(ask(R"({"action":"mouse-down","x":0,"y":0,"button":0})"));
	EXPECT_EQ(fake.events, (Events{m(0, 0)})) << "the pointer has moved";
	EXPECT_EQ(buttons[0], 0);
}

// ---- wheel ------------------------------------------------------------------------

Events clicks(long button, int n)
{
	Events e;
	for (int i = 0; i < n; i++)
		e = e + Events{b(button, 1), b(button, 0)};
	return e;
}

struct Scroll {
	const char* deltas;
	bool ok;
	Events sent; // after the motion
};

TEST_F(Input, WheelClicksPerStartedHundred)
{
	const Scroll scrolls[] = {
		{R"("deltaX":0,"deltaY":250)", true, clicks(5, 3)},
		{R"("deltaX":0,"deltaY":-1)", true, clicks(4, 1)},
		{R"("deltaX":100,"deltaY":-100)", true, clicks(4, 1) + clicks(7, 1)},
		{R"("deltaX":-100.5,"deltaY":0)", true, clicks(6, 2)},
		{R"("deltaX":0,"deltaY":1200)", true, clicks(5, 12)},
		{R"("deltaX":-1200,"deltaY":-1200)", true, clicks(4, 12) + clicks(6, 12)},
		{R"("deltaX":0,"deltaY":0)", true, {}},
		{R"("deltaX":-0.0,"deltaY":0)", true, {}},
		{R"("deltaX":0,"deltaY":1200.5)", false, {}},
		{R"("deltaX":-1201,"deltaY":0)", false, {}},
		{R"("deltaY":250)", false, {}},
		{R"("deltaX":250)", false, {}},
		{R"("deltaX":"1","deltaY":1)", false, {}},
		{R"("deltaX":1e999,"deltaY":1)", false, {}},
	};
	for (const Scroll& s : scrolls) {
		SCOPED_TRACE(s.deltas);
		EXPECT_EQ(ask(std::string(R"({"action":"wheel","x":0,"y":1,)") + s.deltas + "}"), s.ok);
		EXPECT_EQ(fake.events, Events{m(0, 1079)} + s.sent) << "the pointer moves first, in every case";
		EXPECT_EQ(buttons[0] + buttons[1] + buttons[2], 0) << "wheel clicks are never held";
	}
}

TEST_F(Input, WheelAtARefusedPositionSendsNothing)
{
	EXPECT_FALSE(ask(R"({"action":"wheel","x":2,"y":0,"deltaX":0,"deltaY":100})"));
	EXPECT_TRUE(fake.events.empty());
}

// ---- keys -------------------------------------------------------------------------

struct KeyCase {
	const char* members;
	bool ok;
	Events sent;
	int held; // keys[30] afterwards
};

TEST_F(Input, KeyPressesAndReleasesByName)
{
	const std::string long_name(80, 'K');
	const KeyCase cases[] = {
		{R"("code":"KeyA","down":true)", true, {k(38, 1)}, 1},
		{R"("code":"KeyA","down":false)", true, {k(38, 0)}, 0},
		{R"("code":"KeyA")", true, {k(38, 0)}, 0},
		{R"("code":"KeyA","down":"true")", true, {k(38, 0)}, 0},
		{R"("code":"KeyA","down":1)", true, {k(38, 0)}, 0},
		{R"("code":"MetaRight","down":true)", true, {k(134, 1)}, 0},
		{R"("code":"keya","down":true)", false, {}, 0},
		{R"("code":"OSLeft","down":true)", false, {}, 0},
		{R"("code":"IntlBackslash","down":true)", true, {k(94, 1)}, 0},
		{R"("code":"BrowserSearch","down":false)", true, {k(225, 0)}, 0},
		{R"("code":30,"down":true)", false, {}, 0},
		{R"("down":true)", false, {}, 0},
	};
	for (const KeyCase& c : cases) {
		SCOPED_TRACE(c.members);
		keys[30] = 0;
		EXPECT_EQ(ask(std::string(R"({"action":"key",)") + c.members + "}"), c.ok);
		EXPECT_EQ(fake.events, c.sent);
		EXPECT_EQ(keys[30], c.held);
	}
	EXPECT_FALSE(ask(R"({"action":"key","code":")" + long_name + R"(","down":true})"));
	EXPECT_TRUE(fake.events.empty());
}

TEST_F(Input, KeyRefusedByXIsNotRecorded)
{
	fake.refuse_key = 1;
	EXPECT_FALSE(ask(R"({"action":"key","code":"KeyA","down":true})"));
	EXPECT_EQ(keys[30], 0);
}

// ---- shortcuts ----------------------------------------------------------------------

struct Combo {
	const char* name;
	bool ok;
	Events sent;
};

TEST_F(Input, ShortcutsSendTheirExactSequences)
{
	const Combo combos[] = {
		{"escape", true, tap(9)},
		{"switch-app", true, {k(64, 1), k(23, 1), k(23, 0), k(64, 0)}},
		{"close-app", true, {k(64, 1), k(70, 1), k(70, 0), k(64, 0)}},
		{"show-desktop", true, {k(133, 1), k(40, 1), k(40, 0), k(133, 0)}},
		{"Escape", false, {}},
		{"switch-app ", false, {}},
		{"", false, {}},
	};
	for (const Combo& c : combos) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(ask(std::string(R"({"action":"shortcut","name":")") + c.name + "\"}"), c.ok);
		EXPECT_EQ(fake.events, c.sent);
		for (int code : {1, 15, 32, 56, 62, 125})
			EXPECT_EQ(keys[code], 0) << "nothing stays held after a shortcut";
	}
	EXPECT_FALSE(ask(R"({"action":"shortcut","name":7})"));
	EXPECT_TRUE(fake.events.empty());
}

TEST_F(Input, ShortcutReleasesBothKeysWhenAPressFails)
{
	fake.refuse_press_of = 64;
	EXPECT_FALSE(ask(R"({"action":"shortcut","name":"switch-app"})"));
	EXPECT_EQ(fake.events, (Events{k(23, 0), k(64, 0)})) << "the tap is never pressed, both are released";

	fake.refuse_press_of = 70;
	EXPECT_FALSE(ask(R"({"action":"shortcut","name":"close-app"})"));
	EXPECT_EQ(fake.events, (Events{k(64, 1), k(70, 0), k(64, 0)}));
	EXPECT_EQ(keys[56], 0);

	fake.refuse_press_of = 9;
	EXPECT_FALSE(ask(R"({"action":"shortcut","name":"escape"})"));
	EXPECT_TRUE(fake.events.empty()) << "a failed escape press sends no release";
}

TEST_F(Input, ShortcutReleasesAKeyAnEarlierRequestHeld)
{
	EXPECT_TRUE(ask(R"({"action":"key","code":"AltLeft","down":true})"));
	EXPECT_TRUE(ask(R"({"action":"shortcut","name":"close-app"})"));
	EXPECT_EQ(fake.events, (Events{k(64, 1), k(70, 1), k(70, 0), k(64, 0)}));
	EXPECT_EQ(keys[56], 0);
}

// ---- typed text ---------------------------------------------------------------------

// What typing a string sends: Shift (50) around shifted characters only.
struct Typed {
	const char* what;
	std::string text; // the JSON string value, escapes included
	bool ok;
	Events sent;
};

Events shifted(long kc)
{
	return Events{k(50, 1)} + tap(kc) + Events{k(50, 0)};
}

TEST_F(Input, TextOnAUsLayout)
{
	const Typed typed[] = {
		{"lower case, digit, blank", "a1 ", true, tap(38) + tap(10) + tap(65)},
		{"upper case and shifted symbols", "A!", true, shifted(38) + shifted(10)},
		{"tab and line feed", "\\t\\n", true, tap(23) + tap(36)},
		{"escaped quote, slash and backslash", "\\\"\\/\\\\", true, shifted(48) + tap(61) + tap(51)},
		{"empty", "", true, {}},
		{"carriage return refuses all", "ab\\r", false, {}},
		{"raw control byte refuses all", "ab\x01", false, {}},
		{"DEL refuses all", "ab\x7f", false, {}},
		{"a backslash-u escape", "ab\\u0041", true, tap(38) + tap(56) + shifted(38)},
		{"a letter no key has, in UTF-8, is bound", "ab\xc3\xa9", true,
		 Events{{'c', 255, 1}} + tap(38) + tap(56) + tap(255)},
		{"a surrogate pair is one character, on the next code", "\\ud83d\\ude00", true,
		 Events{{'c', 254, 1}} + tap(254)},
		{"backspace escape refuses all", "ab\\b", false, {}},
		{"malformed UTF-8 refuses all", "ab\xc3", false, {}},
		{"an overlong form refuses all", "ab\xc0\xaf", false, {}},
		{"a surrogate in UTF-8 refuses all", "ab\xed\xa0\x80", false, {}},
		{"a lone high surrogate refuses all", "ab\\ud83dx", false, {}},
		{"a lone low surrogate refuses all", "ab\\ude00", false, {}},
		{"an escaped NUL refuses all", "ab\\u0000", false, {}},
		{"an escaped control character refuses all", "ab\\u0007", false, {}},
		{"a C1 control character refuses all", "ab\xc2\x85", false, {}},
	};
	for (const Typed& t : typed) {
		SCOPED_TRACE(t.what);
		EXPECT_EQ(ask("{\"action\":\"text\",\"text\":\"" + t.text + "\"}"), t.ok);
		EXPECT_EQ(fake.events, t.sent);
	}
	EXPECT_FALSE(ask(R"({"action":"text"})"));
	EXPECT_FALSE(ask(R"({"action":"text","text":5})"));
	EXPECT_TRUE(fake.events.empty());
}

TEST_F(Input, TextOfTheLongestLength)
{
	EXPECT_TRUE(ask("{\"action\":\"text\",\"text\":\"" + std::string(4095, 'a') + "\"}"));
	EXPECT_EQ(fake.events.size(), 2u * 4095);
	EXPECT_FALSE(ask("{\"action\":\"text\",\"text\":\"" + std::string(4096, 'a') + "\"}"));
	EXPECT_TRUE(fake.events.empty());
	// The limit is on the bytes of UTF-8 the string decodes to.
	std::string e_acute = "\xc3\xa9", escaped = "\\u00e9";
	std::string fits, over;
	for (int i = 0; i < 2047; i++)
		fits += e_acute;
	for (int i = 0; i < 2048; i++)
		over += escaped;
	EXPECT_TRUE(ask("{\"action\":\"text\",\"text\":\"" + fits + "a\"}"));
	EXPECT_EQ(fake.events.size(), 2u * 2048 + 1) << "one map change, 2048 taps";
	EXPECT_FALSE(ask("{\"action\":\"text\",\"text\":\"" + over + "\"}"));
	EXPECT_TRUE(fake.events.empty());
}

Event change(long first, long count)
{
	return {'c', first, count};
}

// A character that no key gives is bound to an empty key code, highest
// first, in one change of the map made before anything is typed.  The
// binding holds for the lease, and the map is put back a second after the
// last key event on the code, however the lease ends.
TEST_F(Input, CharacterWithoutAKeyIsBoundToAnEmptyCode)
{
	clock_source = fixed_clock;
	fake_now = 5000;
	map_key(24, {NoSymbol, NoSymbol}); // no q, no Q
	command(R"({"action":"enable"})");
	EXPECT_TRUE(ask(R"({"action":"text","text":"abqQcd"})"));
	EXPECT_EQ(fake.events, Events{change(255, 1)} + tap(38) + tap(56) + tap(255) + shifted(255) + tap(54) +
	                           tap(40));
	fake_now += 500;
	EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
	EXPECT_EQ(fake.events, tap(255)) << "the binding holds while the lease does";
	EXPECT_TRUE(ask(R"({"action":"disable"})"));
	Event flush = {'f', 0, 0};
	EXPECT_EQ(fake.events, (Events{flush})) << "not at once: a program may still read the events";
	fake.events.clear();
	fake_now += 999;
	tick();
	EXPECT_TRUE(fake.events.empty());
	fake_now += 1;
	tick();
	EXPECT_EQ(fake.events, (Events{change(255, 1), flush})) << "a second after the last use";
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)NoSymbol);
}

// Only where the map has no empty key code does such a character stop the
// typing, after the characters before it.
TEST_F(Input, CharacterWithoutAKeyOrAnEmptyCodeStopsTheTyping)
{
	for (int kc = 8; kc < 256; kc++)
		if (fake.keymap[(size_t)(kc - 8) * fake.per] == NoSymbol)
			map_key(kc, {0xffbe}); // F1
	map_key(24, {0xffbe, NoSymbol});
	EXPECT_FALSE(ask(R"({"action":"text","text":"abqcd"})"));
	EXPECT_EQ(fake.events, tap(38) + tap(56));
}

// With one empty code left, a code takes another keysym only once its last
// use is a second old: a request that needs it sooner sends what it typed
// so far and waits (here the fake clock moves a second at each flush).
TEST_F(Input, ABoundCodeTakesAnotherKeysymOnlyOnceItsLastUseIsOld)
{
	clock_source = fixed_clock;
	fake_now = 5000;
	fake.flush_ms = 1000;
	command(R"({"action":"enable"})");
	for (int kc = 8; kc < 255; kc++)
		if (fake.keymap[(size_t)(kc - 8) * fake.per] == NoSymbol)
			map_key(kc, {0xffbe}); // F1
	map_key(24, {0xffbe, NoSymbol});     // no q
	map_key(12, {'3', NoSymbol});        // no #
	Event flush = {'f', 0, 0};
	fake.flush_ms = 0;
	EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
	EXPECT_EQ(fake.events, Events{change(255, 1)} + tap(255));
	fake_now += 10;
	fake.flush_ms = 1000;
	EXPECT_TRUE(ask(R"({"action":"text","text":"a#b"})"));
	EXPECT_EQ(fake.events, tap(38) + Events{flush} +
	                           Events{change(255, 1)} + tap(255) + tap(56));
	// Told to stop while it waits: the typing ends there.  The fake clock
	// has run on meanwhile; the host renews the lease as it would.
	fake.flush_ms = 0;
	EXPECT_TRUE(ask(R"({"action":"alive"})"));
	EXPECT_TRUE(ask(R"({"action":"text","text":"#"})"));
	fake.stop_after_flushes = 1;
	EXPECT_FALSE(ask(R"({"action":"text","text":"aqb"})"));
	alive = 1;
	EXPECT_EQ(fake.events, tap(38) + Events{flush});
}

// Out of codes, a request waits until every bound code's last use is old
// and then takes first the code that its text needs again last: here w is
// needed again right after e, q no more, so e takes q's code although w's
// was used first (the clock moves a millisecond at each reading, and a
// second at each flush).
TEST_F(Input, TheCodeTakenAgainIsTheOneNeededLast)
{
	clock_source = [] { return fake_now += 1; };
	fake_now = 5000;
	command(R"({"action":"enable"})");
	two_free_codes();
	fake.flush_ms = 1000;
	EXPECT_TRUE(ask(R"({"action":"text","text":"wqew"})"));
	const Event flush = {'f', 0, 0};
	EXPECT_EQ(fake.events, (Events{change(254, 2)} + tap(255) + tap(254) + Events{flush, change(254, 1)} +
	                        tap(254) + tap(255)));
}

// Later requests take what is bound, and a new character goes to the empty
// levels of a bound code (the first keeps its level), before a new code.
// Letters take two levels with their other case, other characters one.
TEST_F(Input, BoundCodesFillUpLevelByLevel)
{
	fake.level3_keys = {108};
	map_key(108, {0xfe03});
	map_key(24, {NoSymbol, NoSymbol}); // no q
	map_key(25, {NoSymbol, NoSymbol}); // no w
	EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
	EXPECT_EQ(fake.events, Events{change(255, 1)} + tap(255));
	EXPECT_TRUE(ask(R"({"action":"text","text":"W"})"));
	EXPECT_EQ(fake.events, (Events{change(255, 1), k(50, 1), k(108, 1)} + tap(255) + Events{k(108, 0), k(50, 0)}))
		<< "the third and fourth levels of the same code";
	EXPECT_TRUE(ask(R"({"action":"text","text":"Qw"})"));
	EXPECT_EQ(fake.events, shifted(255) + Events{k(108, 1)} + tap(255) + Events{k(108, 0)}) << "no change";
	EXPECT_TRUE(ask("{\"action\":\"text\",\"text\":\"\u20ac\u00a3\"}"));
	EXPECT_EQ(fake.events, Events{change(254, 1)} + tap(254) + shifted(254)) << "a code of four levels";
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)'q');
	EXPECT_EQ(fake.keymap[(254 - 8) * fake.per], (KeySym)0x10020ac);
}

// A change of the map that the server refuses (a layout loaded between
// console's read and the change) is a binding that did not happen: console
// goes on, the characters before the one without a key are typed, and the
// next request binds afresh.
TEST_F(Input, ARefusedChangeOfTheMapBindsNothing)
{
	xkb_opcode = fake_xkb_opcode;
	fake.refuse_map = 1;
	map_key(24, {NoSymbol, NoSymbol}); // no q, no Q
	EXPECT_FALSE(ask(R"({"action":"text","text":"aqb"})"));
	Event sync = {'s', 0, 0};
	EXPECT_EQ(fake.events, (Events{change(255, 1), sync} + tap(38)));
	EXPECT_EQ(fake.default_errors, 0) << "the refusal must not reach the default handler";
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)NoSymbol);
	fake.refuse_map = 0;
	EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
	EXPECT_EQ(fake.events, (Events{change(255, 1), sync} + tap(255)));
}

// A change of the map carries every key code from its first to its last,
// as console read them: codes that console did not bind, and that another
// client may have changed since, must not be in it.  Each run of
// neighbouring bound codes goes in a change of its own, when binding and
// when putting back.
TEST_F(Input, BindingsWriteOnlyTheCodesConsoleBinds)
{
	clock_source = fixed_clock;
	fake_now = 5000;
	command(R"({"action":"enable"})");
	map_key(24, {NoSymbol, NoSymbol}); // no q
	map_key(254, {0xffbe});            // F1 between the two codes console takes
	fake.other_kc = 254;
	fake.other_sym = 0xffbf; // F2, by another client after console read the map
	EXPECT_TRUE(ask("{\"action\":\"text\",\"text\":\"q\u00e9\"}"));
	EXPECT_EQ(fake.events, (Events{change(253, 1), change(255, 1)} + tap(255) + tap(253)));
	EXPECT_EQ(fake.keymap[(254 - 8) * fake.per], (KeySym)0xffbf) << "the other client's change stays";
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)'q');
	EXPECT_EQ(fake.keymap[(253 - 8) * fake.per], (KeySym)0xe9);
	EXPECT_TRUE(ask(R"({"action":"disable"})"));
	fake.other_kc = 254;
	fake.other_sym = 0xffc0; // F3, again between console's read and its change
	fake_now += 1000;
	fake.events.clear();
	tick();
	EXPECT_EQ(fake.events, (Events{change(253, 1), change(255, 1), {'f', 0, 0}}));
	EXPECT_EQ(fake.keymap[(254 - 8) * fake.per], (KeySym)0xffc0);
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)NoSymbol);
	EXPECT_EQ(fake.keymap[(253 - 8) * fake.per], (KeySym)NoSymbol);
}

// Putting the map back can fail: the map cannot be read, or the server
// refuses the change.  The bindings are kept and put back a second later,
// not on every pass of the loop; and when console ends it tries once more
// and ends whatever happens.
TEST_F(Input, AFailedPutBackIsTriedAgain)
{
	struct Failure {
		const char* what;
		int unreadable, refused;
		Events tried; // what the failed attempt sends
	};
	const Event sync = {'s', 0, 0};
	const Failure failures[] = {
		{"the map cannot be read", 1, 0, {}},
		{"the server refuses the change", 0, 1, {change(255, 1), sync, {'f', 0, 0}}},
	};
	for (const Failure& f : failures) {
		SCOPED_TRACE(f.what);
		for (bool ending : {false, true}) {
			SCOPED_TRACE(ending ? "console ends" : "the loop");
			install_fakes();
			xkb_opcode = fake_xkb_opcode;
			clock_source = fixed_clock;
			fake_now = 5000;
			command(R"({"action":"enable"})");
			map_key(24, {NoSymbol, NoSymbol}); // no q
			EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
			EXPECT_TRUE(ask(R"({"action":"disable"})"));
			fake.map_unreadable = f.unreadable;
			fake.refuse_map = f.refused;
			fake_now += 1000;
			fake.events.clear();
			tick();
			EXPECT_EQ(fake.events, f.tried);
			EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)'q');
			fake.map_unreadable = fake.refuse_map = 0;
			fake.events.clear();
			fake_now += 999;
			tick();
			EXPECT_TRUE(fake.events.empty()) << "not again at once";
			fake_now += 1;
			if (ending)
				restore_keys();
			else
				tick();
			EXPECT_EQ(fake.events, (Events{change(255, 1), sync, {'f', 0, 0}}));
			EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)NoSymbol);
			fake.events.clear();
			fake_now += 5000;
			tick();
			EXPECT_TRUE(fake.events.empty()) << "once back, nothing more";
		}
	}
	// A map that never comes back does not keep console from ending.
	EXPECT_TRUE(ask(R"({"action":"enable"})"));
	EXPECT_TRUE(ask(R"({"action":"text","text":"q"})"));
	fake.map_unreadable = 1;
	fake_now += 1000;
	restore_keys();
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)'q');
	fake.map_unreadable = 0;
	fake_now += 1000;
	tick();
	EXPECT_EQ(fake.keymap[(255 - 8) * fake.per], (KeySym)NoSymbol) << "kept, and put back later";
}

// The host's Shift already gives the upper case: it is neither pressed
// again nor let go, and stays down.
TEST_F(Input, AShiftTheHostHoldsServesAndStaysDown)
{
	EXPECT_TRUE(ask(R"({"action":"key","code":"ShiftLeft","down":true})"));
	EXPECT_EQ(keys[42], 1);
	EXPECT_TRUE(ask(R"({"action":"text","text":"Aa"})"));
	EXPECT_EQ(fake.events, tap(38) + Events{k(50, 0)} + tap(38) + Events{k(50, 1)})
		<< "lifted only for the lower case";
	EXPECT_EQ(keys[42], 1);
}

TEST_F(Input, AControlTheHostHoldsIsLiftedAroundEachCharacter)
{
	map_key(37, {0xffe3}); // Control_L
	EXPECT_TRUE(ask(R"({"action":"key","code":"ControlLeft","down":true})"));
	EXPECT_TRUE(ask(R"({"action":"text","text":"a"})"));
	EXPECT_EQ(fake.events, (Events{k(37, 0)} + tap(38) + Events{k(37, 1)}));
	EXPECT_EQ(keys[29], 1);
}

TEST_F(Input, CapsLockIsTakenIntoAccount)
{
	fake.locked = LockMask;
	EXPECT_TRUE(ask(R"({"action":"text","text":"aA1!"})"));
	EXPECT_EQ(fake.events, shifted(38) + tap(38) + tap(10) + shifted(10));
}

TEST_F(Input, FailedKeyEventsWhileTypingGoUnreported)
{
	fake.refuse_key = 1;
	EXPECT_TRUE(ask(R"({"action":"text","text":"ab"})"));
	EXPECT_EQ(keys[30] + keys[48], 0);
}

// A German layout in the fake mapping, on the keys that matter here: '@' on
// AltGr of Q, '{' on AltGr of 7, '|' on AltGr of the key left of Z, '\' on
// AltGr of the sharp s, and ISO_Level3_Shift on keycodes 92 and 108.
class German : public Input {
protected:
	void SetUp() override
	{
		Input::SetUp();
		map_key(11, {'2', '"', '2', '"', 0xb2, 0xaf});
		map_key(12, {'3', 0xa7, '3', 0xa7, 0xb3, 0xab});
		map_key(34, {0xfc, 0xdc, 0xfc, 0xdc, 0xfe57, 0xfe58});
		map_key(24, {'q', 'Q', 'q', 'Q', '@', 0x7d9});
		map_key(16, {'7', '/', '7', '/', '{', 0xac6});
		map_key(94, {'<', '>', '<', '>', '|', 0xfe68});
		map_key(20, {0xdf, '?', 0xdf, '?', '\\', 0xbf});
		map_key(51, {'#', '\'', '#', '\'', 0xad5, 0xad5});
		map_key(92, {level3, level3});
		map_key(108, {level3, level3});
	}
	static constexpr KeySym level3 = 0xfe03;
};

Events altgr(long l3, long kc)
{
	return Events{k(l3, 1)} + tap(kc) + Events{k(l3, 0)};
}

TEST_F(German, AltGrCharactersComeFromTheThirdLevel)
{
	fake.level3_keys = {92, 108};
	EXPECT_TRUE(ask(R"({"action":"text","text":"a@{|\\"})"));
	// The lowest key whose press sets the level-three modifier, found from
	// the map alone: no key is pressed to see what it does.
	EXPECT_EQ(fake.events, tap(38) + altgr(92, 24) + altgr(92, 16) + altgr(92, 94) + altgr(92, 20));
}

TEST_F(German, KeysAreKnownByWhatTheirPressDoes)
{
	fake.level3_keys = {108};
	EXPECT_TRUE(ask(R"({"action":"text","text":"@"})"));
	EXPECT_EQ(fake.events, altgr(108, 24)) << "92 carries the keysym but sets nothing";
	fake.level3_keys = {};
	EXPECT_TRUE(ask(R"({"action":"text","text":"a@b"})")) << "no key reaches the third level: '@' is bound";
	EXPECT_EQ(fake.events, Events{change(255, 1)} + tap(38) + tap(255) + tap(56));
}

TEST_F(German, ShiftAndAltGrGiveTheFourthLevel)
{
	map_key(24, {'q', 'Q', 'q', 'Q', 0x7d9, '@'});
	fake.level3_keys = {108};
	EXPECT_TRUE(ask(R"({"action":"text","text":"@"})"));
	EXPECT_EQ(fake.events, (Events{k(50, 1), k(108, 1)} + tap(24) + Events{k(108, 0), k(50, 0)}));
}

Events latched(long group, const Events& e)
{
	return Events{{'l', group, 0}} + e;
}

const Event unlatch = {'l', 0, 0};

// A character only another group has is typed in that group, latched for
// the one key: the map does not change and the locked group stays.
TEST_F(German, AnotherGroupIsLatchedForTheOneKey)
{
	// '#' and the degree and micro signs only in the second group's
	// columns, '3' only in the first's.
	map_key(51, {0xad5, 0xad5, '#', '\'', 0xad5, 0xad5});
	map_key(200, {NoSymbol, NoSymbol, 0xb0, 0xb5});
	map_key(12, {'3', NoSymbol, 0xa7, NoSymbol});
	fake.group = 1;
	EXPECT_TRUE(ask(R"({"action":"text","text":"#"})"));
	EXPECT_EQ(fake.events, tap(51)) << "the second group is active";
	EXPECT_TRUE(ask(R"({"action":"text","text":"3"})"));
	EXPECT_EQ(fake.events, latched(-1, tap(12)) + Events{unlatch}) << "the request ends with no latch";
	fake.group = 0;
	EXPECT_TRUE(ask("{\"action\":\"text\",\"text\":\"#\u00b0\u00b5a\"}"));
	EXPECT_EQ(fake.events, latched(1, tap(51)) + latched(1, tap(200)) + Events{k(50, 1)} + latched(1, tap(200)) +
	                           Events{k(50, 0)} + tap(38) + Events{unlatch})
		<< "modifiers are pressed before the latch and let go after the key";
	fake.refuse_press_of = 51;
	EXPECT_TRUE(ask(R"({"action":"text","text":"#a"})"));
	EXPECT_EQ(fake.events, latched(1, Events{unlatch, k(51, 0)}) + tap(38) + Events{unlatch})
		<< "a press that did not go out leaves no latch for the next key";
	EXPECT_EQ(fake.map_changes, 0);
}

// A latch of the user's (a group, modifiers) holds for the first key
// press only: the first character is typed in the latched state, the rest
// in the state after it.  Key 38 gives a and A in the first group, the
// Cyrillic ef and EF in the second.
TEST_F(Input, LatchesOfTheUserHoldForTheFirstCharacterOnly)
{
	struct Latch {
		const char* what;
		int locked_group, latched_group;
		unsigned char latched_mods;
		const char* text;
		Events sent;
	};
	const Latch latches[] = {
		{"the latched group's character twice", 0, 1, 0, "\\u0444\\u0444",
		 tap(38) + latched(1, tap(38)) + Events{unlatch}},
		{"the other group's character twice: the first latch replaces the user's", 0, 1, 0, "aa",
		 latched(0, tap(38)) + tap(38) + Events{unlatch}},
		{"a latch on a locked group", 1, 1, 0, "a\\u0444", tap(38) + tap(38)},
		{"a latched Shift", 0, 0, ShiftMask, "AA", tap(38) + shifted(38)},
		{"a latched Shift and group", 0, 1, ShiftMask, "\\u0424\\u0424",
		 tap(38) + Events{k(50, 1)} + latched(1, tap(38)) + Events{k(50, 0), unlatch}},
	};
	map_key(38, {'a', 'A', 0x6c6, 0x6e6});
	for (const Latch& l : latches) {
		SCOPED_TRACE(l.what);
		fake.group = l.locked_group;
		fake.latched_group = l.latched_group;
		fake.latched = l.latched_mods;
		EXPECT_TRUE(ask(std::string("{\"action\":\"text\",\"text\":\"") + l.text + "\"}"));
		EXPECT_EQ(fake.events, l.sent);
	}
	EXPECT_EQ(fake.map_changes, 0);
}

TEST_F(German, LowerLevelsAndKeycodesWin)
{
	map_key(200, {'@', NoSymbol});
	EXPECT_TRUE(ask(R"({"action":"text","text":"@"})"));
	EXPECT_EQ(fake.events, tap(200)) << "a plain key beats an AltGr level";
	map_key(9, {'#', NoSymbol});
	EXPECT_TRUE(ask(R"({"action":"text","text":"#"})"));
	EXPECT_EQ(fake.events, tap(9)) << "the lowest keycode wins within a level";
}

TEST_F(Input, EachTextRequestReadsTheLayoutAgain)
{
	EXPECT_TRUE(ask(R"({"action":"text","text":"y"})"));
	EXPECT_EQ(fake.events, tap(29));
	map_key(29, {'z', 'Z'}); // switched to a layout with Y and Z swapped
	map_key(52, {'y', 'Y'});
	EXPECT_TRUE(ask(R"({"action":"text","text":"y"})"));
	EXPECT_EQ(fake.events, tap(52));
	EXPECT_EQ(fake.map_reads, 2);
}

// ---- the lease and release -----------------------------------------------------------

TEST_F(Input, HeldInputIsReleasedInOrder)
{
	EXPECT_TRUE(ask(R"({"action":"key","code":"ControlLeft","down":true})"));
	EXPECT_TRUE(ask(R"({"action":"key","code":"KeyA","down":true})"));
	EXPECT_TRUE(ask(R"({"action":"mouse-down","x":0,"y":0,"button":1})"));
	EXPECT_TRUE(ask(R"({"action":"release-all"})"));
	EXPECT_EQ(fake.events, (Events{k(37, 0), k(38, 0), b(2, 0), {'f', 0, 0}}));
}

TEST_F(Input, EveryInputActionNeedsALiveLease)
{
	for (double age : {-1.0, 1800.0, 5000.0}) {
		for (const char* line : input_actions) {
			SCOPED_TRACE(testing::Message() << line << " age " << age);
			enabled = age >= 0;
			lease = now() - age;
			EXPECT_FALSE(ask(line));
			EXPECT_TRUE(fake.events.empty());
		}
	}
	enabled = 1;
	lease = now() - 1700;
	for (const char* line : input_actions)
		EXPECT_TRUE(ask(line)) << line;
}

} // namespace
