// The parts of host that its subcommands share: the command line, starting
// and ending console, and messages.  host.cpp has them; view.cpp uses them.
#pragma once
#include <sys/types.h>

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
	int remote = 0;               // view: a listen address beyond this machine allowed
	int help = 0;
	std::vector<const char*> pos;
};

struct Child {
	pid_t pid = -1;
	int in = -1, out = -1, video = -1;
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

// One sentence on standard error: fail gives status 1, misuse (a wrong
// command line) status 2.
__attribute__((format(printf, 1, 2))) int fail(const char* fmt, ...);
__attribute__((format(printf, 1, 2))) int misuse(const char* fmt, ...);
double now_ms();
// The folder of the running program.
std::string self_dir();
// Starts console and reads its ready event; on failure says why and
// returns the status to exit with.
int start(const Args& a, Child* c, Ready* r);
void send_line(Child* c, const std::string& line);
// Closes console's input, which ends it, and returns its status.
int finish(Child* c);
// User and system CPU time of a process in milliseconds, or -1.
double cpu_ms(pid_t pid);

// The subcommand of view.cpp.
int cmd_view(const Args& a);
