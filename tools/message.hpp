// What the viewer's page sends, as a pure function: the page's messages
// checked and turned into console's request lines.  No I/O.
#pragma once
#include "text.hpp"

#include <cstddef>
#include <string>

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
