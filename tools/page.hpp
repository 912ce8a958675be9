// What the viewer's page sends and what it is sent, as pure functions: the
// page's messages checked and turned into console's request lines, and the
// parts of a frame that changed since the frame the page has.  No I/O.
#pragma once
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A message from the page.
enum {
	msg_bad = 0,     // malformed: the connection that sent it is closed
	msg_request = 1, // a request for console, in line
	msg_drawn = 2,   // the page has drawn the last frame: grant the next
};

// Longest page message taken; the WebSocket refuses longer ones.
const size_t max_message = 16384;

// Checks one page message (a JSON object) and, for a request, writes the
// line console gets, rebuilt from the checked members only.  Returns one of
// the msg_ values; line is cleared unless msg_request.
int parse_message(const char* data, size_t size, std::string* line);

// A changed rectangle of a frame, in pixels.
struct Rect {
	uint32_t x, y, w, h;
};

// Side of the square tiles frames are compared in.
const uint32_t tile_side = 64;

// The tiles of cur (w x h RGBA, rows packed) that differ from prev, the
// frame the page has; prev null (no frame yet, or one of another size)
// counts every tile as changed.  Neighbouring changed tiles of one tile row
// come out as one rectangle.  Rectangles go to out, which is cleared.
void changed_tiles(const uint8_t* prev, const uint8_t* cur, uint32_t w, uint32_t h, std::vector<Rect>* out);

// Whether a WebSocket request comes from the page itself: its Origin must
// be the http origin of the Host it was sent to.  On a loopback listener the
// Host must name this machine too (127.0.0.1, localhost or [::1], any port),
// so that a site whose name is made to point here cannot pass as the page.
int same_origin(const std::string& origin, const std::string& host, int loopback);
