// Key name table and request line reader.
//
// Request lines are one JSON object each.  Nothing here builds a tree: a
// member is found by one linear scan of the line that counts bracket depth,
// skips strings whole and compares keys on raw bytes.  No state, no
// allocation, the line is never modified and never read past its NUL.
#include "protocol.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Key names as the host sends them; a name's key code is its position here
// counted from 1, so the order is the kernel's key numbering.
const char* const names[83] = {
	"Escape", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5", "Digit6",
	"Digit7", "Digit8", "Digit9", "Digit0",
	"Minus", "Equal", "Backspace", "Tab",
	"KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO",
	"KeyP", "BracketLeft", "BracketRight", "Enter",
	"ControlLeft", "KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ",
	"KeyK", "KeyL", "Semicolon", "Quote", "Backquote",
	"ShiftLeft", "Backslash", "KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN",
	"KeyM", "Comma", "Period", "Slash", "ShiftRight",
	"NumpadMultiply", "AltLeft", "Space", "CapsLock",
	"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
	"NumLock", "ScrollLock", "Numpad7", "Numpad8", "Numpad9",
	"NumpadSubtract", "Numpad4", "Numpad5", "Numpad6", "NumpadAdd",
	"Numpad1", "Numpad2", "Numpad3", "Numpad0", "NumpadDecimal",
};

// Keys past 83 whose codes are not contiguous.
const KeyName more[80] = {
	{"F11", 87},
	{"F12", 88},
	{"NumpadEnter", 96},
	{"ControlRight", 97},
	{"NumpadDivide", 98},
	{"AltRight", 100},
	{"Home", 102},
	{"ArrowUp", 103},
	{"PageUp", 104},
	{"ArrowLeft", 105},
	{"ArrowRight", 106},
	{"End", 107},
	{"ArrowDown", 108},
	{"PageDown", 109},
	{"Insert", 110},
	{"Delete", 111},
	{"MetaLeft", 125},
	{"MetaRight", 126},
	// The rest of a PC keyboard: the ISO and Japanese and Korean keys,
	// system keys, F13 to F24, the keypad's extras and the media and
	// browser keys, each with the code the kernel gives it.
	{"Lang5", 85},
	{"IntlBackslash", 86},
	{"IntlRo", 89},
	{"Lang3", 90},
	{"Lang4", 91},
	{"Convert", 92},
	{"KanaMode", 93},
	{"NonConvert", 94},
	{"PrintScreen", 99},
	{"AudioVolumeMute", 113},
	{"AudioVolumeDown", 114},
	{"AudioVolumeUp", 115},
	{"Power", 116},
	{"NumpadEqual", 117},
	{"Pause", 119},
	{"NumpadComma", 121},
	{"Lang1", 122},
	{"Lang2", 123},
	{"IntlYen", 124},
	{"ContextMenu", 127},
	{"BrowserStop", 128},
	{"Again", 129},
	{"Props", 130},
	{"Undo", 131},
	{"Select", 132},
	{"Copy", 133},
	{"Open", 134},
	{"Paste", 135},
	{"Find", 136},
	{"Cut", 137},
	{"Help", 138},
	{"LaunchApp2", 140},
	{"Sleep", 142},
	{"WakeUp", 143},
	{"LaunchApp1", 144},
	{"LaunchMail", 155},
	{"BrowserFavorites", 156},
	{"BrowserBack", 158},
	{"BrowserForward", 159},
	{"Eject", 161},
	{"MediaTrackNext", 163},
	{"MediaPlayPause", 164},
	{"MediaTrackPrevious", 165},
	{"MediaStop", 166},
	{"MediaSelect", 171},
	{"BrowserHome", 172},
	{"BrowserRefresh", 173},
	{"NumpadParenLeft", 179},
	{"NumpadParenRight", 180},
	{"F13", 183},
	{"F14", 184},
	{"F15", 185},
	{"F16", 186},
	{"F17", 187},
	{"F18", 188},
	{"F19", 189},
	{"F20", 190},
	{"F21", 191},
	{"F22", 192},
	{"F23", 193},
	{"F24", 194},
	{"BrowserSearch", 217},
};

// Escape letters that text() accepts and the byte each one stands for.
// Anything else after a backslash (\b, \f, \u...) makes the value unusable.
static const struct {
	unsigned char esc;
	char out;
} escapes[] = {
	{'"', '"'},
	{'/', '/'},
	{'\\', '\\'},
	{'n', '\n'},
	{'r', '\r'},
	{'t', '\t'},
};

int
code_for(const char* name)
{
	if (!name)
		return -1;
	for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
		if (strcmp(name, names[i]) == 0)
			return (int)i + 1;
	for (size_t i = 0; i < sizeof more / sizeof more[0]; i++)
		if (strcmp(name, more[i].n) == 0)
			return more[i].v;
	return -1;
}

// Only these four; vertical tab, form feed and non-ASCII spaces are not blank.
static int
blank(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static const unsigned char*
skipblanks(const unsigned char* p)
{
	while (blank(*p))
		p++;
	return p;
}

// p points just past an opening quote.  Returns the closing quote, or null
// when the line ends first (also right after a backslash, so the NUL is
// never stepped over).
static const unsigned char*
strend(const unsigned char* p)
{
	for (;;) {
		if (*p == '\0')
			return nullptr;
		if (*p == '"')
			return p;
		if (*p == '\\') {
			if (p[1] == '\0')
				return nullptr;
			p += 2;
			continue;
		}
		p++;
	}
}

// Raw byte comparison: a key spelled with escapes does not match the plain
// name, which is fine since the host never escapes its keys.
static int
samekey(const unsigned char* s, const unsigned char* e, const char* name, size_t len)
{
	return (size_t)(e - s) == len && memcmp(s, name, len) == 0;
}

const char*
field(const char* json, const char* name)
{
	if (!json || !name)
		return nullptr;
	size_t len = strlen(name);
	// Wider than int so that no line that fits in memory can overflow it.
	long long depth = 0;
	const unsigned char* p = (const unsigned char*)json;

	for (;;) {
		switch (*p) {
		case '\0':
			return nullptr;
		case '{':
		case '[':
			depth++;
			p++;
			break;
		case '}':
		case ']':
			// An unbalanced closer ends the search: the rest of the line
			// is no longer inside the request object.
			if (--depth < 0)
				return nullptr;
			p++;
			break;
		case '"': {
			const unsigned char* s = p + 1;
			const unsigned char* e = strend(s);
			if (!e)
				return nullptr;
			const unsigned char* after = skipblanks(e + 1);
			if (depth == 1 && *after == ':' && samekey(s, e, name, len))
				return (const char*)skipblanks(after + 1);
			// Not the key we want: go on right after the closing quote;
			// the blanks and colon that follow change nothing.
			p = e + 1;
			break;
		}
		default:
			p++;
			break;
		}
	}
}

double
number(const char* j, const char* n)
{
	const char* v = field(j, n);
	if (!v)
		return NAN;
	char* end;
	double d = strtod(v, &end);
	// Nothing converted (a quoted number, true, null, end of line), or an
	// infinity or NaN written out or reached by overflow: callers only
	// ever test for NaN, so every unusable value becomes NaN.
	if (end == v || !std::isfinite(d))
		return NAN;
	return d;
}

// The byte that backslash-c stands for, or -1 for an escape we refuse.
static int
unescape(unsigned char c)
{
	for (size_t i = 0; i < sizeof escapes / sizeof escapes[0]; i++)
		if (escapes[i].esc == c)
			return (unsigned char)escapes[i].out;
	return -1;
}

int
text(const char* j, const char* n, char* out, size_t size)
{
	// No room even for the terminating NUL: nothing may be written.
	if (!out || size == 0)
		return 0;
	const char* v = field(j, n);
	if (!v || *v != '"')
		return 0;

	const unsigned char* p = (const unsigned char*)v + 1;
	size_t cap = size - 1;
	size_t k = 0;
	for (;;) {
		if (*p == '\0' || *p == '"')
			break;
		// Too long for the caller's buffer: fail rather than hand back
		// a silently shortened value.
		if (k == cap)
			break;
		if (*p != '\\') {
			out[k++] = (char)*p++;
			continue;
		}
		int c = unescape(p[1]);
		if (c < 0) {
			out[k] = '\0';
			return 0;
		}
		out[k++] = (char)c;
		p += 2;
	}
	out[k] = '\0';
	return *p == '"';
}

// The length of the well-made UTF-8 sequence that starts with byte c, 0 for
// a byte that cannot start one.
static int
utf8_length(unsigned char c)
{
	if (c < 0x80)
		return 1;
	if (c >= 0xc2 && c <= 0xdf)
		return 2;
	if (c >= 0xe0 && c <= 0xef)
		return 3;
	if (c >= 0xf0 && c <= 0xf4)
		return 4;
	return 0;
}

long
utf8_next(const unsigned char** s)
{
	const unsigned char* p = *s;
	int n = utf8_length(*p);
	*s = p + 1;
	if (!n)
		return -1;
	long c = n == 1 ? p[0] : p[0] & (0x7f >> n);
	for (int i = 1; i < n; i++) {
		if ((p[i] & 0xc0) != 0x80)
			return -1;
		c = (c << 6) | (p[i] & 0x3f);
	}
	// Overlong forms, surrogates and code points past U+10FFFF are not
	// characters, whatever their bytes look like.
	static const long least[5] = {0, 0, 0x80, 0x800, 0x10000};
	if (c < least[n] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
		return -1;
	*s = p + n;
	return c;
}

// Four hex digits after backslash-u, or -1.
static long
hex4(const unsigned char* p)
{
	long v = 0;
	for (int i = 0; i < 4; i++) {
		unsigned char c = p[i];
		int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
		if (d < 0)
			return -1;
		v = v * 16 + d;
	}
	return v;
}

// A backslash-u escape at p (just past the backslash), with the low half
// that must follow a high surrogate; the character, or -1.  *len is the
// bytes the escape takes.
static long
escaped(const unsigned char* p, size_t* len)
{
	long c = hex4(p + 1);
	*len = 5;
	if (c < 0 || (c >= 0xdc00 && c <= 0xdfff))
		return -1;
	if (c < 0xd800 || c > 0xdbff)
		return c;
	if (p[5] != '\\' || p[6] != 'u')
		return -1;
	long low = hex4(p + 7);
	if (low < 0xdc00 || low > 0xdfff)
		return -1;
	*len = 11;
	return 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
}

// Writes c as UTF-8 at out[*k] if it fits below cap; 0 when it does not.
static int
put_utf8(long c, char* out, size_t* k, size_t cap)
{
	unsigned char b[4];
	size_t n = 0;
	if (c < 0x80) {
		b[n++] = (unsigned char)c;
	} else if (c < 0x800) {
		b[n++] = (unsigned char)(0xc0 | (c >> 6));
		b[n++] = (unsigned char)(0x80 | (c & 0x3f));
	} else if (c < 0x10000) {
		b[n++] = (unsigned char)(0xe0 | (c >> 12));
		b[n++] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[n++] = (unsigned char)(0x80 | (c & 0x3f));
	} else {
		b[n++] = (unsigned char)(0xf0 | (c >> 18));
		b[n++] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
		b[n++] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[n++] = (unsigned char)(0x80 | (c & 0x3f));
	}
	if (cap - *k < n)
		return 0;
	memcpy(out + *k, b, n);
	*k += n;
	return 1;
}

// Unicode text takes every escape JSON has: text's six and backspace and
// form feed, which JSON writers (the page's JSON.stringify among them) put
// for those characters; a clipboard may well hold a form feed.
static int
unescape_json(unsigned char c)
{
	if (c == 'b')
		return '\b';
	if (c == 'f')
		return '\f';
	return unescape(c);
}

int
utf8_text(const char* j, const char* n, char* out, size_t size)
{
	if (!out || size == 0)
		return 0;
	out[0] = '\0';
	const char* v = field(j, n);
	if (!v || *v != '"')
		return 0;
	const unsigned char* p = (const unsigned char*)v + 1;
	size_t cap = size - 1;
	size_t k = 0;
	while (*p != '"') {
		long c;
		if (*p == '\0') {
			c = -1;
		} else if (*p != '\\') {
			c = utf8_next(&p);
		} else if (p[1] == 'u') {
			size_t len;
			c = escaped(p + 1, &len);
			p += 1 + len;
		} else {
			c = unescape_json(p[1]);
			p += 2;
		}
		// An escaped NUL would end the string early: refused like any
		// other value that cannot be passed on whole.
		if (c <= 0 || !put_utf8(c, out, &k, cap)) {
			out[k] = '\0';
			return 0;
		}
	}
	out[k] = '\0';
	return 1;
}

int
truth(const char* j, const char* n)
{
	const char* v = field(j, n);
	// strncmp stops at the NUL, so a value shorter than four bytes is
	// never read past the end of the line.
	return v && strncmp(v, "true", 4) == 0;
}

// What may follow a value inside an object: a blank, the next member or the
// object's end (or the end of the line, which field() allows for).
static int
value_end(char c)
{
	return blank((unsigned char)c) || c == ',' || c == '}' || c == '\0';
}

int
boolean(const char* j, const char* n)
{
	const char* v = field(j, n);
	if (!v)
		return 0;
	if (strncmp(v, "true", 4) == 0 && value_end(v[4]))
		return 1;
	if (strncmp(v, "false", 5) == 0 && value_end(v[5]))
		return 0;
	return -1;
}
