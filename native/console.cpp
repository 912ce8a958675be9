// console: reports the X monitor layout, injects pointer and keyboard input
// through XTest while the host holds an input lease, and streams scaled RGBA
// frames of one monitor to the video descriptor.
//
// The file follows a run: X binding table -> monitors and ready event ->
// held input -> requests -> frames -> loop -> main.  Everything runs on one
// thread; signals only clear `alive`.
#include "console.hpp"

#include "clipboard.hpp"
#include "cursor.hpp"
#include "protocol.hpp"
#include "text.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <X11/Xproto.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

// ---- X binding table --------------------------------------------------------

Display* (*fn_XOpenDisplay)(const char*);
int (*fn_XDefaultScreen)(Display*);
Window (*fn_XRootWindow)(Display*, int);
int (*fn_XDisplayWidth)(Display*, int);
int (*fn_XDisplayHeight)(Display*, int);
int (*fn_XFlush)(Display*);
Status (*fn_XGetWindowAttributes)(Display*, Window, XWindowAttributes*);
XImage* (*fn_XGetImage)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);
int (*fn_XDestroyImage)(XImage*);
unsigned long (*fn_XGetPixel)(XImage*, int, int);
KeyCode (*fn_XKeysymToKeycode)(Display*, KeySym);
KeySym (*fn_XKeycodeToKeysym)(Display*, KeyCode, int);
int (*fn_XTestFakeMotionEvent)(Display*, int, int, int, unsigned long);
int (*fn_XTestFakeButtonEvent)(Display*, unsigned int, int, unsigned long);
int (*fn_XTestFakeKeyEvent)(Display*, unsigned int, int, unsigned long);
int (*fn_XSync)(Display*, int);
KeySym* (*fn_XGetKeyboardMapping)(Display*, KeyCode, int, int*);
int (*fn_XDisplayKeycodes)(Display*, int*, int*);
int (*fn_XFree)(void*);
Bool (*fn_XQueryPointer)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*);
int (*fn_XConnectionNumber)(Display*);
int (*fn_XPending)(Display*);
int (*fn_XNextEvent)(Display*, XEvent*);
XkbDescPtr (*fn_XkbGetMap)(Display*, unsigned int, unsigned int);
Status (*fn_XkbGetState)(Display*, unsigned int, XkbStatePtr);
void (*fn_XkbFreeKeyboard)(XkbDescPtr, unsigned int, Bool);
Status (*fn_XkbChangeTypesOfKey)(XkbDescPtr, int, int, unsigned int, int*, XkbMapChangesPtr);
Bool (*fn_XkbChangeMap)(Display*, XkbDescPtr, XkbMapChangesPtr);
Bool (*fn_XkbLatchGroup)(Display*, unsigned int, unsigned int);
void (*fn_XConvertCase)(KeySym, KeySym*, KeySym*);
RIVOMonitorInfo* (*get_monitors)(Display*, Window, int, int*);
void (*free_monitors)(RIVOMonitorInfo*);
int (*query_version)(Display*, int*, int*);
Bool (*shm_query)(Display*);
XImage* (*shm_create_image)(Display*, Visual*, unsigned int, int, char*, XShmSegmentInfo*, unsigned int,
                            unsigned int);
Bool (*shm_attach)(Display*, XShmSegmentInfo*);
Bool (*shm_detach)(Display*, XShmSegmentInfo*);
Bool (*shm_get_image)(Display*, Drawable, XImage*, int, int, unsigned long);
XErrorHandler (*set_error_handler)(XErrorHandler);
Bool (*query_extension)(Display*, const char*, int*, int*, int*);

Display* display;
Window root;
int sw, sh;
int randr_ready;
int shm_ready;
int xkb_opcode;
int shm_opcode;

namespace {

enum { X11, XTST, XEXT };

// Resolved in this order; the first one missing ends start-up.  The entries
// after XTest's come from libX11, which always has them: XSync lets shutdown
// wait until the final releases have reached the server, the core keyboard
// mapping and pointer queries (which typing used before it read XKB) stay
// bound so that what start-up requires does not change, and the connection's
// descriptor lets the loop notice a server that has gone away.  Last come the
// XKB map and state that typing works from (keyboard.cpp), the calls that
// give an empty key code keysyms and take them back, and the two that take
// the server's events off the connection (take_events); then the latch that
// types a character of another group and the case pairs of keysyms.
const Binding bindings[] = {
	{&fn_XOpenDisplay, "XOpenDisplay", X11},
	{&fn_XDefaultScreen, "XDefaultScreen", X11},
	{&fn_XRootWindow, "XRootWindow", X11},
	{&fn_XDisplayWidth, "XDisplayWidth", X11},
	{&fn_XDisplayHeight, "XDisplayHeight", X11},
	{&fn_XFlush, "XFlush", X11},
	{&fn_XGetWindowAttributes, "XGetWindowAttributes", X11},
	{&fn_XGetImage, "XGetImage", X11},
	{&fn_XDestroyImage, "XDestroyImage", X11},
	{&fn_XGetPixel, "XGetPixel", X11},
	// The keysym lookups stay part of what start-up requires, though typing
	// reads the server's XKB map itself (keyboard.cpp).
	{&fn_XKeysymToKeycode, "XKeysymToKeycode", X11},
	{&fn_XKeycodeToKeysym, "XKeycodeToKeysym", X11},
	{&fn_XTestFakeMotionEvent, "XTestFakeMotionEvent", XTST},
	{&fn_XTestFakeButtonEvent, "XTestFakeButtonEvent", XTST},
	{&fn_XTestFakeKeyEvent, "XTestFakeKeyEvent", XTST},
	{&fn_XSync, "XSync", X11},
	{&fn_XGetKeyboardMapping, "XGetKeyboardMapping", X11},
	{&fn_XDisplayKeycodes, "XDisplayKeycodes", X11},
	{&fn_XFree, "XFree", X11},
	{&fn_XQueryPointer, "XQueryPointer", X11},
	{&fn_XConnectionNumber, "XConnectionNumber", X11},
	{&fn_XkbGetMap, "XkbGetMap", X11},
	{&fn_XkbGetState, "XkbGetState", X11},
	{&fn_XkbFreeKeyboard, "XkbFreeKeyboard", X11},
	{&fn_XkbChangeTypesOfKey, "XkbChangeTypesOfKey", X11},
	{&fn_XkbChangeMap, "XkbChangeMap", X11},
	{&fn_XPending, "XPending", X11},
	{&fn_XNextEvent, "XNextEvent", X11},
	{&fn_XkbLatchGroup, "XkbLatchGroup", X11},
	{&fn_XConvertCase, "XConvertCase", X11},
};

const Binding randr_bindings[] = {
	{&get_monitors, "XRRGetMonitors", 0},
	{&free_monitors, "XRRFreeMonitors", 0},
	{&query_version, "XRRQueryVersion", 0},
};

// Frames through a shared memory segment: libXext's MIT-SHM calls.
const Binding shm_bindings[] = {
	{&shm_query, "XShmQueryExtension", XEXT},
	{&shm_create_image, "XShmCreateImage", XEXT},
	{&shm_attach, "XShmAttach", XEXT},
	{&shm_detach, "XShmDetach", XEXT},
	{&shm_get_image, "XShmGetImage", XEXT},
};

// Capture requests and typing's changes of the keyboard map run under an
// error handler of their own (see guard()), which needs to know the major
// opcodes of the extensions whose requests it guards.
const Binding error_bindings[] = {
	{&set_error_handler, "XSetErrorHandler", X11},
	{&query_extension, "XQueryExtension", X11},
};

} // namespace

// The pointer is written through memcpy: dlsym hands out an object pointer
// and the slots are function pointers.  A null handle would ask dlsym for
// the program's own symbols.
int resolve(void* lib, const Binding& b)
{
	void* sym = lib ? dlsym(lib, b.name) : nullptr;
	std::memcpy(b.slot, &sym, sizeof sym);
	return sym != nullptr;
}

// 0 when every entry point is bound, else the exit status: 3 for a library
// that does not load, 4 for a missing entry point.
int bind_x()
{
	void* lib[2];
	lib[X11] = dlopen("libX11.so.6", RTLD_NOW);
	lib[XTST] = dlopen("libXtst.so.6", RTLD_NOW);
	if (!lib[X11] || !lib[XTST])
		return 3;
	for (const Binding& b : bindings)
		if (!resolve(lib[b.lib], b))
			return 4;
	return 0;
}

namespace {

// RandR is optional: monitors come from it only when the library has all
// three entry points and the server speaks 1.5 or later.
void bind_randr()
{
	void* lib = dlopen("libXrandr.so.2", RTLD_NOW);
	if (!lib)
		return;
	int found = resolve_all(lib, randr_bindings);
	int major = 1, minor = 5;
	randr_ready = found && query_version(display, &major, &minor) &&
	              (major > 1 || (major == 1 && minor >= 5));
}

// A server on another machine (or reached over TCP) cannot attach this
// machine's segments, and one that got the same number there would hand out
// someone else's memory: only a local socket qualifies.
int local(int fd)
{
	sockaddr_storage a;
	socklen_t n = sizeof a;
	return getsockname(fd, (sockaddr*)&a, &n) == 0 && a.ss_family == AF_UNIX;
}

// libX11 always has them; without them a capture error, or a refused change
// of the keyboard map, ends the process, as every other X error does.
void bind_errors()
{
	void* lib = dlopen("libX11.so.6", RTLD_NOW);
	if (!lib)
		return;
	int found = resolve_all(lib, error_bindings);
	int event = 0, error = 0;
	if (!found || !query_extension(display, "XKEYBOARD", &xkb_opcode, &event, &error))
		xkb_opcode = 0;
}

// MIT-SHM is optional as well: frames go through a shared segment only when
// libXext has every entry point, the connection is local and the server has
// the extension.  Whether the server really takes a segment is found out
// when the first one is made.  RIVO_CAPTURE=xgetimage keeps every frame on
// XGetImage (for tests that compare the two).
void bind_shm()
{
	const char* mode = std::getenv("RIVO_CAPTURE");
	if (mode && !std::strcmp(mode, "xgetimage"))
		return;
	void* lib = dlopen("libXext.so.6", RTLD_NOW);
	if (!lib)
		return;
	int found = resolve_all(lib, shm_bindings);
	int event = 0, error = 0;
	shm_ready = found && set_error_handler && query_extension && local(fn_XConnectionNumber(display)) &&
	            query_extension(display, "MIT-SHM", &shm_opcode, &event, &error) && shm_query(display);
}

} // namespace

// ---- monitors and ready event -------------------------------------------------

Monitor monitors[16];
int monitor_count;
uint64_t selected_monitor;
int mx, my, mw, mh;

namespace {

const int max_monitors = 16;

// A monitor is capturable when it is at least 2x2 and lies inside the root
// window.  The edges are summed in 64 bits: a server reporting a huge
// offset must not wrap around into an accepted rectangle.
int fits(const RIVOMonitorInfo& m)
{
	return m.width >= 2 && m.height >= 2 && m.x >= 0 && m.y >= 0 &&
	       int64_t{m.x} + m.width <= sw && int64_t{m.y} + m.height <= sh;
}

void randr_monitors()
{
	int count = 0;
	RIVOMonitorInfo* list = get_monitors(display, root, 1, &count);
	if (!list)
		return;
	for (int i = 0; i < count && monitor_count < max_monitors; i++) {
		const RIVOMonitorInfo& m = list[i];
		if (fits(m))
			monitors[monitor_count++] = {m.name, m.primary, m.x, m.y, m.width, m.height};
	}
	free_monitors(list);
}

} // namespace

void enumerate_monitors()
{
	monitor_count = 0;
	if (randr_ready)
		randr_monitors();
	if (monitor_count > 0)
		return;
	monitor_count = 1;
	monitors[0] = {0, 1, 0, 0, sw, sh};
}

// The last primary monitor, or the first one, unless RIVO_MONITOR_ID names
// another; 0 when it names none.
int select_monitor()
{
	selected_monitor = monitors[0].id;
	for (int i = 0; i < monitor_count; i++)
		if (monitors[i].primary)
			selected_monitor = monitors[i].id;
	const char* want = std::getenv("RIVO_MONITOR_ID");
	if (!want || !*want)
		return 1;
	for (int i = 0; i < monitor_count; i++) {
		char name[80];
		std::snprintf(name, sizeof name, "xorg-%lu", (unsigned long)monitors[i].id);
		if (!std::strcmp(name, want)) {
			selected_monitor = monitors[i].id;
			return 1;
		}
	}
	return 0;
}

int region()
{
	for (int i = 0; i < monitor_count; i++) {
		const Monitor& m = monitors[i];
		if (m.id == selected_monitor) {
			mx = m.x;
			my = m.y;
			mw = m.w;
			mh = m.h;
			return 1;
		}
	}
	return 0;
}

void ready_event()
{
	std::printf("{\"event\":\"ready\",\"width\":%d,\"height\":%d,\"monitors\":[", mw, mh);
	for (int i = 0; i < monitor_count; i++) {
		const Monitor& m = monitors[i];
		std::printf("%s{\"id\":\"xorg-%lu\",\"number\":%d,\"primary\":%s,"
		            "\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}",
		            i ? "," : "", (unsigned long)m.id, i + 1, m.primary ? "true" : "false", m.x,
		            m.y, m.w, m.h);
	}
	std::printf("]}\n");
	std::fflush(stdout);
}

// ---- held input -----------------------------------------------------------------

int enabled;
double lease;
int capture;
int credit;
double last_frame;
double interval = 100.0;
int changed_only;
int forced;
unsigned char keys[248];
unsigned char buttons[3];

namespace {

const unsigned int map[3] = {1, 2, 3}; // button index -> X button
const int max_key = 247;               // keys covers X keycodes 8 to 255
const double lease_ms = 1800.0;

} // namespace

namespace {

double monotonic()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000.0 + t.tv_nsec / 1000000.0;
}

} // namespace

double (*clock_source)() = monotonic;

double now()
{
	return clock_source();
}

// A press or release is recorded only when X accepted it, so release()
// retries exactly what may still be down.
int key(int code, int down)
{
	if (code < 0 || code > max_key)
		return 0;
	if (!fn_XTestFakeKeyEvent(display, code + 8, down, 0))
		return 0;
	keys[code] = (unsigned char)down;
	return 1;
}

int button(int b, int down)
{
	if (b < 0 || b > 2)
		return 0;
	if (!fn_XTestFakeButtonEvent(display, map[b], down, 0))
		return 0;
	buttons[b] = (unsigned char)down;
	return 1;
}

// Lets go of every key and button this process pressed, and only those.
void release()
{
	for (int code = 0; code <= max_key; code++)
		if (keys[code])
			key(code, 0);
	for (int b = 0; b < 3; b++)
		if (buttons[b])
			button(b, 0);
	fn_XFlush(display);
}

// ---- requests -------------------------------------------------------------------

namespace {

int enable(const char*)
{
	release();
	unbind_keys();
	enabled = 1;
	lease = now();
	return 1;
}

int keep_alive(const char*)
{
	lease = now();
	return enabled;
}

const double default_interval = 100.0;
const double least_interval = 16.0;
const double most_interval = 1000.0;

// "interval": the least time between frame starts in ms, 100 when absent;
// 0 when it is there but no number from 16 to 1000 (NaN is none).
int read_interval(const char* line, double* ms)
{
	*ms = default_interval;
	if (!field(line, "interval"))
		return 1;
	*ms = number(line, "interval");
	return *ms >= least_interval && *ms <= most_interval;
}

// "interval" sets the pace and "changed-only" true holds a credit until the
// screen has changed; both are checked before anything is done, so a bad
// one leaves capture, the credit, the pace and the pointer as they were.
// "cursor": true asks for the pointer in the frames; ok false when it
// cannot be drawn, though capture starts all the same.  The first frame
// after it goes out whatever the screen shows.
int capture_start(const char* line)
{
	double ms;
	int only = boolean(line, "changed-only");
	if (!read_interval(line, &ms) || only < 0)
		return 0;
	capture = 1;
	credit = 1;
	forced = 1;
	interval = ms;
	changed_only = only;
	return want_cursor(truth(line, "cursor"));
}

int capture_credit(const char*)
{
	credit = 1;
	return 1;
}

int disable(const char*)
{
	release();
	unbind_keys();
	enabled = 0;
	return 1;
}

int release_all(const char*)
{
	release();
	return 1;
}

struct Control {
	const char* name;
	int (*run)(const char* line);
};

const Control controls[] = {
	{"enable", enable},
	{"alive", keep_alive},
	{"capture-start", capture_start},
	{"capture-credit", capture_credit},
	{"disable", disable},
	{"release-all", release_all},
	{"clipboard-watch", clipboard_watch},
};

// Input actions get the request line and its x and y members; they live
// with the pointer and the keyboard below.
int mouse_move(const char* line, double x, double y);
int mouse_down(const char* line, double x, double y);
int mouse_up(const char* line, double x, double y);
int wheel(const char* line, double x, double y);
int key_action(const char* line, double x, double y);
int shortcut_action(const char* line, double x, double y);
int text_action(const char* line, double x, double y);
int clipboard_action(const char* line, double x, double y);

struct Input {
	const char* name;
	int (*run)(const char* line, double x, double y);
};

const Input inputs[] = {
	{"mouse-move", mouse_move},
	{"mouse-down", mouse_down},
	{"mouse-up", mouse_up},
	{"wheel", wheel},
	{"key", key_action},
	{"shortcut", shortcut_action},
	{"text", text_action},
	{"clipboard-set", clipboard_action},
};

const Control* find_control(const char* action)
{
	for (const Control& c : controls)
		if (!std::strcmp(c.name, action))
			return &c;
	return nullptr;
}

// Input runs only under a live lease.
int input(const char* line, const char* action)
{
	if (!admitted())
		return 0;
	double x = number(line, "x");
	double y = number(line, "y");
	for (const Input& a : inputs)
		if (!std::strcmp(a.name, action))
			return a.run(line, x, y);
	return 0;
}

// The identifier is echoed inside a JSON string: anything but ASCII letters,
// digits and '-' becomes '_', so it never needs escaping.
void sanitise(char* id)
{
	for (; *id; id++) {
		unsigned char c = (unsigned char)*id;
		int keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		           (c >= '0' && c <= '9') || c == '-';
		if (!keep)
			*id = '_';
	}
}

} // namespace

// A lease exactly 1800 ms old already refuses input, although the loop
// ends it only once it is older.
int admitted()
{
	return enabled == 1 && now() - lease < lease_ms;
}

// The line goes out whole even when the host is slow to read it; put()
// keeps the lease and the signals served meanwhile.
void result(const char* id, int ok)
{
	if (!*id)
		return;
	char line[128];
	int n = std::snprintf(line, sizeof line, "{\"requestId\":\"%s\",\"ok\":%s}\n", id, ok ? "true" : "false");
	put(1, line, (size_t)n);
}

void command(const char* line)
{
	char action[80];
	char id[80];
	if (!text(line, "action", action, sizeof action))
		return;
	if (!text(line, "requestId", id, sizeof id))
		id[0] = 0;
	sanitise(id);
	const Control* c = find_control(action);
	int ok = c ? c->run(line) : input(line, action);
	fn_XFlush(display);
	result(id, ok);
}

// ---- pointer and wheel ----------------------------------------------------------

namespace {

const double wheel_step = 100.0; // delta units per click
const int max_clicks = 12;       // per axis
const double max_delta = 1200.0;

} // namespace

// Puts the pointer on the served monitor at fractions x, y of its size; both
// edges are included.  Anything outside 0..1 is refused without a request.
int move(double x, double y)
{
	if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || x > 1 || y < 0 || y > 1)
		return 0;
	int px = mx + (int)((double)(mw - 1) * x);
	int py = my + (int)((double)(mh - 1) * y);
	return fn_XTestFakeMotionEvent(display, -1, px, py, 0);
}

namespace {

int mouse_move(const char*, double x, double y)
{
	return move(x, y) ? 1 : 0;
}

// The button index is checked before the pointer moves, so a bad one
// leaves the pointer where it was.
int mouse_button(const char* line, double x, double y, int down)
{
	double b = number(line, "button");
	if (!std::isfinite(b) || b < 0 || b > 2 || std::floor(b) != b)
		return 0;
	if (!move(x, y))
		return 0;
	return button((int)b, down);
}

int mouse_down(const char* line, double x, double y)
{
	return mouse_button(line, x, y, 1);
}

int mouse_up(const char* line, double x, double y)
{
	return mouse_button(line, x, y, 0);
}

int usable_delta(double d)
{
	return std::isfinite(d) && std::fabs(d) <= max_delta;
}

// One click for every started 100 units, at most 12.  Wheel buttons are
// pressed and released at once and never recorded as held.
void scroll(unsigned int btn, double delta)
{
	int count = (int)std::fmin(std::ceil(std::fabs(delta) / wheel_step), max_clicks);
	for (int i = 0; i < count; i++) {
		fn_XTestFakeButtonEvent(display, btn, 1, 0);
		fn_XTestFakeButtonEvent(display, btn, 0, 0);
	}
}

// The pointer moves first; the deltas are read only after it has.  Vertical
// scrolling goes before horizontal: 5 down, 4 up, 7 right, 6 left.
int wheel(const char* line, double x, double y)
{
	if (!move(x, y))
		return 0;
	double dx = number(line, "deltaX");
	double dy = number(line, "deltaY");
	if (!usable_delta(dx) || !usable_delta(dy))
		return 0;
	scroll(dy > 0 ? 5 : 4, dy);
	scroll(dx > 0 ? 7 : 6, dx);
	return 1;
}

} // namespace

// ---- keyboard -------------------------------------------------------------------

namespace {

struct Shortcut {
	const char* name;
	int held;   // key code held around the tap, -1 for none
	int tapped;
};

const Shortcut shortcuts[] = {
	{"escape", -1, 1},
	{"switch-app", 56, 15},
	{"close-app", 56, 62},
	{"show-desktop", 125, 32},
};

int key_action(const char* line, double, double)
{
	char name[80];
	if (!text(line, "code", name, sizeof name))
		return 0;
	return key(code_for(name), truth(line, "down"));
}

} // namespace

// The tapped key is pressed only once the held one is down.  A two-key
// shortcut always lets go of both keys, also when a press failed, so it
// never leaves a modifier down.
int shortcut(const char* name)
{
	for (const Shortcut& s : shortcuts) {
		if (std::strcmp(s.name, name))
			continue;
		if (s.held < 0)
			return key(s.tapped, 1) && key(s.tapped, 0);
		int ok = key(s.held, 1) && key(s.tapped, 1);
		key(s.tapped, 0);
		key(s.held, 0);
		return ok;
	}
	return 0;
}

namespace {

int shortcut_action(const char* line, double, double)
{
	char name[80];
	if (!text(line, "name", name, sizeof name))
		return 0;
	return shortcut(name);
}

int text_action(const char* line, double, double)
{
	char value[max_text + 1];
	if (!utf8_text(line, "text", value, sizeof value))
		return 0;
	return type_text(value);
}

int clipboard_action(const char* line, double, double)
{
	return clipboard_set(line);
}

} // namespace

// ---- loop -----------------------------------------------------------------------

volatile sig_atomic_t alive = 1;

namespace {

const int wait_ms = 20;
const size_t buffer_size = 32768;
const size_t pending_limit = 32766;

int requests_fd = -1; // the descriptor requests arrive on, -1 outside serve()
int ended;            // a signal or the end of the requests has been seen

// The bytes read from the host and not yet handled lie in the backlog from
// `taken` to `filled`; the lines before `looked` have been looked at for
// renewals.  The line being handled is copied out to in_hand first, so
// that what the host sends meanwhile can be read into the backlog while
// the request runs (read_ahead), however long it takes.
char backlog[buffer_size];
size_t taken, filled, looked;
char in_hand[buffer_size];

// A signal or the end of the requests ends the service before any further
// request is handled: the lines of a backlog that were read but not yet
// handled go the way of those still unread in the pipe.  A host that stops
// reading its acknowledgements and then closes the pipe, or sends SIGTERM,
// so gets nothing more typed and everything released at once, rather than
// the rest of its backlog first.
int ending()
{
	pollfd in = {requests_fd, 0, 0};
	if (alive != 1 || (poll(&in, 1, 0) > 0 && (in.revents & (POLLERR | POLLHUP))))
		ended = 1;
	return ended;
}

// Moves what is not yet handled to the front of the backlog.
void compact()
{
	std::memmove(backlog, backlog + taken, filled - taken);
	filled -= taken;
	looked -= taken;
	taken = 0;
}

// Hands every complete line of the backlog to command, in order, and keeps
// what follows the last newline.  A line that holds a NUL byte is dropped
// unanswered: it cannot be a request, and the lines after it are still
// handled.  Once the service is ending no line is.  Lines read ahead while
// one is handled are handled in their turn.
void cut()
{
	for (char* nl; !ending() && (nl = (char*)std::memchr(backlog + taken, '\n', filled - taken));) {
		size_t n = (size_t)(nl - (backlog + taken));
		std::memcpy(in_hand, backlog + taken, n);
		in_hand[n] = 0;
		taken += n + 1;
		looked = std::max(looked, taken);
		if (!std::memchr(in_hand, 0, n))
			command(in_hand);
	}
	compact();
}

// Whether a line not yet handled asks for "alive".  The reader needs the
// line ended: its newline is turned into a NUL for the look and back again.
int renews(char* line, char* nl)
{
	char action[80];
	if (std::memchr(line, 0, (size_t)(nl - line)))
		return 0;
	*nl = 0;
	int yes = text(line, "action", action, sizeof action) && !std::strcmp(action, "alive");
	*nl = '\n';
	return yes;
}

// A renewal counts from the moment console reads it, though the line is
// handled, and answered, only in its turn.  Only "alive" counts early: an
// "enable" or a "disable" acts in its turn, after the requests before it,
// and an early "alive" never takes up a lease that has ended.
void note_renewals()
{
	for (char* nl; (nl = (char*)std::memchr(backlog + looked, '\n', filled - looked));
	     looked = (size_t)(nl + 1 - backlog))
		if (renews(backlog + looked, nl))
			lease = now();
}

// Reads what has arrived into the free part of the backlog; 0 at the end of
// the requests or on an error.  A full backlog reads nothing: its lines are
// handled first, and one without a newline is too long.
int take_input()
{
	if (filled >= buffer_size - 1)
		return 1;
	ssize_t n = read(requests_fd, backlog + filled, buffer_size - 1 - filled);
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return 1;
	if (n <= 0)
		return 0;
	filled += (size_t)n;
	note_renewals();
	return 1;
}

// While console is busy (a long request, a write that waits for the host)
// what the host sends meanwhile is read, as far as the backlog has room, so
// that its renewals count when they arrive rather than when console comes to
// handle them.  An end of the requests found here ends the service.
void read_ahead()
{
	pollfd in = {requests_fd, POLLIN, 0};
	if (requests_fd < 0 || poll(&in, 1, 0) <= 0 || !(in.revents & POLLIN))
		return;
	compact();
	if (!take_input())
		ended = 1;
}

void expire()
{
	if (enabled && now() - lease > lease_ms) {
		release();
		unbind_keys();
		enabled = 0;
	}
}

void wake(int)
{
}

// A write to a pipe that is full waits for the reader.  A timer interrupts
// it every 20 ms, so that the time can be used for tend(); what was written
// until then counts, and the rest follows.
void slices(int on)
{
	static int ready;
	if (!ready) {
		struct sigaction a = {};
		a.sa_handler = wake; // no SA_RESTART: the write returns
		sigaction(SIGALRM, &a, nullptr);
		ready = 1;
	}
	itimerval t = {{0, on ? wait_ms * 1000 : 0}, {0, on ? wait_ms * 1000 : 0}};
	setitimer(ITIMER_REAL, &t, nullptr);
}

// A full pipe that refuses a write (the host made the descriptor
// non-blocking) or the pages of a frame (lending never waits) is waited for
// here, a slice at a time; the descriptor keeps the mode the host gave it.
void wait_room(int fd)
{
	pollfd out = {fd, POLLOUT, 0};
	poll(&out, 1, wait_ms);
}

// The wait as ppoll takes it, rounded up to the microsecond: a pass that
// woke a hair early would find the frame not yet due and sleep again.
timespec span(double ms)
{
	long long us = (long long)std::ceil(ms * 1000.0);
	return {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
}

} // namespace

// The wait of a pass in ms: none while the backlog holds a whole line (read
// while a frame was sent), else 20, unless a frame is owed (capture on, a
// credit held).  Then the pass sleeps until the frame falls due, or until
// the lease runs out if that comes sooner, rather than waking every 20 ms to
// find nothing to do: at ten frames a second those idle passes cost console
// more than reading an unchanged screen does.  The time is not rounded to
// whole milliseconds (let alone to 20), so the pace is the interval: a host
// that grants each credit as it reads a frame gets one every 16.67 ms when
// it asked for that, not every 17.
double wait_time()
{
	if (std::memchr(backlog + taken, '\n', filled - taken))
		return 0;
	if (!capture || !credit)
		return wait_ms;
	double left = interval - (now() - last_frame);
	if (enabled)
		left = std::min(left, lease_ms - (now() - lease));
	return std::max(left, 0.0);
}

// What goes on while a write waits for a host that does not read, or a
// request waits for key codes to be old: what the host sends meanwhile is
// read and its renewals count, the lease still runs out on time and lets go
// of everything, the desktop's programs still get the clipboard, and a
// signal or the end of the requests still ends the service.  0 when the
// write or the request should give up.
int tend()
{
	read_ahead();
	expire();
	clipboard_tend();
	return !ending();
}

namespace {

int lend_failed; // vmsplice refused the video pipe once: copy from then on

// One step of sending.  write copies the bytes, and a write that waits for
// the reader is cut short every 20 ms by the timer.  vmsplice hands the pipe
// the pages they lie in and never waits: a full pipe refuses it, and the
// wait happens in wait_room(), so lending needs no timer.  A pipe that refuses
// the pages gets the bytes copied, then and from then on.
ssize_t send_step(int fd, const char* p, size_t n, int pages)
{
	if (pages && !lend_failed) {
		iovec v = {const_cast<char*>(p), n};
		ssize_t k = vmsplice(fd, &v, 1, SPLICE_F_NONBLOCK);
		if (k >= 0 || errno == EAGAIN || errno == EINTR || errno == EPIPE)
			return k;
		lend_failed = 1;
	}
	slices(1);
	ssize_t k = write(fd, p, n);
	int e = errno;
	slices(0);
	errno = e;
	return k;
}

// Sends all n bytes to fd, in order, however slowly the reader takes
// them and whether or not the host made fd non-blocking; 0 when the service
// is ending (a signal, the end of the requests, a reader that has gone) and
// the rest is not sent.
int send_all(int fd, const void* data, size_t n, int pages)
{
	const char* p = (const char*)data;
	while (n) {
		ssize_t k = send_step(fd, p, n, pages);
		if (k < 0 && errno == EAGAIN)
			wait_room(fd);
		else if (k < 0 && errno != EINTR)
			return 0;
		if (k > 0) {
			p += k;
			n -= (size_t)k;
		}
		if (n && !tend())
			return 0;
	}
	return 1;
}

} // namespace

int put(int fd, const void* data, size_t n)
{
	return send_all(fd, data, n, 0);
}

int lend(int fd, const void* data, size_t n)
{
	return send_all(fd, data, n, 1);
}

void stop(int)
{
	alive = 0;
}

// Takes every event that has reached the X library off its queue.  console
// asks for cursor notifications, news of a compositing manager, changes of
// the layout and the clipboard's selection events, but X sends some unasked (a keyboard map changed, by
// typing's bindings or by anyone), and unread they would pile up in the
// library for as long as console runs.
void take_events()
{
	XEvent e;
	while (fn_XPending(display)) {
		fn_XNextEvent(display, &e);
		cursor_event(e);
		capture_event(e);
		clipboard_event(e);
	}
}

void tick()
{
	expire();
	tend_keys();
	if (capture && credit && now() - last_frame >= interval) {
		last_frame = now();
		frame();
	}
	clipboard_tick();
}

// Lets go of everything and waits for the server to have processed it: a
// release that is only flushed can still be lost when the process exits
// right after, leaving a key stuck down on the desktop.
void shutdown()
{
	release();
	restore_keys();
	fn_XSync(display, False);
}

// The X connection is watched too, for a server that has gone away: then
// a round trip lets the X library end the process as it does for every lost
// connection, rather than the loop going on idle until the next request.
// While the clipboard is in use its events wake the loop as well, and
// while clipboard event lines wait, so does room on standard output.
void serve(int fd)
{
	requests_fd = fd;
	ended = 0;
	taken = filled = looked = 0;
	pollfd p[3] = {{fd, POLLIN, 0}, {fn_XConnectionNumber(display), 0, 0}, {1, POLLOUT, 0}};
	while (alive == 1 && !ended) {
		p[1].events = clipboard_busy() ? POLLIN : 0;
		p[2].fd = clipboard_waiting() ? 1 : -1;
		timespec t = span(wait_time());
		if (ppoll(p, 3, &t, nullptr) < 0)
			break;
		if (p[0].revents & (POLLERR | POLLHUP))
			break;
		if (p[1].revents & (POLLERR | POLLHUP)) {
			fn_XSync(display, False);
			break;
		}
		if ((p[0].revents & POLLIN) && !take_input())
			break;
		cut();
		if (filled > pending_limit || ended)
			break;
		take_events();
		tick();
	}
	requests_fd = -1;
}

// ---- main -----------------------------------------------------------------------

namespace {

// RIVO_VIDEO_FD as atoi reads it, 3 when unset.
int video_fd_from_env()
{
	const char* fdtext = std::getenv("RIVO_VIDEO_FD");
	if (!fdtext)
		return 3;
	return (int)std::strtol(fdtext, nullptr, 10);
}

int usable_fd(int fd)
{
	return fd >= 3 && fd <= 65535;
}

int is_open(int fd)
{
	return fcntl(fd, F_GETFD) != -1;
}

void cloexec(int fd)
{
	fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The image that XGetImage hands out for a frame is far above malloc's mmap
// threshold, so by default each frame maps it anew and pays thousands of
// first-touch page faults.  Taking it from the heap and keeping up to
// trim_limit of freed memory lets every frame reuse the previous frame's
// block.
void keep_frame_memory()
{
	const int trim_limit = 128 << 20;
	mallopt(M_MMAP_MAX, 0);
	mallopt(M_TRIM_THRESHOLD, trim_limit);
}

// A standard descriptor that the host left closed would be taken by the
// next thing opened, the X connection first: requests would be read from
// the X server and acknowledgements written into it.  /dev/null holds the
// place instead, so a closed input ends the service at once and a closed
// output only loses the acknowledgements.
void fill_standard_descriptors()
{
	for (int fd = 0; fd < 3; fd++) {
		if (is_open(fd))
			continue;
		int null = open("/dev/null", O_RDWR);
		if (null >= 0 && null != fd) {
			dup2(null, fd);
			close(null);
		}
	}
}

// The handler only clears `alive`.  Without SA_RESTART a write that waits
// for the host returns when the signal arrives, so the loop sees it at once.
void catch_signals()
{
	struct sigaction a = {};
	a.sa_handler = stop;
	for (int sig : {SIGTERM, SIGINT, SIGPIPE})
		sigaction(sig, &a, nullptr);
}

// A frame is up to 9.2 MB; through the default 64 KiB pipe that is well
// over a hundred wake-ups of console and of the host per frame.  A larger
// buffer (1 MiB needs no privilege) cuts them; a refusal changes nothing.
void grow_pipe(int fd)
{
	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
		fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

int is_arg(int argc, char** argv, const char* want)
{
	return argc > 1 && !std::strcmp(argv[1], want);
}

// Opens the video stream.  The descriptor must have been open when the
// process started: one that start-up opened itself, such as the X
// connection taking the lowest free number, is not the host's pipe.
int open_video(int fd, int was_open)
{
	if (!usable_fd(fd) || !was_open)
		return 0;
	video = fdopen(fd, "wb");
	return video != nullptr;
}

} // namespace

int console_main(int argc, char** argv)
{
	if (is_arg(argc, argv, "--self-test"))
		return code_for("KeyA") == 30 ? 0 : 1;
	if (getuid() == 0)
		return 2;
	fill_standard_descriptors();
	keep_frame_memory();
	int video_fd = video_fd_from_env();
	int video_was_open = usable_fd(video_fd) && is_open(video_fd);

	int status = bind_x();
	if (status)
		return status;
	display = fn_XOpenDisplay(nullptr);
	if (!display)
		return 5;
	int screen = fn_XDefaultScreen(display);
	root = fn_XRootWindow(display, screen);
	sw = fn_XDisplayWidth(display, screen);
	sh = fn_XDisplayHeight(display, screen);
	bind_randr();
	bind_errors();
	bind_shm();
	bind_cursor();

	enumerate_monitors();
	if (!select_monitor() || !region())
		return 7;
	if (is_arg(argc, argv, "--probe")) {
		ready_event();
		return 0;
	}
	// Damage interns an atom.  A server that names its monitors only when
	// they are first asked for (Xvfb) would give them other atoms, and so
	// other keys, had that come first.
	bind_damage();
	bind_clipboard();
	if (!open_video(video_fd, video_was_open))
		return 6;
	for (int fd : {0, 1, 2, video_fd})
		cloexec(fd);
	grow_pipe(video_fd);
	catch_signals();
	ready_event();

	serve(0);
	shutdown();
	return 0;
}
