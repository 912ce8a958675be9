// What the X server saw: the device events that reached it (through the
// RECORD extension), the characters a focused window received, and what is
// held down on it now.
#pragma once
#include <ostream>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

// One device event as the server processed it: KeyPress 2, KeyRelease 3,
// ButtonPress 4, ButtonRelease 5, MotionNotify 6, with the keycode or button
// (0 for motion) and the root position.
struct Seen {
	int type;
	int detail;
	int x, y;
	bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os);

Seen key_seen(int keycode, bool down);
Seen button_seen(int button, bool down);

// Records every device event of every client on the server named `name`.
class Recorder {
public:
	explicit Recorder(const std::string& name);
	~Recorder();
	Recorder(const Recorder&) = delete;
	Recorder& operator=(const Recorder&) = delete;

	// Every event since the last take(), once the server has processed all
	// the requests that its clients had sent when take() was called.
	std::vector<Seen> take();
	// The same without motion.
	std::vector<Seen> keys_and_buttons();

private:
	void mark();
	size_t seen();
	Display* control_;
	Display* data_;
	unsigned long context_;
	struct Tape* tape_; // what the server has sent so far
};

// A window that holds the input focus and keeps the text that its key
// presses give through XLookupString, as an application would.  Open it after
// the keyboard layout is set: it reads the mapping when it starts.
class Typist {
public:
	explicit Typist(const std::string& name);
	~Typist();
	Typist(const Typist&) = delete;
	Typist& operator=(const Typist&) = delete;

	// Everything typed so far; waits up to timeout_ms for `want` characters.
	std::string text(size_t want = 0, int timeout_ms = 2000);

private:
	Display* d_;
	unsigned long window_;
	std::string text_;
};

// Keys (as X keycodes) and buttons held down on the server, as "k50 b1".
std::string held(Display* d);

// Switches the server's keyboard layout (setxkbmap).
void set_layout(const std::string& display, const std::string& layout);
