// Fuzz target for request lines.  Each input becomes one NUL-terminated line
// in a heap block of exactly its length plus one, so the sanitizers see any
// read past the NUL, and is handed to every reader of the line and then to
// console's dispatcher, running over fake X entry points.  Then the same
// bytes arrive through a pipe at console's loop, as a host's stream of
// lines, part of them while requests keep console busy.
#include "protocol.hpp"
#include "unit/fake_x.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Members the console reads, plus one slot for a name taken from the input.
static const char* const members[] = {
	"action", "requestId", "x", "y", "code", "text", "down", "button", "deltaX", "deltaY", "name",
	"cursor", "interval", "changed-only", "more", "on",
};

// text() output sizes: the callers' two, and the edges.
static const size_t sizes[] = {1, 2, 80, 4096};

static void
check(int ok)
{
	if (!ok)
		abort();
}

// The content of the first quoted string in the line, up to 32 bytes, in
// its own exactly sized block: a name that the line is likely to hold.
static std::unique_ptr<char[]>
name_from(const char* line)
{
	const char* s = strchr(line, '"');
	size_t n = 0;
	if (s) {
		s++;
		while (n < 32 && s[n] && s[n] != '"')
			n++;
	}
	std::unique_ptr<char[]> name(new char[n + 1]);
	if (n)
		memcpy(name.get(), s, n);
	name[n] = '\0';
	return name;
}

static void
read_member(const char* line, size_t len, const char* name)
{
	const char* v = field(line, name);
	if (v)
		check(v >= line && v <= line + len);

	double d = number(line, name);
	check(std::isnan(d) || std::isfinite(d));
	if (!std::isnan(d))
		check(v != nullptr);

	for (size_t size : sizes) {
		std::unique_ptr<char[]> out(new char[size]);
		int r = text(line, name, out.get(), size);
		check(r == 0 || r == 1);
		if (r) {
			check(v && *v == '"');
			check(memchr(out.get(), '\0', size) != nullptr);
		}
		// What a text request types from: well-made UTF-8 whenever it
		// succeeds, every character of it decoded again.
		r = utf8_text(line, name, out.get(), size);
		check(r == 0 || r == 1);
		if (r) {
			check(v && *v == '"');
			check(memchr(out.get(), '\0', size) != nullptr);
			for (const unsigned char* p = (const unsigned char*)out.get(); *p;)
				check(utf8_next(&p) > 0);
		}
	}

	int t = truth(line, name);
	check(t == 0 || t == 1);
	if (t)
		check(v && strncmp(v, "true", 4) == 0);

	int b = boolean(line, name);
	check(b == -1 || b == 0 || b == 1);
	if (b == 1)
		check(t == 1);
	if (b < 0)
		check(v != nullptr);
}

// Everything the request line reader offers, on one line.
static void
read_request(const char* line)
{
	size_t len = strlen(line);
	for (const char* m : members)
		read_member(line, len, m);
	std::unique_ptr<char[]> name = name_from(line);
	read_member(line, len, name.get());
	code_for(line);
	code_for(name.get());
}

static int
flag(int v)
{
	return v == 0 || v == 1;
}

// The line as a request, with the lease off and then held, over a monitor
// at an offset; whatever it does, the flags stay flags, every X input call
// goes out at once to the pointer's screen, every keyboard mapping read is
// freed, the pace stays within 16 to 1000 ms, and release() lets go of
// everything.
static void
dispatch(const char* line)
{
	for (int held = 0; held < 2; held++) {
		install_fakes();
		// Time moves a second at every flush, so that text needing more
		// key codes than there are never waits on the real clock.
		clock_source = fixed_clock;
		fake_now = 100000;
		fake.flush_ms = 1000;
		fake.level3_keys = {108};
		mx = 100;
		my = 50;
		mw = 800;
		mh = 600;
		if (held)
			command("{\"action\":\"enable\"}");
		command(line);
		tick();
		check(flag(enabled) && flag(capture) && flag(credit) && flag(changed_only) && flag(forced));
		check(interval >= 16 && interval <= 1000);
		check(fake.bad_delays == 0 && fake.bad_screens == 0);
		check(fake.map_reads == fake.map_frees);
		for (const Event& e : fake.events)
			if (e.kind == 'm')
				check(e.a >= 100 && e.a < 900 && e.b >= 50 && e.b < 650);
		for (unsigned char k : keys)
			check(flag(k));
		for (unsigned char b : buttons)
			check(flag(b));
		release();
		for (unsigned char k : keys)
			check(k == 0);
	}
}

// The bytes not yet in the pipe, and the pipe.
static const uint8_t* feed;
static size_t feed_left;
static int pipe_in = -1, pipe_out = -1;

// Puts into the pipe as much of the rest as it takes, a piece at a time.
static void
feed_some()
{
	ssize_t n = feed_left ? write(pipe_in, feed, feed_left < 512 ? feed_left : 512) : 0;
	if (n > 0) {
		feed += n;
		feed_left -= (size_t)n;
	}
}

// The clock moves 100 ms at each reading, so that leases run out and codes
// turn old within a request, and the host sends more meanwhile.
static double
feeding_clock()
{
	feed_some();
	return fake_now += 100;
}

// Called on every pass of the loop: sends more, and ends the loop once all
// has been sent and read (every line read has been handled by then).
static int
pass(Display*)
{
	feed_some();
	int unread = 0;
	if (!feed_left && ioctl(pipe_out, FIONREAD, &unread) == 0 && unread == 0)
		alive = 0;
	return 0;
}

// The bytes as a stream of lines through console's loop: whatever they
// hold, the loop ends, the flags stay flags and everything read is freed.
static void
serve_bytes(const uint8_t* data, size_t size)
{
	install_fakes();
	fake_now = 100000;
	clock_source = feeding_clock;
	fn_XPending = pass;
	int fds[2];
	check(pipe(fds) == 0);
	pipe_out = fds[0];
	pipe_in = fds[1];
	fcntl(pipe_in, F_SETFL, O_NONBLOCK);
	feed = data;
	feed_left = size;
	feed_some();
	serve(pipe_out);
	check(flag(enabled) && flag(capture) && flag(credit));
	check(fake.map_reads == fake.map_frees);
	check(fake.bad_delays == 0 && fake.bad_screens == 0);
	release();
	for (unsigned char k : keys)
		check(k == 0);
	close(pipe_in);
	close(pipe_out);
	alive = 1;
}

extern "C" int
LLVMFuzzerInitialize(int*, char***)
{
	// Acknowledgements go to standard output; keep them out of the log.
	check(freopen("/dev/null", "w", stdout) != nullptr);
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::unique_ptr<char[]> line(new char[size + 1]);
	if (size)
		memcpy(line.get(), data, size);
	line[size] = '\0';
	read_request(line.get());
	dispatch(line.get());
	serve_bytes(data, size);
	return 0;
}
