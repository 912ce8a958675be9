// Recording fakes for the X binding table, so console's logic runs in-process
// without a server.
#pragma once
#include "console.hpp"

#include <ostream>
#include <string>
#include <vector>

struct Event {
	char kind;  // 'k' key, 'b' button, 'm' motion, 'f' flush, 's' sync, 'c' map change, 'l' group latch
	long a;     // keycode, button, x or first keycode changed
	long b;     // press flag, y or keycodes changed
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
	int stop_at_capture = 0;                // clear `alive` at the first of them
	Status attributes = 0;                  // XGetWindowAttributes result: 0 fails
	int root_w = 1920, root_h = 1080;       // the root size it reports
	XImage* image = nullptr;                // what XGetImage returns (owned by the test)
	std::vector<std::vector<long>> grabs;   // XGetImage rectangles: x, y, w, h
	int destroyed = 0;                      // XDestroyImage calls
	unsigned char image_error = 0;          // error code XGetImage is answered with (0: none)
	int stop_after_flushes = 0;             // clear `alive` at this flush (0: never)
	double flush_ms = 0;                    // each flush moves fake_now on by this much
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
	// The XKB view of that mapping (XkbGetMap) is what the server would make of
	// it: group 1 from columns 0, 1, 4 and 5, group 2 from columns 2 and 3,
	// one- two- and four-level types with Shift, Lock (letters) and Mod5.
	// Keys with Shift_L set Shift, Control_L Control, level3_keys Mod5.
	int group = 0;                          // the locked group
	int latched_group = 0;                  // the group latched on top of it
	unsigned char locked = 0, latched = 0;  // locked and latched modifiers
	int map_changes = 0;                    // XkbChangeMap calls
	unsigned char down[256] = {};           // X keycodes held on the fake server
	// MIT-SHM, after install_shm_fakes().  The fake server really attaches
	// the segment and writes fake.image into it through its own mapping.
	int shm_refuse = 0;                     // XShmAttach is answered with an error
	int shm_elsewhere = 0;                  // the attach succeeds on some other segment
	int shm_no_image = 0;                   // XShmCreateImage returns null
	int shm_get_fails = 0;                  // XShmGetImage is answered with an error
	int other_error = 0;                    // a non-MIT-SHM error arrives with the attach
	int shm_creates = 0, shm_attaches = 0, shm_detaches = 0;
	std::vector<std::vector<long>> shm_grabs; // XShmGetImage rectangles: x, y, w, h
	std::vector<int> attached;              // segment ids the server attached, in order
	char* server_map = nullptr;             // the server's mapping of the attached segment
	std::vector<XImage*> shm_images;        // made by XShmCreateImage, freed by the next reset
	int pending = 0;                        // request code of an error the next sync delivers
	XErrorHandler handler = nullptr;        // installed error handler (null: the default)
	int default_errors = 0;                 // errors that reached the default handler
	std::vector<int> offered;               // segment ids handed to XShmAttach
	// XFixes, after install_cursor_fakes().
	int fixes_absent = 0;                   // XFixesQueryExtension: the server lacks it
	int fixes_major = 6;                    // the version XFixesQueryVersion reports
	std::vector<unsigned long> cursor;      // the cursor's 0xAARRGGBB pixels, cursor_w x cursor_h
	int cursor_w = 0, cursor_h = 0, hot_x = 0, hot_y = 0;
	int pointer_x = 0, pointer_y = 0;       // where XQueryPointer finds the pointer
	int pointer_elsewhere = 0;              // ... on another screen
	int cursor_fetches = 0, cursor_frees = 0;
	std::vector<unsigned long> selections;  // XFixesSelectCursorInput masks, in order
	std::vector<int> queued;                // event types waiting on the connection
	int refuse_map = 0;                     // XkbChangeMap: the server refuses the change
	int map_unreadable = 0;                 // XkbGetMap returns null
	int other_kc = 0;                       // another client maps this X keycode to other_sym
	KeySym other_sym = NoSymbol;            // ... right before console's next change of the map
	int map_refused = 0;                    // ... and answers BadValue at the next sync
};

// Puts keysyms on X keycode kc of the fake mapping, from column 0.
void map_key(int kc, std::vector<KeySym> syms);

// Leaves the fake mapping two empty key codes, 254 and 255, and no key for
// q, w or e: typing those letters takes the two codes again and again.
void two_free_codes();

extern Fake fake;

// The XKB major opcode the fake server refuses a change of the map with.
const int fake_xkb_opcode = 135;

// A clock that stands still at fake_now; point clock_source at it to pin
// times to the millisecond.  install_fakes() puts the real clock back.
extern double fake_now;
double fixed_clock();

// Points every fn_ pointer at the fakes and resets console's state and the
// fake's log: lease off, nothing held, one 1920x1080 screen, RandR ready.
void install_fakes();

// XGetPixel for the tests' own LSBFirst images.
unsigned long get_pixel(XImage* im, int x, int y);

// Everything written to a stream (the video stream of the frame tests) so far.
std::vector<uint8_t> contents(FILE* f);

// Only the events of one kind, for compact assertions.
std::vector<Event> only(char kind);

// Points the MIT-SHM entry points at fakes and sets shm_ready.  Call after
// install_fakes(); reset_shm() drops what the last test left behind.
void install_shm_fakes();
void reset_shm();

// Points the XFixes entry points at fakes; the
// cursor is ready unless fake.fixes_absent is set first.  Call after
// install_fakes(), which puts the cursor back to its state at start-up.
void install_cursor_fakes();
