// Test harness for driving the real console against a private Xvfb.
#pragma once
#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

// A private Xvfb on a free display number, stopped by the destructor.  It runs
// with -noreset so that monitors a test creates survive its clients.
class Xvfb {
public:
	explicit Xvfb(const std::string& screen = "1920x1080x24");
	// With more server arguments, run as `user` when that is not 0 and the
	// tests run as root.
	Xvfb(const std::string& screen, const std::vector<std::string>& extra, unsigned user = 0);
	// Xorg with the dummy video driver instead, for tests where the screen
	// must change mode: one output, the first of `modes` ("1920x1080") set
	// at start, every one of them reachable with `xrandr -s`.  Throws
	// NoServer when Xorg cannot start here (not installed, not root).
	struct Dummy {
		std::vector<std::string> modes;
	};
	explicit Xvfb(const Dummy& screen);
	struct NoServer : std::runtime_error {
		using std::runtime_error::runtime_error;
	};
	~Xvfb();
	Xvfb(const Xvfb&) = delete;
	Xvfb& operator=(const Xvfb&) = delete;

	const std::string& name() const { return name_; } // ":N"
	pid_t pid() const { return pid_; }
	Display* open() const;                            // a connection for the test itself

private:
	std::string spawn(std::vector<std::string> args, unsigned user);
	pid_t pid_ = -1;
	std::string name_;
	std::string dir_; // Xorg's configuration and log, removed with it
};

// How to start console.
struct Launch {
	std::vector<std::string> args;
	std::vector<std::pair<std::string, std::string>> env; // set in the child
	std::string display;  // DISPLAY; empty leaves it unset
	std::string libs;     // stub library folder put first on LD_LIBRARY_PATH
	int video = 3;        // descriptor that carries the video pipe; -1: none
	bool as_root = false; // keep the superuser instead of dropping to nobody
	std::vector<int> closed; // standard descriptors left closed in the child
	bool nonblocking = false; // standard output and the video descriptor in non-blocking mode
	bool video_socket = false; // the video descriptor is a stream socket, not a pipe
	std::string video_file;    // ... or this regular file, made anew (read it yourself)
	std::string program;       // another console binary to run (benchmarks compare builds)
};

// A running console with pipes on its standard input and output and on the
// video descriptor.  As root it runs as the unprivileged user nobody, from a
// copy of the binary in a folder that user can read.
class Console {
public:
	explicit Console(const Launch& run);
	~Console();
	Console(const Console&) = delete;
	Console& operator=(const Console&) = delete;

	pid_t pid() const { return pid_; }
	void send(const std::string& bytes);
	// Writes bytes (at most PIPE_BUF of them) only if the input pipe takes
	// them whole at once; false when it is full.
	bool offer(const std::string& bytes);
	void close_input();
	void close_video();
	void close_output();
	// The next line of standard output without its newline; empty on timeout
	// or end of output (eof() tells them apart).
	std::string line(int timeout_ms = 5000);
	bool eof() const { return eof_; }
	// Everything on standard output until it closes.
	std::string rest(int timeout_ms = 5000);
	// Reads exactly n bytes from the video pipe; false on timeout or end.
	bool video(void* buf, size_t n, int timeout_ms = 5000);
	// Everything on standard error, once the process has ended.
	std::string errors();
	// Exit status, or -1 when it did not end in time (then it is killed),
	// or 128 + signal when a signal ended it.
	int wait(int timeout_ms = 5000);

private:
	pid_t pid_ = -1;
	int in_ = -1, out_ = -1, err_ = -1, video_ = -1;
	int status_ = -2;
	bool eof_ = false;
	std::string pending_;
};

// Starts console, closes its input and collects its output and status.
struct Outcome {
	int status;
	std::string out;
	std::string err;
};
Outcome run_to_end(const Launch& run);

// Path of a stub library folder, as staged for the unprivileged user.
std::string stub(const std::string& name);

// Creates (or replaces) a RandR monitor named `name` on the server.
void set_monitor(Display* d, const char* name, int primary, int x, int y, int w, int h);
unsigned long atom(Display* d, const char* name);

// Runs xrandr on the display with these arguments, its messages silenced
// (deleting a missing monitor is expected to fail); its exit status.
int xrandr(const std::string& display, std::vector<std::string> args);

// Text as the inside of a JSON string: quote, backslash and the control
// characters below 0x20 escaped, every other byte as it stands (UTF-8
// passes through).
std::string json_string(const std::string& s);
// A JSON string, quotes included, back to UTF-8 (what json.dumps writes, and
// the short escapes \b, \f, \n, \r, \t).
std::string from_json(const std::string& s);

// The server's whole keymap as xkbcomp writes it, "" when it cannot run.
std::string keymap(const std::string& name);

// The System V shared memory segments that process pid created and that
// still exist, from /proc/sysvipc/shm.
std::vector<int> segments_of(pid_t pid);

// The text of one clipboard event line ({"event":"clipboard","text":"...",
// "more":true}) and whether more pieces follow; false when the line is not
// one.
bool event_piece(const std::string& line, std::string* text, bool* more);

// A program on the display with its standard input and output on these
// descriptors (-1: /dev/null), standard error on /dev/null, in C.UTF-8, Qt
// on xcb, GTK's simple input method, without the accessibility bus; every
// other descriptor closed.
pid_t launch_program(const std::vector<std::string>& args, const std::string& display, int in, int out);
// Runs a program to its end with `input` on its standard input and returns
// its status (-1 when a signal ended it, or when it had not ended 20 s after
// its output did and was killed) and, when `output`, all it wrote.
// Without `output`, a program that forks a server of its own (xclip -i) is
// waited for only until the first process ends.
struct Ran {
	int status;
	std::string out;
};
Ran run_program(const std::vector<std::string>& args, const std::string& display, const std::string& input = "",
                bool output = true);

// A program started with launch_program, with pipes on its standard input
// and output; the destructor closes them and ends it (SIGTERM).
class Piped {
public:
	Piped(const std::vector<std::string>& args, const std::string& display);
	~Piped();
	Piped(const Piped&) = delete;
	Piped& operator=(const Piped&) = delete;
	void say(const std::string& bytes);
	// The next line of its output without the newline; "" on timeout or end.
	std::string line(int timeout_ms);

private:
	pid_t pid_ = -1;
	int to_ = -1, from_ = -1;
	std::string buf_;
};
