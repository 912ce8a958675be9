// What a "text" request may carry, shared by console, the host tool and the
// page's message check, so that the three agree on one figure and one rule.
#pragma once
#include <cstddef>

// Bytes of UTF-8 a "text" request holds at most, once its escapes are decoded.
const size_t max_text = 4095;

// Whether a character can be typed: tab, line feed and every character that
// is not a control character (C0, DEL or C1).
inline int typeable(long c)
{
	return c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c <= 0x9f));
}
