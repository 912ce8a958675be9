// Internal to console: the file-scope state and the functions that the tests
// reach.  Nothing here is installed or used by any other program.
#pragma once
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The library's monitor record, mirrored so that console needs no RandR header.
struct RIVOMonitorInfo {
	Atom name;
	int primary;
	int automatic;
	int noutput;
	int x;
	int y;
	int width;
	int height;
	int mwidth;
	int mheight;
	void* outputs;
};

struct Monitor {
	uint64_t id;
	int primary;
	int x, y, w, h;
};

// An entry point bound at run time: the pointer it goes into, its name, and
// which of the caller's libraries has it.
struct Binding {
	void* slot;
	const char* name;
	int lib;
};
// Stores the symbol in its pointer, null when the library or the symbol is
// missing; 1 when it was found.
int resolve(void* lib, const Binding& b);
// Every entry of a table, from the one library; 1 when all were found.
template <size_t N>
int resolve_all(void* lib, const Binding (&table)[N])
{
	int all = 1;
	for (const Binding& b : table)
		all &= resolve(lib, b);
	return all;
}

// X binding table, filled by bind_x() from the libraries loaded at run time.
extern Display* (*fn_XOpenDisplay)(const char*);
extern int (*fn_XDefaultScreen)(Display*);
extern Window (*fn_XRootWindow)(Display*, int);
extern int (*fn_XDisplayWidth)(Display*, int);
extern int (*fn_XDisplayHeight)(Display*, int);
extern int (*fn_XFlush)(Display*);
extern Status (*fn_XGetWindowAttributes)(Display*, Window, XWindowAttributes*);
extern XImage* (*fn_XGetImage)(Display*, Drawable, int, int, unsigned int, unsigned int, unsigned long, int);
extern int (*fn_XDestroyImage)(XImage*);
extern unsigned long (*fn_XGetPixel)(XImage*, int, int);
extern KeyCode (*fn_XKeysymToKeycode)(Display*, KeySym);
extern KeySym (*fn_XKeycodeToKeysym)(Display*, KeyCode, int);
extern int (*fn_XTestFakeMotionEvent)(Display*, int, int, int, unsigned long);
extern int (*fn_XTestFakeButtonEvent)(Display*, unsigned int, int, unsigned long);
extern int (*fn_XTestFakeKeyEvent)(Display*, unsigned int, int, unsigned long);
extern int (*fn_XSync)(Display*, int);
extern KeySym* (*fn_XGetKeyboardMapping)(Display*, KeyCode, int, int*);
extern int (*fn_XDisplayKeycodes)(Display*, int*, int*);
extern int (*fn_XFree)(void*);
extern Bool (*fn_XQueryPointer)(Display*, Window, Window*, Window*, int*, int*, int*, int*, unsigned int*);
extern int (*fn_XConnectionNumber)(Display*);
extern int (*fn_XPending)(Display*);
extern int (*fn_XNextEvent)(Display*, XEvent*);
extern XkbDescPtr (*fn_XkbGetMap)(Display*, unsigned int, unsigned int);
extern Status (*fn_XkbGetState)(Display*, unsigned int, XkbStatePtr);
extern void (*fn_XkbFreeKeyboard)(XkbDescPtr, unsigned int, Bool);
extern Status (*fn_XkbChangeTypesOfKey)(XkbDescPtr, int, int, unsigned int, int*, XkbMapChangesPtr);
extern Bool (*fn_XkbChangeMap)(Display*, XkbDescPtr, XkbMapChangesPtr);
extern Bool (*fn_XkbLatchGroup)(Display*, unsigned int, unsigned int);
extern void (*fn_XConvertCase)(KeySym, KeySym*, KeySym*);
extern RIVOMonitorInfo* (*get_monitors)(Display*, Window, int, int*);
extern void (*free_monitors)(RIVOMonitorInfo*);
extern int (*query_version)(Display*, int*, int*);
// Optional MIT-SHM capture, bound after RandR; shm_ready says it may be used.
extern Bool (*shm_query)(Display*);
extern XImage* (*shm_create_image)(Display*, Visual*, unsigned int, int, char*, XShmSegmentInfo*,
                                   unsigned int, unsigned int);
extern Bool (*shm_attach)(Display*, XShmSegmentInfo*);
extern Bool (*shm_detach)(Display*, XShmSegmentInfo*);
extern Bool (*shm_get_image)(Display*, Drawable, XImage*, int, int, unsigned long);
extern XErrorHandler (*set_error_handler)(XErrorHandler);
extern Bool (*query_extension)(Display*, const char*, int*, int*, int*);
extern int shm_ready;
extern int shm_opcode;
// The XKB extension's major opcode, for guarding typing's changes of the
// keyboard map; 0 leaves them unguarded.
extern int xkb_opcode;

extern Display* display;
extern Window root;
extern int sw, sh;
extern int randr_ready;

extern Monitor monitors[16];
extern int monitor_count;
extern uint64_t selected_monitor;
extern int mx, my, mw, mh;

extern FILE* video;
extern volatile sig_atomic_t alive;

extern int enabled;
extern double lease;
extern int capture;
extern int credit;
extern double last_frame;
// "capture-start": the least ms between frame starts (16 to 1000, 100 by
// default); whether a credit waits for the screen to change; and whether
// the next frame goes out whatever it shows (the first after
// "capture-start", the first under a new compositing manager).
extern double interval;
extern int changed_only;
extern int forced;
extern unsigned char keys[248];
extern unsigned char buttons[3];

// The millisecond clock; tests point clock_source at a clock they set.
double now();
extern double (*clock_source)();

// start-up
int bind_x();
void enumerate_monitors();
int select_monitor();
int region();
void ready_event();
void stop(int signal);

// requests
void command(const char* line);
void result(const char* id, int ok);
int key(int code, int down);
int button(int b, int down);
void release();
int admitted();

// input actions
int move(double x, double y);
int shortcut(const char* name);
int type_text(const char* s);
// The key codes that typing bound to keysyms (keyboard.cpp) go back when
// the lease ends, once the last key events sent on them are old:
// unbind_keys() at the lease's end, tend_keys() on every pass of the loop,
// and restore_keys() when console ends, which waits for them (at most a
// second).
void unbind_keys();
void tend_keys();
void restore_keys();

// the loop: serve() reads request lines from fd until it is told to stop,
// tick() runs the timed half of a pass (lease expiry, frame pacing).
void serve(int fd);
void tick();
// How long a pass of the loop waits for input, in ms.
double wait_time();
void take_events();
// Errors of requests with this major opcode (and this error code, 0 for any)
// are noted instead of ending the process, from guard() until unguard(),
// which waits for the server's answers and says 1 when none was refused;
// lift_guard() ends it without waiting, after a request that waited for its
// reply.
void guard(int request, int error);
int unguard();
int lift_guard();
// put() copies n bytes to fd; lend() hands a pipe the pages they lie in,
// which must then stay as they are until the reader has taken them.  Both
// wait for a slow reader while serving tend(); 0 when the service is ending.
int put(int fd, const void* data, size_t n);
int lend(int fd, const void* data, size_t n);
int tend();
void frame();
void shutdown();

// frames
// Gives back the shared segment that frames are read into, if there is one.
void drop_segment();
// Starts tracking damage on the root window, where the server and the
// libraries allow it; frames then read only the rows that changed.
void bind_damage();
// Notes news of a compositing manager that damage depends on.
void capture_event(const XEvent& e);

int console_main(int argc, char** argv);
