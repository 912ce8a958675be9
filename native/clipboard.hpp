// Internal to console: the clipboard both ways (clipboard.cpp).  console.cpp
// dispatches the two requests and hands it events and the loop's timed
// half; the tests reach the gathering of pieces and the event writer's
// escaping through this header.
#pragma once
#include <X11/Xlib.h>

#include <cstddef>

// The most a clipboard-set gathers, and the most of a watched text console
// keeps: bytes of UTF-8.
const size_t max_clipboard = 16 << 20;
// The most a clipboard event's "text" holds once escaped for JSON.
const size_t max_report = 4000;

// Binds the optional entry points (libX11's selection calls, XFixes'
// selection notification), makes the unmapped window that owns console's
// selections and interns the atoms; without them both requests answer ok
// false.  Called after the monitors are known: interning names atoms.
void bind_clipboard();

// "clipboard-set": takes one piece; the last one makes console the owner
// of CLIPBOARD and PRIMARY.  "clipboard-watch": reports other programs'
// CLIPBOARD texts as event lines while on.
int clipboard_set(const char* line);
int clipboard_watch(const char* line);

// An event taken off the X connection; the loop's timed half (time-outs,
// the events a frame's round trips brought in, event lines while standard
// output has room); whether the loop should wake for X events (console
// owns a selection, watches, or moves a text).
void clipboard_event(const XEvent& e);
void clipboard_tick();
// While console waits on the host (a frame on a full pipe, a line on a full
// output) or typing waits for key codes to be old: the clipboard's own
// events alone are taken and served, so that the desktop's programs are
// answered and their transfers go on; event lines wait for the loop.
void clipboard_tend();
int clipboard_busy();
// Event lines wait for room on standard output.
int clipboard_waiting();

// The pieces of a clipboard-set: take_piece() adds the "text" of one
// request line to `gathered` (gathered_size bytes, NUL after them); -1 when
// the piece is refused (the text missing, malformed, holding NUL, or past
// max_clipboard in all), which drops what was gathered; 0 when "more":true
// says pieces follow; 1 when the text is complete.  drop_gathered() frees it.
extern char* gathered;
extern size_t gathered_size;
int take_piece(const char* line);
void drop_gathered();

// Escapes the longest run of whole characters from s (n bytes, any bytes)
// that fits in max_report bytes as the inside of a JSON string: quote,
// backslash and every control character escaped, each byte that is not
// well-made UTF-8 written as U+FFFD.  Writes it to out (max_report bytes of
// room), its length to *written; returns the bytes of s it took, at least
// one while n is not 0.
size_t escape_piece(const char* s, size_t n, char* out, size_t* written);
