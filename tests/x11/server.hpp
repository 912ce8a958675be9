// What the X server saw: the device events that reached it (through the
// RECORD extension), the characters a focused window received, and what is
// held down on it now.
#pragma once
#include <gtest/gtest.h>

#include "x11/harness.hpp"

#include <memory>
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

// Records every device event of every client on the server named `name`,
// and with shm_reads the rows that clients ask for with MIT-SHM's
// ShmGetImage.
class Recorder {
public:
	explicit Recorder(const std::string& name, bool shm_reads = false);
	~Recorder();
	Recorder(const Recorder&) = delete;
	Recorder& operator=(const Recorder&) = delete;

	// Every event since the last take(), once the server has processed all
	// the requests that its clients had sent when take() was called.
	std::vector<Seen> take();
	// The same without motion.
	std::vector<Seen> keys_and_buttons();
	// The rows asked for by ShmGetImage so far, once the server has
	// processed what its clients had sent when this was called.
	long shm_rows();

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
	// How many characters it holds once no more arrive: the server may still
	// be passing on the events of earlier requests.
	size_t settled();

private:
	Display* d_;
	unsigned long window_;
	std::string text_;
};

// Keys (as X keycodes) and buttons held down on the server, as "k50 b1".
std::string held(Display* d);

// Where the pointer is on the root window.
std::pair<int, int> pointer_at(Display* d);

// Switches the server's keyboard layout (setxkbmap).
void set_layout(const std::string& display, const std::string& layout);
// Runs setxkbmap with these arguments.
void set_keyboard(const std::string& display, const std::vector<std::string>& args);

// A private server with a recorder, and console on it; ask() sends one
// request with an identifier and returns its ok.
class Desktop : public testing::Test {
protected:
	void start(const std::string& screen = "1920x1080x24")
	{
		x = std::make_unique<Xvfb>(screen);
		d = x->open();
		rec = std::make_unique<Recorder>(x->name());
	}
	void TearDown() override;
	void launch()
	{
		Launch r;
		r.display = x->name();
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "") << "console did not start";
	}
	void enable()
	{
		ASSERT_TRUE(ask(R"({"action":"enable"})"));
		rec->take();
	}
	// Sends one request with an identifier and returns its ok.
	bool ask(const std::string& json)
	{
		std::string id = std::to_string(++asked);
		std::string line = json;
		line.pop_back();
		line += ",\"requestId\":\"r" + id + "\"}\n";
		con->send(line);
		std::string answer = con->line();
		std::string head = "{\"requestId\":\"r" + id + "\",\"ok\":";
		EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;
		return answer == head + "true}";
	}
	// Where the pointer is once the server has handled what console sent.
	std::pair<int, int> pointer()
	{
		rec->take();
		return pointer_at(d);
	}
	// A key and a button held by requests, and a shortcut and typed text
	// that let go of their own keys.
	void hold()
	{
		enable();
		ASSERT_TRUE(ask(R"({"action":"shortcut","name":"switch-app"})"));
		ASSERT_TRUE(ask(R"({"action":"text","text":"Ab"})"));
		ASSERT_TRUE(ask(R"({"action":"key","code":"ShiftLeft","down":true})"));
		ASSERT_TRUE(ask(R"({"action":"key","code":"ControlRight","down":true})"));
		ASSERT_TRUE(ask(R"({"action":"mouse-down","x":0.5,"y":0.5,"button":2})"));
		rec->take();
		ASSERT_EQ(held(d), "k50 k105 b3");
	}

	std::unique_ptr<Xvfb> x;
	Display* d = nullptr;
	std::unique_ptr<Recorder> rec;
	std::unique_ptr<Console> con;
	int asked = 0;
};
