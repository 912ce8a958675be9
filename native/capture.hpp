// Internal to console: what reading the screen (capture.cpp) and telling
// what changed on it (damage.cpp) share.
#pragma once
#include "console.hpp"

#include <algorithm>
#include <cstdint>

// The self-check of damage reads a band of check_rows(h) rows a frame into
// spare rows below the picture, so that the bands meet every row of the
// monitor within check_frames frames (2 s at 10 frames a second).
const int check_frames = 20;

inline int check_rows(int h)
{
	return std::max(1, (h + check_frames - 1) / check_frames);
}

// capture.cpp: the monitor's picture in the shared segment (null without
// one), with check_rows(mh) spare rows below it; each frame's serial, and
// the serial of the frame that last read each monitor row.
extern XImage* shared;
extern uint64_t serial;
extern uint64_t* stamps;
void stamp(int y0, int y1);
// Reads monitor rows y0 to y1 - 1 into segment rows from `at` on; the whole
// monitor, every row stamped.  0 when the server refused.
int read_rows(int y0, int y1, int at);
int read_whole();
// Asks the server to report changes of the layout (libX11's handle).
void watch_layout(void* x11);

// damage.cpp
extern int damage_on; // damage is tracked and trusted
extern int grabbed;   // the server is grabbed for this frame
// Grabs the server and takes the damage reported so far; a frame without
// damage grabs it with hold_server().  release_server() lets it go (flush 0:
// with the next request).
void take_damage();
void hold_server();
void release_server(int flush);
// Brings the segment up to the screen from the damage taken (all of it when
// `whole`), checking a band against damage; 0 when a read failed.
int refresh_damaged(int whole);
// Damage is given up: every frame reads the whole monitor from now on.
void damage_off();
// 1 when e is news of the compositing manager (a new owner, or none).
int manager_event(const XEvent& e);
