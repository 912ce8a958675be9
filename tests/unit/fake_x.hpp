// Recording fakes for the X binding table, so console's logic runs in-process
// without a server.
#pragma once
#include "console.hpp"

#include <ostream>
#include <string>
#include <vector>

struct Event {
	char kind;  // 'k' key, 'b' button, 'm' motion, 'f' flush, 's' sync
	long a;     // keycode, button or x
	long b;     // press flag or y
	bool operator==(const Event&) const = default;
};

// Events print as k(38,1), so a failed comparison shows what was sent.
void PrintTo(const Event& e, std::ostream* os);

struct Fake {
	std::vector<Event> events;
	std::vector<RIVOMonitorInfo> monitors; // what XRRGetMonitors reports
	bool no_list = false;                   // XRRGetMonitors returns null
	int frees = 0;                          // XRRFreeMonitors calls
	int refuse_key = 0;                     // XTestFakeKeyEvent returns 0 while set
	int refuse_button = 0;
	int attribute_reads = 0;                // XGetWindowAttributes calls
	Status attributes = 0;                  // XGetWindowAttributes result: 0 fails
	int root_w = 1920, root_h = 1080;       // the root size it reports
	XImage* image = nullptr;                // what XGetImage returns (owned by the test)
	std::vector<std::vector<long>> grabs;   // XGetImage rectangles: x, y, w, h
	int destroyed = 0;                      // XDestroyImage calls
	int stop_after_flushes = 0;             // clear `alive` at this flush (0: never)
	// Input calls made with a delay other than 0, or a motion on another
	// screen than -1 (the pointer's own): none may ever be made.
	int bad_delays = 0;
	int bad_screens = 0;
	int refuse_press_of = 0;                // X keycode whose presses are refused
	// The server's keyboard mapping, keycodes 8 to 255 with `per` keysyms
	// each; install_fakes() gives a small US layout.
	int per = 6;
	std::vector<KeySym> keymap;
	int map_reads = 0, map_frees = 0;
	std::vector<int> level3_keys;           // X keycodes whose press sets Mod5
	unsigned char down[256] = {};           // X keycodes held on the fake server
};

// Puts keysyms on X keycode kc of the fake mapping, from column 0.
void map_key(int kc, std::vector<KeySym> syms);

extern Fake fake;

// A clock that stands still at fake_now; point clock_source at it to pin
// times to the millisecond.  install_fakes() puts the real clock back.
extern double fake_now;
double fixed_clock();

// Points every fn_ pointer at the fakes and resets console's state and the
// fake's log: lease off, nothing held, one 1920x1080 screen, RandR ready.
void install_fakes();

// Only the events of one kind, for compact assertions.
std::vector<Event> only(char kind);
