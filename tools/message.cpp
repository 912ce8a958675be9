// The page's messages; see message.hpp.
//
// A page message names one of console's actions with that action's members,
// nothing else, and an optional "id": each action's members are listed here
// with what they may hold, and a message is taken only when it has exactly
// those members with such values.  The line console gets is written anew
// from the values, so nothing of the page's own spelling reaches console.
// A text keeps only what console can type (typeable, text.hpp): the rest is
// left out and counted, and the count goes back to the page with console's
// answer, carried in the requestId itself, so the host keeps no table of
// requests in flight.  A clipboard text is kept whole: any character but
// NUL is clipboard content.
#include "message.hpp"
#include "protocol.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace {

using json = nlohmann::json;

enum Kind {
	fraction,      // a number from 0 to 1: a position
	delta,         // a number from -1200 to 1200: wheel units
	button_number, // the integer 0, 1 or 2
	flag,          // true or false
	keyname,       // letters and digits, as KeyboardEvent.code has them
	word,          // lower-case letters and '-': a shortcut's name
	typed,         // text to type: UTF-8; what cannot be typed is left out
	serial,        // an integer from 0 to 2^32 - 1: a frame's number
	clip,          // a piece of clipboard text: UTF-8 without NUL, every other character kept
	ability,       // true or false: what the page can do
};

struct Member {
	const char* name;
	Kind kind;
};

// How a request lets go: never, always, or when its "down" is false.
enum Release { holds, lets_go, when_up };

struct Action {
	const char* name;
	int result;
	Member members[4];
	int count;
	Release release;
};

// "drawn", "video" and "key-frame" are the page's own; the rest are
// console's actions that a page may ask for.  The server keeps capture to
// itself.
const Action actions[] = {
	{"drawn", msg_drawn, {{"frame", serial}}, 1, holds},
	{"video", msg_video, {{"decodes", ability}}, 1, holds},
	{"key-frame", msg_key, {}, 0, holds},
	{"enable", msg_request, {}, 0, holds},
	{"alive", msg_request, {}, 0, holds},
	{"disable", msg_request, {}, 0, lets_go},
	{"release-all", msg_request, {}, 0, lets_go},
	{"mouse-move", msg_request, {{"x", fraction}, {"y", fraction}}, 2, holds},
	{"mouse-down", msg_request, {{"x", fraction}, {"y", fraction}, {"button", button_number}}, 3, holds},
	{"mouse-up", msg_request, {{"x", fraction}, {"y", fraction}, {"button", button_number}}, 3, lets_go},
	{"wheel", msg_request, {{"x", fraction}, {"y", fraction}, {"deltaX", delta}, {"deltaY", delta}}, 4, holds},
	{"key", msg_request, {{"code", keyname}, {"down", flag}}, 2, when_up},
	{"shortcut", msg_request, {{"name", word}}, 1, holds},
	{"text", msg_request, {{"text", typed}}, 1, holds},
	{"clipboard-set", msg_request, {{"text", clip}, {"more", flag}}, 2, holds},
};

const size_t max_name = 31;

// A page's requestId: this prefix, the characters left out, '-', the page's id.
const char page_prefix = 'p';

int number_in(const json& v, double lo, double hi)
{
	if (!v.is_number())
		return 0;
	double d = v.get<double>();
	return std::isfinite(d) && d >= lo && d <= hi;
}

// Which bytes a name may hold.
enum Spelling { lower_dash, alnum, alnum_dash };

int name_char(unsigned char c, Spelling sp)
{
	int lower = c >= 'a' && c <= 'z';
	int other = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
	switch (sp) {
	case lower_dash:
		return lower || c == '-';
	case alnum:
		return lower || other;
	case alnum_dash:
		return lower || other || c == '-';
	}
	return 0;
}

int name_chars(const std::string& s, Spelling sp, size_t longest)
{
	if (s.empty() || s.size() > longest)
		return 0;
	for (unsigned char c : s)
		if (!name_char(c, sp))
			return 0;
	return 1;
}

// The text's typeable characters into kept, the others counted in dropped;
// 0 for an empty or too long text, or one that is not UTF-8.
int text_chars(const std::string& s, std::string* kept, int* dropped)
{
	if (s.empty() || s.size() > max_text)
		return 0;
	kept->clear();
	*dropped = 0;
	const unsigned char* p = (const unsigned char*)s.c_str();
	const unsigned char* end = p + s.size();
	while (p < end) {
		const unsigned char* from = p;
		long c = utf8_next(&p);
		if (c < 0 || p > end)
			return 0;
		if (typeable(c))
			kept->append((const char*)from, (size_t)(p - from));
		else
			++*dropped;
	}
	return 1;
}

int of_kind(const json& v, Kind k)
{
	switch (k) {
	case fraction:
		return number_in(v, 0, 1);
	case delta:
		return number_in(v, -1200, 1200);
	case button_number:
		return v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 2;
	case flag:
	case ability:
		return v.is_boolean();
	case keyname:
		return v.is_string() && name_chars(v.get_ref<const std::string&>(), alnum, max_name);
	case word:
		return v.is_string() && name_chars(v.get_ref<const std::string&>(), lower_dash, max_name);
	case typed:
		return v.is_string(); // its characters are text_chars' to judge
	case serial:
		return v.is_number_unsigned() && v.get<unsigned long long>() <= UINT32_MAX;
	case clip:
		// a piece, so empty too (an empty clipboard, or the last piece)
		return v.is_string() && v.get_ref<const std::string&>().size() <= max_text &&
		       clipboard_text(v.get_ref<const std::string&>());
	}
	return 0;
}

const Action* find_action(const json& v)
{
	if (!v.is_string())
		return nullptr;
	const std::string& name = v.get_ref<const std::string&>();
	for (const Action& a : actions)
		if (name == a.name)
			return &a;
	return nullptr;
}

// A request's optional "id"; 0 when it is there and no id.
int page_id(const json& msg, const Action& a, Message* m)
{
	auto it = msg.find("id");
	if (it == msg.end())
		return 1;
	if (a.result != msg_request || !it->is_string() ||
	    !name_chars(it->get_ref<const std::string&>(), alnum_dash, max_id))
		return 0;
	m->id = it->get<std::string>();
	return 1;
}

// One member into the request; a text keeps its typeable characters only.
int take(const json& v, const Member& mb, json* req, Message* m)
{
	if (!of_kind(v, mb.kind))
		return 0;
	if (mb.kind == serial)
		m->frame = (uint32_t)v.get<unsigned long long>();
	if (mb.kind == ability)
		m->decodes = v.get<bool>();
	if (mb.kind != typed) {
		(*req)[mb.name] = v;
		return 1;
	}
	std::string kept;
	if (!text_chars(v.get_ref<const std::string&>(), &kept, &m->dropped))
		return 0;
	(*req)[mb.name] = kept;
	return 1;
}

// The message's members are the action, exactly the action's own ones and
// perhaps an id.
int check(const json& msg, const Action& a, json* req, Message* m)
{
	if (!page_id(msg, a, m) || msg.size() != (size_t)a.count + 1 + !m->id.empty())
		return 0;
	(*req)["action"] = a.name;
	for (int i = 0; i < a.count; i++) {
		auto it = msg.find(a.members[i].name);
		if (it == msg.end() || !take(*it, a.members[i], req, m))
			return 0;
	}
	if (!m->id.empty())
		(*req)["requestId"] = page_prefix + std::to_string(m->dropped) + "-" + m->id;
	m->releases = a.release == lets_go || (a.release == when_up && !msg.at("down").get<bool>());
	return 1;
}

} // namespace

int parse_message(const char* data, size_t size, Message* m)
{
	*m = Message();
	if (!data || size == 0 || size > max_message)
		return msg_bad;
	json msg = json::parse(data, data + size, nullptr, false);
	if (msg.is_discarded() || !msg.is_object())
		return msg_bad;
	auto act = msg.find("action");
	if (act == msg.end())
		return msg_bad;
	const Action* a = find_action(*act);
	json req = json::object();
	if (!a || !check(msg, *a, &req, m)) {
		*m = Message();
		return msg_bad;
	}
	if (a->result != msg_request)
		return a->result;
	try {
		m->line = req.dump();
	} catch (const json::exception&) {
		*m = Message();
		return msg_bad;
	}
	return msg_request;
}

int clipboard_text(const std::string& s)
{
	const unsigned char* p = (const unsigned char*)s.c_str();
	const unsigned char* end = p + s.size();
	while (p < end)
		if (utf8_next(&p) <= 0)
			return 0;
	return p == end;
}

int page_answer(const std::string& request_id, int ok, std::string* out)
{
	const char* s = request_id.c_str();
	if (*s != page_prefix || !(s[1] >= '0' && s[1] <= '9'))
		return 0;
	char* end;
	unsigned long dropped = std::strtoul(s + 1, &end, 10);
	std::string id = end;
	if (*end != '-' || dropped > max_text || !name_chars(id.substr(1), alnum_dash, max_id))
		return 0;
	json a = {{"answer", id.substr(1)}, {"ok", (bool)ok}};
	if (dropped)
		a["dropped"] = dropped;
	*out = a.dump();
	return 1;
}
