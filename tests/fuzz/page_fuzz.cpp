// Fuzz target for the viewer page's messages.  Each input is one WebSocket
// message; whatever it is, parse_message must either refuse it or give one
// line that console reads as a request: no line feed or NUL inside, within
// console's line limit, an action console's own reader decodes, and members
// within the ranges console takes.  The input also goes to same_origin as an
// Origin and Host pair split at its first NUL.
#include "message.hpp"
#include "origin.hpp"
#include "protocol.hpp"
#include "text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static void
check(int ok)
{
	if (!ok)
		abort();
}

static const char* const allowed[] = {
	"enable", "alive", "disable", "release-all", "mouse-move", "mouse-down",
	"mouse-up", "wheel", "key", "shortcut", "text", "clipboard-set",
};

// A clipboard piece is text console's own reader takes whole (UTF-8
// without NUL, within max_text bytes), and "more" a bare boolean.
static void
clipboard_piece(const std::string& line)
{
	static char value[max_text + 1];
	check(utf8_text(line.c_str(), "text", value, sizeof value));
	check(boolean(line.c_str(), "more") >= 0);
}

// Every character of the text is one console types.
static void
typeable_text(const std::string& line)
{
	static char value[max_text + 1];
	if (!field(line.c_str(), "text"))
		return;
	check(utf8_text(line.c_str(), "text", value, sizeof value));
	for (const unsigned char* p = (const unsigned char*)value; *p;)
		check(typeable(utf8_next(&p)));
}

// A requestId is the page's id behind the page's prefix, and comes back
// as that id.
static void
request_id(const std::string& line, const Message& m)
{
	char id[80];
	if (!field(line.c_str(), "requestId")) {
		check(m.id.empty());
		return;
	}
	check(!m.id.empty() && text(line.c_str(), "requestId", id, sizeof id));
	std::string answer;
	check(page_answer(id, 1, &answer));
	check(answer.find("\"answer\":\"" + m.id + "\"") != std::string::npos);
}

static void
request(const std::string& line, const Message& m)
{
	check(!line.empty() && line.size() <= 32766);
	check(line.find('\n') == std::string::npos && line.find('\0') == std::string::npos);
	char action[80];
	check(text(line.c_str(), "action", action, sizeof action));
	int known = 0;
	for (const char* a : allowed)
		known |= !strcmp(a, action);
	check(known);
	for (const char* n : {"x", "y"}) {
		double v = number(line.c_str(), n);
		check(std::isnan(v) || (v >= 0 && v <= 1));
	}
	for (const char* n : {"deltaX", "deltaY"}) {
		double v = number(line.c_str(), n);
		check(std::isnan(v) || (v >= -1200 && v <= 1200));
	}
	if (!strcmp(action, "clipboard-set"))
		clipboard_piece(line);
	else
		typeable_text(line);
	request_id(line, m);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	Message m;
	int kind = parse_message((const char*)data, size, &m);
	check(kind == msg_bad || kind == msg_request || kind == msg_drawn || kind == msg_video || kind == msg_key);
	check(m.decodes == 0 || kind == msg_video);
	check(m.frame == 0 || kind == msg_drawn);
	if (kind == msg_request)
		request(m.line, m);
	else
		check(m.line.empty() && m.id.empty());

	std::string all((const char*)data, size);
	std::string answer;
	if (page_answer(all, size & 2, &answer))
		check(!answer.empty() && answer.find('\n') == std::string::npos);
	size_t cut = all.find('\0');
	if (cut != std::string::npos)
		same_origin(all.substr(0, cut), all.substr(cut + 1), size & 1, size & 4);
	return 0;
}
