// The parts of host that its files share: the command line's values and
// messages (host.cpp), console as host's child (child.cpp), PNG pictures
// (png.cpp) and the subcommands themselves.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct Args {
	const char* console = nullptr;
	const char* scanout = nullptr;
	const char* monitor = nullptr;
	const char* file = nullptr;
	const char* frames = nullptr;
	const char* fps = nullptr;
	const char* format = nullptr;
	const char* size = nullptr;
	const char* stride = nullptr;
	const char* out_size = nullptr;
	const char* cursor = nullptr;
	const char* cursor_size = nullptr;
	const char* at = nullptr;
	int json = 0;
	int pointer = 0; // snapshot and record: frames with the pointer drawn in
	int keep_root = 0;
	const char* listen = nullptr; // view: ADDR:PORT
	int remote = 0;               // view: once needed beyond this machine; now TLS is always there
	int tls = 0;                  // view: HTTPS on a loopback address too
	const char* cert = nullptr;   // view: the person's certificate (PEM) ...
	const char* key = nullptr;    // ... and its key
	int help = 0;
	std::vector<const char*> pos;
};

struct Child {
	pid_t pid = -1;
	int in = -1, out = -1, video = -1;
	int err = -1; // console's standard error when set, else host's own
	std::string stage; // folder of the copy started as nobody
	std::string pending;
};

struct Ready {
	std::string line;
	int width = 0, height = 0;
	struct Monitor {
		std::string key;
		int number, primary, x, y, w, h;
	};
	std::vector<Monitor> monitors;
};

// ---- host.cpp -----------------------------------------------------------------------

// One sentence on standard error: fail gives status 1, misuse (a wrong
// command line) status 2.
__attribute__((format(printf, 1, 2))) int fail(const char* fmt, ...);
__attribute__((format(printf, 1, 2))) int misuse(const char* fmt, ...);
double now_ms();
void sleep_ms(double ms);
// The folder of the running program.
std::string self_dir();
// Option values: a whole decimal number from min to max, "WxH" with both
// sides from 1 to max, and "X,Y"; 1 when the value is one.
int parse_uint(const char* s, uint64_t min, uint64_t max, uint64_t* out);
int parse_size(const char* s, uint32_t max, uint32_t* w, uint32_t* h);
int parse_point(const char* s, int32_t* x, int32_t* y);

// ---- child.cpp ----------------------------------------------------------------------

const int ack_timeout_ms = 10000;

// Starts console and reads its ready event; on failure says why and
// returns the status to exit with.
int start(const Args& a, Child* c, Ready* r);
void send_line(Child* c, const std::string& line);
// The next line of console's standard output: 1 with a line, 0 at the end
// of output, -1 on timeout.
int read_line(Child* c, int timeout_ms, std::string* line);
// Whether fd has something to read within timeout_ms.
int readable(int fd, int timeout_ms);
// An acknowledgement line's requestId and ok; 0 when the line is none.
int parse_ack(const std::string& line, std::string* id, int* ok);
// Closes console's input, which ends it, and returns its status; a
// console that has not ended within 5 s (wait_ms) is killed.
int finish(Child* c);
int finish_within(Child* c, int wait_ms);

// ---- png.cpp ------------------------------------------------------------------------

// Writes an RGBA picture of w x h pixels to path; on failure says why and
// returns the status to exit with.
int write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h);

// ---- the subcommands ----------------------------------------------------------------

int cmd_layout(const Args& a);   // child.cpp
int cmd_snapshot(const Args& a); // frames.cpp
int cmd_record(const Args& a);   // frames.cpp
int cmd_send(const Args& a);     // send.cpp
int cmd_view(const Args& a);     // view.cpp
int cmd_drm(const Args& a);      // drm.cpp
int cmd_clipboard(const Args& a); // clipboard.cpp
