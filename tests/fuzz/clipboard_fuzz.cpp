// Fuzz target for the clipboard's outside input: the lines of a
// clipboard-set, as pieces to gather, and any bytes another program may
// hand over as its text, through the event writer's escaping and cutting.
#include "clipboard.hpp"
#include "protocol.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

static void
check(int ok)
{
	if (!ok)
		abort();
}

// Whether s holds only well-made UTF-8 without NUL.
static int
clean(const char* s, size_t n)
{
	std::string copy(s, n); // utf8_next may look one byte past a cut sequence: at the NUL
	const unsigned char* p = (const unsigned char*)copy.c_str();
	const unsigned char* end = p + n;
	while (p < end)
		if (utf8_next(&p) <= 0)
			return 0;
	return p == end;
}

// Each line of the input as a clipboard-set piece, in its own exactly
// sized block: a gathered text is whole UTF-8 without NUL and within
// bounds, and a refusal leaves nothing gathered.
static void
gather(const uint8_t* data, size_t size)
{
	for (size_t i = 0; i < size;) {
		const uint8_t* nl = (const uint8_t*)memchr(data + i, '\n', size - i);
		size_t n = nl ? (size_t)(nl - (data + i)) : size - i;
		std::unique_ptr<char[]> line(new char[n + 1]);
		memcpy(line.get(), data + i, n);
		line[n] = '\0';
		int got = take_piece(line.get());
		check(got >= -1 && got <= 1);
		if (got < 0)
			check(gathered == nullptr && gathered_size == 0);
		else
			check(gathered_size <= max_clipboard && gathered[gathered_size] == '\0' &&
			      clean(gathered, gathered_size));
		if (got == 1)
			drop_gathered();
		i += n + 1;
	}
	drop_gathered();
}

// The input as another program's text: every piece is at most max_report
// bytes, has no raw control character and no bare quote, reads back as a
// JSON string, and the pieces read back join to the text when it is clean.
static void
report(const uint8_t* data, size_t size)
{
	std::string joined;
	int decodes = 1;
	for (size_t done = 0; done < size || done == 0;) {
		char out[max_report];
		size_t n = 0;
		size_t used = escape_piece((const char*)data + done, size - done, out, &n);
		check(n <= max_report);
		check(size == 0 || used > 0);
		for (size_t k = 0; k < n; k++) {
			unsigned char c = (unsigned char)out[k];
			check(c >= 0x20);
			if (c == '\\')
				k++;
			else
				check(c != '"');
		}
		std::string line = "{\"text\":\"" + std::string(out, n) + "\"}";
		std::unique_ptr<char[]> back(new char[n + 1]);
		if (utf8_text(line.c_str(), "text", back.get(), n + 1))
			joined += back.get();
		else
			decodes = 0;
		done += used;
		if (size == 0)
			break;
	}
	if (clean((const char*)data, size))
		check(decodes && joined == std::string((const char*)data, size));
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	gather(data, size);
	report(data, size);
	return 0;
}
