// What a "text" request may carry, shared by console, the host tool and the
// page's message check, so that the three agree on one figure.
#pragma once
#include <cstddef>

// Bytes of UTF-8 a "text" request holds at most, once its escapes are decoded.
const size_t max_text = 4095;
