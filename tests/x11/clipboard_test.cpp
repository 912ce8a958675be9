// The clipboard both ways, with real programs on the other side: what
// clipboard-set puts there is read by xclip, a GTK 3 and a Qt 5 program
// (tests/x11/apps), from CLIPBOARD and PRIMARY; what they copy comes back
// as event lines.  Raw Xlib clients of the test's own stall an INCR
// transfer and offer a password manager's hint.  Every expected text is
// written here by hand or is what a program read or copied.
#include <gtest/gtest.h>

#include "x11/harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const apps_dir = APPS_DIR;
using Clock = std::chrono::steady_clock;

bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, ms) > 0;
}

Ran xclip_out(const std::string& display, const std::string& selection, const std::string& target = "")
{
	std::vector<std::string> a = {"xclip", "-o", "-selection", selection};
	if (!target.empty())
		a.insert(a.end(), {"-t", target});
	return run_program(a, display);
}

// xclip takes the selection with the text and serves it from a process of
// its own until another program takes it.
void xclip_in(const std::string& display, const std::string& text)
{
	run_program({"xclip", "-i", "-selection", "clipboard"}, display, text, false);
}

// Waits until xclip reads the text from CLIPBOARD, 10 s at most: an
// xclip -i takes the selection from a process of its own, after the one
// started has ended.
bool served(const std::string& display, const std::string& text)
{
	for (int i = 0; i < 100; i++) {
		Ran r = xclip_out(display, "clipboard");
		if (r.status == 0 && r.out == text)
			return true;
		usleep(100 * 1000);
	}
	return false;
}

// A program of tests/x11/apps that reads and copies through its toolkit's
// clipboard.
class Toolkit {
public:
	Toolkit(const std::string& script, const std::string& display)
	    : p_({"/usr/bin/python3", std::string(apps_dir) + "/" + script}, display)
	{
		if (p_.line(30000) != "ready")
			throw std::runtime_error(script + " did not start");
	}
	// What the selection holds as text; "<none>" when it holds none.
	std::string read(const std::string& selection)
	{
		p_.say("read " + selection + "\n");
		std::string l = p_.line(30000);
		return l == "null" || l.empty() ? "<none>" : from_json(l);
	}
	bool copy(const std::string& text)
	{
		p_.say("copy \"" + json_string(text) + "\"\n");
		return p_.line(30000) == "copied";
	}

private:
	Piped p_;
};

// A raw Xlib client of the test's own that asks for CLIPBOARD as
// UTF8_STRING into a property of a window of its own, and then never
// deletes it: a reader that stalls an INCR transfer.
class Stalled {
public:
	explicit Stalled(const std::string& display)
	{
		d_ = XOpenDisplay(display.c_str());
		w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
	}
	~Stalled() { XCloseDisplay(d_); }
	// What arrived: the property's type (INCR for a transfer in chunks), or
	// None when the request was refused or went unanswered.
	std::string ask()
	{
		Atom property = XInternAtom(d_, "STALLED", False);
		XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), property,
		                  w_, CurrentTime);
		XFlush(d_);
		for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
			XEvent e;
			if (!XCheckTypedWindowEvent(d_, w_, SelectionNotify, &e)) {
				readable(ConnectionNumber(d_), 50);
				continue;
			}
			if (e.xselection.property == None)
				return "None";
			Atom type;
			int format;
			unsigned long count, after;
			unsigned char* data = nullptr;
			XGetWindowProperty(d_, w_, property, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
			                   &data);
			if (data)
				XFree(data);
			char* name = type ? XGetAtomName(d_, type) : nullptr;
			std::string s = name ? name : "None";
			if (name)
				XFree(name);
			return s;
		}
		return "unanswered";
	}

private:
	Display* d_;
	Window w_;
};

// A raw Xlib reader of CLIPBOARD as UTF8_STRING that takes an INCR
// transfer chunk by chunk, as many as it is told to; its window is the
// first resource it makes, so a reader that connects after another has
// gone gets that one's window id from the server.
class Reader {
public:
	explicit Reader(const std::string& display)
	{
		d_ = XOpenDisplay(display.c_str());
		w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
		XSelectInput(d_, w_, PropertyChangeMask);
		property_ = XInternAtom(d_, "READ", False);
	}
	~Reader() { XCloseDisplay(d_); }
	Window window() const { return w_; }
	// Asks, then takes up to `chunks` chunks (all when negative); false
	// when the owner refused, went silent for 10 s, or sent no INCR.
	bool read(int chunks)
	{
		XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), property_,
		                  w_, CurrentTime);
		XEvent e;
		if (!next(SelectionNotify, &e) || e.xselection.property == None)
			return false;
		// The news of the INCR property came before its SelectionNotify.
		while (XCheckTypedWindowEvent(d_, w_, PropertyNotify, &e))
			;
		if (take() != "INCR")
			return false;
		for (int i = 0; chunks < 0 || i < chunks; i++) {
			do {
				if (!next(PropertyNotify, &e))
					return false;
			} while (e.xproperty.atom != property_ || e.xproperty.state != PropertyNewValue);
			size_t before = text.size();
			take();
			if (text.size() == before)
				return true;
		}
		return true;
	}
	std::string text;

private:
	bool next(int type, XEvent* e)
	{
		XFlush(d_);
		for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
			if (XCheckTypedWindowEvent(d_, w_, type, e))
				return true;
			readable(ConnectionNumber(d_), 50);
		}
		return false;
	}
	// Takes the property's value (deleting it, which asks for the next
	// chunk) and returns its type's name.
	std::string take()
	{
		Atom type;
		int format;
		unsigned long count, after;
		unsigned char* data = nullptr;
		XGetWindowProperty(d_, w_, property_, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
		                   &data);
		char* name = type ? XGetAtomName(d_, type) : nullptr;
		std::string s = name ? name : "None";
		if (name)
			XFree(name);
		if (data && s != "INCR")
			text.append((const char*)data, count);
		if (data)
			XFree(data);
		return s;
	}
	Display* d_;
	Window w_;
	Atom property_;
};

// A raw Xlib owner of CLIPBOARD that offers a text with a password
// manager's hint and notes every target it is asked for.
class HintedOwner {
public:
	HintedOwner(const std::string& display, const std::string& text, const std::string& hint)
	    : text_(text), hint_(hint)
	{
		d_ = XOpenDisplay(display.c_str());
		w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
		clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
		XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
		XSync(d_, False);
		thread_ = std::thread([this] { serve(); });
	}
	~HintedOwner()
	{
		stop_ = true;
		thread_.join();
		XCloseDisplay(d_);
	}
	std::vector<std::string> asked()
	{
		std::lock_guard<std::mutex> l(m_);
		return asked_;
	}
	// Waits until `target` has been asked for.
	bool asked_for(const std::string& target)
	{
		for (int i = 0; i < 400; i++) {
			for (const std::string& a : asked())
				if (a == target)
					return true;
			usleep(50 * 1000);
		}
		return false;
	}

private:
	void serve()
	{
		Atom targets = XInternAtom(d_, "TARGETS", False);
		Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
		Atom hint = XInternAtom(d_, "x-kde-passwordManagerHint", False);
		while (!stop_) {
			if (!XPending(d_)) {
				readable(ConnectionNumber(d_), 50);
				continue;
			}
			XEvent e;
			XNextEvent(d_, &e);
			if (e.type != SelectionRequest)
				continue;
			const XSelectionRequestEvent& r = e.xselectionrequest;
			char* name = XGetAtomName(d_, r.target);
			{
				std::lock_guard<std::mutex> l(m_);
				asked_.push_back(name);
			}
			XFree(name);
			bool ok = true;
			if (r.target == targets) {
				Atom list[3] = {targets, utf8, hint};
				XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
				                (const unsigned char*)list, 3);
			} else if (r.target == utf8 || r.target == hint) {
				const std::string& v = r.target == utf8 ? text_ : hint_;
				XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
				                (const unsigned char*)v.data(), (int)v.size());
			} else {
				ok = false;
			}
			XEvent n = {};
			n.xselection.type = SelectionNotify;
			n.xselection.requestor = r.requestor;
			n.xselection.selection = r.selection;
			n.xselection.target = r.target;
			n.xselection.property = ok ? r.property : None;
			n.xselection.time = r.time;
			XSendEvent(d_, r.requestor, False, NoEventMask, &n);
			XFlush(d_);
		}
	}
	Display* d_;
	Window w_;
	Atom clipboard_;
	std::string text_, hint_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
	std::mutex m_;
	std::vector<std::string> asked_;
};

// Text people copy, written as the request's JSON carries it and as UTF-8;
// latin1 is the same text in Latin-1, null when it lies beyond.
struct Sample {
	const char* what;
	const char* json;
	const char* utf8;
	const char* latin1;
};

const Sample samples[] = {
	{"ascii", "plain text, 123!", "plain text, 123!", "plain text, 123!"},
	{"accents", "Gr\\u00fc\\u00dfe, d\u00e9j\u00e0 vu \\\"quoted\\\" back\\\\slash", "Grüße, déjà vu \"quoted\" back\\slash",
	 "Gr\xfc\xdf" "e, d\xe9j\xe0 vu \"quoted\" back\\slash"},
	{"cjk", "中文 日本語 한국어", "中文 日本語 한국어", nullptr},
	{"emoji", "10 \\u20ac \\ud83d\\ude00\\ud83d\\udc4d", "10 € 😀👍", nullptr},
	// A form feed and a backspace as JSON writers escape them.
	{"controls", "one\\ntwo\\r\\nthree\\rfour\\tfive\\u0001\\fsix\\b", "one\ntwo\r\nthree\rfour\tfive\x01\fsix\b",
	 "one\ntwo\r\nthree\rfour\tfive\x01\fsix\b"},
};

// Parts of a text cut between characters, at most `size` bytes each.
std::vector<std::string> cut(const std::string& s, size_t size)
{
	std::vector<std::string> parts;
	for (size_t i = 0; i < s.size();) {
		size_t n = std::min(size, s.size() - i);
		while (i + n < s.size() && ((unsigned char)s[i + n] & 0xc0) == 0x80)
			n--;
		parts.push_back(s.substr(i, n));
		i += n;
	}
	return parts;
}

// A long text with accents, CJK, emoji, tabs and line feeds, `size` bytes.
std::string long_text(size_t size)
{
	std::string s;
	for (int n = 0; s.size() < size; n++)
		s += "line " + std::to_string(n) + ":\tGrüße 中文 😀 \"q\" \\ end\n";
	s.resize(size);
	while (((unsigned char)s.back() & 0xc0) == 0x80 || (unsigned char)s.back() >= 0xc0)
		s.pop_back();
	return s;
}

class Clipboard : public testing::Test {
protected:
	void SetUp() override
	{
		x = std::make_unique<Xvfb>("640x480x24");
		Launch r;
		r.display = x->name();
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "") << "console did not start";
	}
	void TearDown() override
	{
		con.reset();
		x.reset();
	}
	// Sends one request with an identifier and returns its ok.
	bool ask(const std::string& json)
	{
		std::string id = std::to_string(++asked);
		std::string line = json;
		line.pop_back();
		line += ",\"requestId\":\"c" + id + "\"}\n";
		con->send(line);
		std::string answer = con->line(30000);
		std::string head = "{\"requestId\":\"c" + id + "\",\"ok\":";
		EXPECT_EQ(answer.rfind(head, 0), 0u) << answer.substr(0, 200);
		return answer == head + "true}";
	}
	// clipboard-set with the text in pieces of at most `size` bytes (a
	// request line holds at most 32766, escapes included), the lease renewed
	// on the way; true when every piece was taken.
	bool set(const std::string& text, size_t size = 16000)
	{
		std::vector<std::string> parts = cut(text, size);
		if (parts.empty())
			parts.push_back("");
		bool ok = true;
		auto renewed = Clock::now() - std::chrono::seconds(1);
		for (size_t i = 0; i < parts.size(); i++) {
			// Renewed by the clock, not by the count of pieces: a busy
			// machine takes longer over each.
			if (Clock::now() - renewed > std::chrono::milliseconds(400)) {
				ok &= ask(R"({"action":"alive"})");
				renewed = Clock::now();
			}
			std::string more = i + 1 < parts.size() ? ",\"more\":true" : "";
			ok &= ask(R"({"action":"clipboard-set","text":")" + json_string(parts[i]) + "\"" + more + "}");
		}
		return ok;
	}
	// The next text reported, its event lines joined; every line must be a
	// clipboard event whose text holds at most 4000 bytes.
	std::string reported(int timeout_ms = 30000)
	{
		std::string text;
		for (;;) {
			std::string l = con->line(timeout_ms);
			std::string piece;
			bool more = false;
			if (!event_piece(l, &piece, &more)) {
				ADD_FAILURE() << "not a clipboard event: " << l.substr(0, 200);
				return "<no event>";
			}
			EXPECT_LE(piece.size(), 4000u);
			text += piece;
			if (!more)
				return text;
		}
	}

	// Turns the watch on; what it reports at once is the text on the
	// clipboard then.
	std::string watch()
	{
		EXPECT_TRUE(ask(R"({"action":"clipboard-watch","on":true})")) << "no lease needed";
		return reported();
	}

	std::unique_ptr<Xvfb> x;
	std::unique_ptr<Console> con;
	int asked = 0;
};

TEST_F(Clipboard, ProgramsReadExactlyWhatWasSet)
{
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	Toolkit gtk("gtk_clipboard.py", x->name());
	Toolkit qt("qt_clipboard.py", x->name());
	for (const Sample& s : samples) {
		SCOPED_TRACE(s.what);
		ASSERT_TRUE(ask(R"({"action":"alive"})"));
		ASSERT_TRUE(ask(std::string(R"({"action":"clipboard-set","text":")") + s.json + "\"}"));
		for (const char* sel : {"clipboard", "primary"}) {
			SCOPED_TRACE(sel);
			Ran r = xclip_out(x->name(), sel);
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.out, s.utf8);
			EXPECT_EQ(gtk.read(sel), s.utf8);
			EXPECT_EQ(qt.read(sel), s.utf8);
			Ran targets = xclip_out(x->name(), sel, "TARGETS");
			Ran latin1 = xclip_out(x->name(), sel, "STRING");
			if (s.latin1) {
				EXPECT_NE(targets.out.find("STRING\n"), std::string::npos) << targets.out;
				EXPECT_EQ(latin1.status, 0);
				EXPECT_EQ(latin1.out, s.latin1);
			} else {
				EXPECT_NE(targets.out.find("UTF8_STRING\n"), std::string::npos) << targets.out;
				EXPECT_EQ(targets.out.find("\nSTRING\n"), std::string::npos) << targets.out;
				EXPECT_NE(latin1.status, 0) << "a STRING request is refused";
				EXPECT_EQ(latin1.out, "");
			}
		}
	}
}

TEST_F(Clipboard, MebibyteInPiecesIsReadWhole)
{
	const std::string text = long_text(1 << 20);
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(text));
	EXPECT_EQ(Stalled(x->name()).ask(), "INCR") << "larger than one request: INCR";
	for (const char* sel : {"clipboard", "primary"}) {
		SCOPED_TRACE(sel);
		Ran r = xclip_out(x->name(), sel);
		EXPECT_EQ(r.status, 0);
		EXPECT_TRUE(r.out == text) << r.out.size() << " bytes read of " << text.size();
	}
	Toolkit gtk("gtk_clipboard.py", x->name());
	EXPECT_TRUE(gtk.read("clipboard") == text);
	Toolkit qt("qt_clipboard.py", x->name());
	EXPECT_TRUE(qt.read("primary") == text);
}

// 16 MiB in all is taken; one byte more is refused and leaves what console
// owned before.
TEST_F(Clipboard, SixteenMebibytesAreTakenOneByteMoreIsNot)
{
	std::string full = long_text((16 << 20) - 3);
	full += std::string((16 << 20) - full.size(), '.');
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(full));
	Ran r = xclip_out(x->name(), "clipboard");
	EXPECT_TRUE(r.out == full) << r.out.size() << " bytes read";
	EXPECT_FALSE(set(full + "!"));
	r = xclip_out(x->name(), "clipboard");
	EXPECT_TRUE(r.out == full) << r.out.size() << " bytes read";
}

TEST_F(Clipboard, RefusedPiecesChangeNothing)
{
	EXPECT_FALSE(ask(R"({"action":"clipboard-set","text":"no lease"})"));
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(ask(R"({"action":"clipboard-set","text":"before"})"));
	const char* const bad[] = {
		R"({"action":"clipboard-set"})",
		R"({"action":"clipboard-set","text":5})",
		R"({"action":"clipboard-set","text":"a\u0000b"})",
		R"({"action":"clipboard-set","text":"half \ud83d"})",
		R"({"action":"clipboard-set","text":"low \ude00 first"})",
		R"({"action":"clipboard-set","text":"bad \x escape"})",
		"{\"action\":\"clipboard-set\",\"text\":\"cut \xc3\"}",
		"{\"action\":\"clipboard-set\",\"text\":\"overlong \xc0\xaf\"}",
		R"({"action":"clipboard-set","text":["in an array"]})",
	};
	for (const char* line : bad) {
		SCOPED_TRACE(line);
		EXPECT_TRUE(ask(R"({"action":"clipboard-set","text":"gathered ","more":true})"));
		EXPECT_FALSE(ask(line));
		EXPECT_EQ(xclip_out(x->name(), "clipboard").out, "before");
	}
	// What was gathered before a refusal is gone.
	EXPECT_TRUE(ask(R"({"action":"clipboard-set","text":"after"})"));
	EXPECT_EQ(xclip_out(x->name(), "clipboard").out, "after");
	// Without the lease, and once the lease is given up.
	EXPECT_TRUE(ask(R"({"action":"clipboard-set","text":"kept ","more":true})"));
	EXPECT_TRUE(ask(R"({"action":"disable"})"));
	EXPECT_FALSE(ask(R"({"action":"clipboard-set","text":"late"})"));
	EXPECT_EQ(xclip_out(x->name(), "clipboard").out, "after");
	EXPECT_FALSE(ask(R"({"action":"alive"})"));
	EXPECT_TRUE(ask(R"({"action":"enable"})"));
	EXPECT_TRUE(ask(R"({"action":"clipboard-set","text":"fresh"})"));
	EXPECT_EQ(xclip_out(x->name(), "primary").out, "fresh");
}

TEST_F(Clipboard, ProgramsCopiesComeBackAsEvents)
{
	EXPECT_EQ(watch(), "") << "nothing on the clipboard yet";
	const std::string small = "Grüße\t中文 😀 \"q\" \\ end\n";
	const std::string large = long_text(2 << 20);
	{
		Toolkit gtk("gtk_clipboard.py", x->name());
		for (const std::string& t : {small, large}) {
			ASSERT_TRUE(gtk.copy(t));
			std::string got = reported();
			EXPECT_TRUE(got == t) << "GTK: " << got.size() << " bytes of " << t.size();
		}
	}
	{
		Toolkit qt("qt_clipboard.py", x->name());
		for (const std::string& t : {small, large}) {
			ASSERT_TRUE(qt.copy(t));
			std::string got = reported();
			EXPECT_TRUE(got == t) << "Qt: " << got.size() << " bytes of " << t.size();
		}
	}
	for (const std::string& t : {small, large}) {
		xclip_in(x->name(), t);
		std::string got = reported();
		EXPECT_TRUE(got == t) << "xclip: " << got.size() << " bytes of " << t.size();
	}
	// Bytes that are not UTF-8 arrive as U+FFFD; control characters and
	// an empty text arrive as they are.
	xclip_in(x->name(), "a\xff" "b\xc3(c\r\n\x01\x7f");
	EXPECT_EQ(reported(), "a\xef\xbf\xbd" "b\xef\xbf\xbd(c\r\n\x01\x7f");
	xclip_in(x->name(), "");
	EXPECT_EQ(reported(), "");
}

TEST_F(Clipboard, OwnSetIsNotReported)
{
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	EXPECT_EQ(watch(), "");
	ASSERT_TRUE(ask(R"({"action":"clipboard-set","text":"mine"})"));
	xclip_in(x->name(), "theirs");
	EXPECT_EQ(reported(), "theirs");
	ASSERT_TRUE(ask(R"({"action":"alive"})"));
	ASSERT_TRUE(ask(R"({"action":"clipboard-set","text":"mine again"})"));
	EXPECT_EQ(xclip_out(x->name(), "clipboard").out, "mine again");
	xclip_in(x->name(), "theirs again");
	EXPECT_EQ(reported(), "theirs again");
}

TEST_F(Clipboard, SecretTextIsNotReported)
{
	EXPECT_EQ(watch(), "");
	{
		HintedOwner secret(x->name(), "hunter2", "secret");
		ASSERT_TRUE(secret.asked_for("x-kde-passwordManagerHint"));
		// console has read the hint; what it would ask next, it asks at once.
		usleep(500 * 1000);
		for (const std::string& a : secret.asked())
			EXPECT_NE(a, "UTF8_STRING") << "the secret text was asked for";
	}
	{
		HintedOwner shown(x->name(), "shown", "public");
		EXPECT_EQ(reported(), "shown");
		EXPECT_TRUE(shown.asked_for("UTF8_STRING"));
	}
	xclip_in(x->name(), "after");
	EXPECT_EQ(reported(), "after");
}

// A reader that asks for a large text and never takes a chunk holds up
// nothing: answers, the lease, frames and other readers go on, and past the
// time-out the transfer is dropped.
TEST_F(Clipboard, StalledReaderStopsNothing)
{
	const std::string text = long_text(1 << 20);
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(text));
	Stalled stalled(x->name());
	ASSERT_EQ(stalled.ask(), "INCR");
	ASSERT_TRUE(ask(R"({"action":"capture-start"})"));
	std::vector<uint8_t> frame;
	auto next_frame = [&] {
		uint8_t head[12];
		uint32_t n;
		if (!con->video(head, sizeof head, 5000))
			return false;
		std::memcpy(&n, head, 4);
		frame.resize(n);
		return con->video(frame.data(), n, 5000);
	};
	int frames = 0;
	auto start = Clock::now();
	auto last_alive = start;
	int reads = 0;
	// A request is answered in its turn, after a frame being written: the
	// lease is renewed while console holds no credit, so that no answer
	// waits behind a frame this thread is not reading.  The readers run
	// with a credit held, while a frame may be waiting on the pipe.
	while (Clock::now() - start < std::chrono::seconds(8)) {
		ASSERT_TRUE(next_frame()) << "frames stopped";
		frames++;
		if (Clock::now() - last_alive > std::chrono::milliseconds(500)) {
			ASSERT_TRUE(ask(R"({"action":"alive"})")) << "the lease runs on";
			last_alive = Clock::now();
		}
		ASSERT_TRUE(ask(R"({"action":"capture-credit"})"));
		if (frames % 20 == 0) {
			Ran r = xclip_out(x->name(), frames % 40 ? "clipboard" : "primary");
			EXPECT_TRUE(r.out == text) << "another reader is served: " << r.out.size() << " bytes";
			reads++;
		}
	}
	// Ten frames a second as usual; an xclip started each time takes a share.
	EXPECT_GE(frames, 40) << "in 8 seconds";
	EXPECT_GE(reads, 2);
	ASSERT_TRUE(next_frame()) << "the frame of the last credit";
	EXPECT_TRUE(ask(R"({"action":"alive"})"));
	EXPECT_TRUE(xclip_out(x->name(), "clipboard").out == text);
}

// A host that leaves its frames unread for a while stops no program's
// paste: while a frame waits for room on the pipe, readers are served, the
// large ones to their end.
TEST_F(Clipboard, AFrameWaitingForTheHostStopsNoReader)
{
	const std::string text = long_text(1 << 20);
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(text));
	ASSERT_TRUE(ask(R"({"action":"capture-start"})"));
	uint8_t head[12];
	ASSERT_TRUE(con->video(head, sizeof head, 5000)) << "the first frame is on its way";
	// 640x480 pixels are far more than the pipe holds: the rest waits.
	for (const char* selection : {"clipboard", "primary", "clipboard"}) {
		Ran r = xclip_out(x->name(), selection);
		EXPECT_EQ(r.status, 0) << selection;
		EXPECT_TRUE(r.out == text) << selection << ": " << r.out.size() << " bytes";
	}
	std::vector<uint8_t> rest(640 * 480 * 4);
	EXPECT_TRUE(con->video(rest.data(), rest.size(), 5000)) << "the frame goes on once read";
	EXPECT_TRUE(ask(R"({"action":"alive"})"));
}

// A reader that goes away in the middle of a transfer, followed at once by
// one that the server gives the same window id and that asks into the same
// property: the new reader gets the whole text as it is now, not the rest
// of the old transfer.
TEST_F(Clipboard, ANewReaderInAGoneReadersWindowGetsItsOwnText)
{
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(long_text(1 << 20)));
	Window gone;
	{
		Reader first(x->name());
		ASSERT_TRUE(first.read(2));
		ASSERT_FALSE(first.text.empty());
		gone = first.window();
	}
	const std::string now = long_text(700 * 1024) + " the newer text";
	ASSERT_TRUE(set(now));
	Reader second(x->name());
	ASSERT_EQ(second.window(), gone) << "the server gave the new reader another window id";
	ASSERT_TRUE(second.read(-1));
	EXPECT_TRUE(second.text == now) << second.text.size() << " bytes, from "
	                                << second.text.substr(0, 40);
}

// Eight transfers at once; a ninth reader is refused until one of them is
// dropped.
TEST_F(Clipboard, ReadersBeyondTheBoundAreRefused)
{
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(set(long_text(1 << 20)));
	std::vector<std::unique_ptr<Stalled>> readers;
	for (int i = 0; i < 8; i++) {
		readers.push_back(std::make_unique<Stalled>(x->name()));
		ASSERT_EQ(readers.back()->ask(), "INCR") << "reader " << i;
	}
	Stalled ninth(x->name());
	EXPECT_EQ(ninth.ask(), "None");
	EXPECT_EQ(xclip_out(x->name(), "clipboard", "TARGETS").status, 0) << "small answers go on";
	std::string got;
	for (int i = 0; i < 60 && (got = ninth.ask()) != "INCR"; i++)
		usleep(500 * 1000);
	EXPECT_EQ(got, "INCR") << "a stalled transfer is dropped in time";
}

TEST_F(Clipboard, WatchStops)
{
	EXPECT_EQ(watch(), "");
	xclip_in(x->name(), "first");
	EXPECT_EQ(reported(), "first");
	ASSERT_TRUE(ask(R"({"action":"clipboard-watch","on":false})"));
	xclip_in(x->name(), "unseen");
	EXPECT_EQ(xclip_out(x->name(), "clipboard").out, "unseen");
	xclip_in(x->name(), "copied while unwatched");
	ASSERT_TRUE(served(x->name(), "copied while unwatched"));
	EXPECT_EQ(watch(), "copied while unwatched") << "only the text on the clipboard now";
	xclip_in(x->name(), "seen");
	EXPECT_EQ(reported(), "seen");
}

// Turned on, the watch reports the text on the clipboard at once, as if
// its owner had just copied it: xclip's, a GTK program's (large ones
// too), none as an empty text; console's own and a secret are not
// reported.
TEST_F(Clipboard, WatchStartsWithTheTextOnTheClipboard)
{
	const std::string large = long_text(2 << 20);
	struct Owner {
		const char* what;
		std::string text;
		bool gtk;
	};
	const Owner owners[] = {
		{"xclip", "copied before: Grüße\n中文 😀\t\"q\"", false},
		{"xclip, 2 MiB", large, false},
		{"xclip, empty", "", false},
		{"GTK", "from GTK: déjà vu\r\nend", true},
	};
	for (const Owner& o : owners) {
		SCOPED_TRACE(o.what);
		std::unique_ptr<Toolkit> gtk;
		if (o.gtk) {
			gtk = std::make_unique<Toolkit>("gtk_clipboard.py", x->name());
			ASSERT_TRUE(gtk->copy(o.text));
		} else {
			xclip_in(x->name(), o.text);
		}
		ASSERT_TRUE(served(x->name(), o.text)) << "the owner serves it";
		std::string got = watch();
		EXPECT_TRUE(got == o.text) << got.size() << " bytes of " << o.text.size();
		ASSERT_TRUE(ask(R"({"action":"clipboard-watch","on":false})"));
	}
	// console's own text: nothing at once, the next copy comes as usual.
	ASSERT_TRUE(ask(R"({"action":"enable"})"));
	ASSERT_TRUE(ask(R"({"action":"clipboard-set","text":"mine"})"));
	ASSERT_TRUE(ask(R"({"action":"clipboard-watch","on":true})"));
	xclip_in(x->name(), "next");
	EXPECT_EQ(reported(), "next");
	ASSERT_TRUE(ask(R"({"action":"clipboard-watch","on":false})"));
	// A secret: its text is never asked for.
	HintedOwner secret(x->name(), "hunter2", "secret");
	ASSERT_TRUE(ask(R"({"action":"clipboard-watch","on":true})"));
	ASSERT_TRUE(secret.asked_for("x-kde-passwordManagerHint"));
	usleep(500 * 1000);
	for (const std::string& a : secret.asked())
		EXPECT_NE(a, "UTF8_STRING") << "the secret text was asked for";
	xclip_in(x->name(), "after the secret");
	EXPECT_EQ(reported(), "after the secret");
}

} // namespace
