// Request line reader and key name table: pure functions over NUL-terminated
// byte strings, no X, no I/O, no allocation.
#pragma once
#include <cstddef>

// Key name (a UI Events "code" value such as "KeyA") to Linux input key code,
// or -1 for a name in neither table.
int code_for(const char* name);

// The two tables behind code_for: a name's code in `names` is its position
// counted from 1; `more` holds the keys whose codes lie beyond 83.
struct KeyName {
	const char* n;
	int v;
};
extern const char* const names[83];
extern const KeyName more[80];

// Members of a request line (one JSON object), looked up in place.  A null
// line or name counts as a missing member.
// field: start of the value of top-level member `name`, or null.
const char* field(const char* json, const char* name);
// number: the member's finite numeric value, else NaN.
double number(const char* j, const char* n);
// text: decode a string member into out (at most size - 1 bytes and a NUL);
// 1 on a complete string, 0 otherwise.  A value longer than size - 1 fails
// rather than being cut short; size 0 (or a null out) writes nothing and
// gives 0.
int text(const char* j, const char* n, char* out, size_t size);
// utf8_text: like text, but the value may be any Unicode text: bytes from
// 0x80 up must form well-made UTF-8, a backslash-u escape (a surrogate
// pair joined into one character) is decoded into UTF-8 as well, and so are
// JSON's backslash-b and backslash-f.  Malformed
// UTF-8, a lone surrogate and an escaped NUL give 0.  size bounds the
// decoded bytes, as for text.
int utf8_text(const char* j, const char* n, char* out, size_t size);
// utf8_next: the character that starts at *s, moving *s past it; -1 (and *s
// one byte on) where the bytes are not well-made UTF-8.
long utf8_next(const unsigned char** s);
// truth: 1 when the member's value begins with the four bytes "true".
int truth(const char* j, const char* n);
// boolean: 1 for a bare true, 0 for a bare false or a missing member, -1 for
// any other value (a string, a number, null, "trueish" text).
int boolean(const char* j, const char* n);
