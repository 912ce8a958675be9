// Internal to console: the pointer drawn into frames, from the XFixes
// extension.  The tests reach the state and the steps through this header.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>

// Optional XFixes entry points, bound by bind_cursor() at start-up.
extern Bool (*fixes_query_extension)(Display*, int*, int*);
extern Status (*fixes_query_version)(Display*, int*, int*);
extern void (*fixes_select_cursor_input)(Display*, Window, unsigned long);
extern XFixesCursorImage* (*fixes_get_cursor_image)(Display*);

extern int cursor_ready; // the server can hand out the cursor image
extern int cursor_on;    // frames show the pointer
extern int fixes_event;  // the extension's first event number

// Loads libXfixes.so.3; cursor_ready says whether frames can show the
// pointer.  bind_fixes is the same over a handle the caller opened (null for a
// library that did not load); probe_fixes asks the server, once the entry
// points are bound.
void bind_cursor();
void bind_fixes(void* lib);
void probe_fixes();

// "capture-start": turns the pointer on or off for the frames that follow;
// 0 when it was asked for and cannot be drawn.
int want_cursor(int on);

// Notes an event taken off the connection that concerns the cursor.
void cursor_event(const XEvent& e);

// For one frame of the selected monitor (mx, my, mw, mh) sampled to ow x oh:
// place_cursor brings the image up to date and finds where it goes, 0 when
// nothing of it shows; draw_cursor then blends it into output rows y0 to
// y1 - 1, held at out, whose source columns are cols.
int place_cursor(uint32_t ow, uint32_t oh);
void draw_cursor(const uint32_t* cols, uint32_t y0, uint32_t y1, uint8_t* out);

// The pointer that place_cursor() last placed: where, which output pixels it
// covers and which image it is (a new number for every image fetched).
// Frames with equal marks show the same pointer in the same pixels.
struct CursorMark {
	int64_t x, y;
	uint32_t left, right, top, end;
	uint64_t image;
	bool operator==(const CursorMark&) const = default;
};
CursorMark cursor_mark();

// Back to the state of a fresh start (tests).
void reset_cursor();
