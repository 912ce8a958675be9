// Recording fakes for the X binding table, so console's logic runs in-process
// without a server.
#pragma once
#include "console.hpp"

#include <string>
#include <vector>

struct Event {
	char kind;  // 'k' key, 'b' button, 'm' motion, 'f' flush, 's' sync
	long a;     // keycode, button or x
	long b;     // press flag or y
	bool operator==(const Event&) const = default;
};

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
};

extern Fake fake;

// Points every fn_ pointer at the fakes and resets console's state and the
// fake's log: lease off, nothing held, one 1920x1080 screen, RandR ready.
void install_fakes();

// Only the events of one kind, for compact assertions.
std::vector<Event> only(char kind);
