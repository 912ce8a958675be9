// What the viewer's page sends, as a pure function: the page's messages
// checked and turned into console's request lines, and console's answers to
// them turned back into the page's.  No I/O.
#pragma once
#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// A message from the page.
enum {
	msg_bad = 0,     // malformed: the connection that sent it is closed
	msg_request = 1, // a request for console, in line
	msg_drawn = 2,   // the page has drawn a frame: grant the next if it was the last one sent
	msg_video = 3,   // the page says whether it decodes the video (H.264)
	msg_key = 4,     // the page lost its way in the video: a key frame, please
};

// Longest page message taken; the WebSocket refuses longer ones.
const size_t max_message = 16384;

// Longest "id" a page gives a request.
const size_t max_id = 32;

// One page message, checked.
struct Message {
	std::string line;   // msg_request: the line console gets
	std::string id;     // the page's "id" for the request, "" when it gave none
	int releases = 0;   // the request only lets go (a key or button up, release-all, disable)
	int dropped = 0;    // characters of a "text" left out, not being typeable
	uint32_t frame = 0; // msg_drawn: the number of the frame the page drew
	int decodes = 0;    // msg_video: the page decodes the video
};

// Checks one page message (a JSON object) and, for a request, writes the
// line console gets, rebuilt from the checked members only; a page's id
// goes to console as a requestId of the page's own form (see page_answer).
// Returns one of the msg_ values; m->line is empty unless msg_request.
int parse_message(const char* data, size_t size, Message* m);

// Whether s is well-made UTF-8 without NUL: clipboard text as
// clipboard-set takes it.
int clipboard_text(const std::string& s);

// console's answer to a requestId: for one that parse_message made, the
// page's message {"answer":ID,"ok":OK} (with "dropped":N when characters
// were left out) in out and 1; 0 for any other requestId, such as the
// host's own.
int page_answer(const std::string& request_id, int ok, std::string* out);
