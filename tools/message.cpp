// The page's messages; see message.hpp.
//
// A page message names one of console's actions with that action's members,
// nothing else: each action's members are listed here with what they may
// hold, and a message is taken only when it has exactly those members with
// such values.  The line console gets is written anew from the values, so
// nothing of the page's own spelling reaches console.
#include "message.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

using json = nlohmann::json;

enum Kind {
	fraction,      // a number from 0 to 1: a position
	delta,         // a number from -1200 to 1200: wheel units
	button_number, // the integer 0, 1 or 2
	flag,          // true or false
	keyname,       // letters and digits, as KeyboardEvent.code has them
	word,          // lower-case letters and '-': a shortcut's name
	typed,         // text to type: any characters but controls other than tab and line feed
};

struct Member {
	const char* name;
	Kind kind;
};

struct Action {
	const char* name;
	int result;
	Member members[4];
	int count;
};

// "drawn" is the page's own; the rest are console's actions that a page may
// ask for.  The server keeps capture to itself.
const Action actions[] = {
	{"drawn", msg_drawn, {}, 0},
	{"enable", msg_request, {}, 0},
	{"alive", msg_request, {}, 0},
	{"disable", msg_request, {}, 0},
	{"release-all", msg_request, {}, 0},
	{"mouse-move", msg_request, {{"x", fraction}, {"y", fraction}}, 2},
	{"mouse-down", msg_request, {{"x", fraction}, {"y", fraction}, {"button", button_number}}, 3},
	{"mouse-up", msg_request, {{"x", fraction}, {"y", fraction}, {"button", button_number}}, 3},
	{"wheel", msg_request, {{"x", fraction}, {"y", fraction}, {"deltaX", delta}, {"deltaY", delta}}, 4},
	{"key", msg_request, {{"code", keyname}, {"down", flag}}, 2},
	{"shortcut", msg_request, {{"name", word}}, 1},
	{"text", msg_request, {{"text", typed}}, 1},
};

const size_t max_name = 31;

int number_in(const json& v, double lo, double hi)
{
	if (!v.is_number())
		return 0;
	double d = v.get<double>();
	return std::isfinite(d) && d >= lo && d <= hi;
}

int name_chars(const std::string& s, int lower)
{
	if (s.empty() || s.size() > max_name)
		return 0;
	for (unsigned char c : s) {
		int ok = lower ? (c >= 'a' && c <= 'z') || c == '-'
		               : (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
		if (!ok)
			return 0;
	}
	return 1;
}

int text_chars(const std::string& s)
{
	if (s.empty() || s.size() > max_text)
		return 0;
	for (unsigned char c : s)
		if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
			return 0;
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
		return v.is_boolean();
	case keyname:
		return v.is_string() && name_chars(v.get_ref<const std::string&>(), 0);
	case word:
		return v.is_string() && name_chars(v.get_ref<const std::string&>(), 1);
	case typed:
		return v.is_string() && text_chars(v.get_ref<const std::string&>());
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

// The message's members are the action and exactly the action's own ones.
int check(const json& msg, const Action& a, json* req)
{
	if (msg.size() != (size_t)a.count + 1)
		return 0;
	(*req)["action"] = a.name;
	for (int i = 0; i < a.count; i++) {
		auto it = msg.find(a.members[i].name);
		if (it == msg.end() || !of_kind(*it, a.members[i].kind))
			return 0;
		(*req)[a.members[i].name] = *it;
	}
	return 1;
}

} // namespace

int parse_message(const char* data, size_t size, std::string* line)
{
	line->clear();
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
	if (!a || !check(msg, *a, &req))
		return msg_bad;
	if (a->result != msg_request)
		return a->result;
	try {
		*line = req.dump();
	} catch (const json::exception&) {
		return msg_bad;
	}
	return msg_request;
}
