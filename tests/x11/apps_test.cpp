// Typed text into real programs, each with the focus on a server of its own:
// a GTK 3 entry, a Qt 5 line edit, xterm (running cat into a file) and a bare
// Xlib window that starts reading its events only once all the typing has
// been sent, while the lease is still held.  Programs translate a key event
// with the keyboard map as it stands when they read it, so what counts is
// the text the program ends up holding, on keyboards where a character comes
// from another group, from a code console binds, or from the layout itself.
#include <gtest/gtest.h>

#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const apps_dir = APPS_DIR;

std::string printable()
{
	std::string s;
	for (int c = 0x20; c <= 0x7e; c++)
		s += (char)c;
	return s;
}

// Text people paste: German, French, Greek, Cyrillic, the euro sign and
// emoji, part of it written with backslash-u escapes in the request (the
// emoji as surrogate pairs).
struct Paste {
	const char* json; // the inside of the JSON string
	const char* text; // what the program must hold, in UTF-8
};

const Paste german = {"Grüße aus Köln: Äpfel, Öl, Übermaß, 5 \\u20ac; ", "Grüße aus Köln: Äpfel, Öl, Übermaß, 5 €; "};
const Paste french = {"D\\u00e9j\\u00e0 vu, gar\\u00e7on, \\u0153uvre, « élève »; ",
                      "Déjà vu, garçon, œuvre, « élève »; "};
const Paste greek = {"Καλημέρα κόσμε; ", "Καλημέρα κόσμε; "};
const Paste cyrillic = {"Привет, мир! Ёжик; ", "Привет, мир! Ёжик; "};
const Paste emoji = {"10 € \\ud83d\\ude00\\ud83d\\udc4d", "10 € 😀👍"};

// A program on the server: started, given the focus, asked what it holds.
class Program {
public:
	virtual ~Program() = default;
	virtual std::string text() = 0;
	// What it holds once that is `want`, or after five seconds.
	std::string text_when(const std::string& want)
	{
		std::string now;
		for (int i = 0; i < 100 && (now = text()) != want; i++)
			usleep(50 * 1000);
		return now;
	}
};

void focus(Display* d, Window w)
{
	for (int i = 0; i < 200; i++) {
		XWindowAttributes a;
		if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
			break;
		usleep(50 * 1000);
	}
	XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
	XSync(d, False);
}

void end(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
}

// A Python program (tests/x11/apps) that prints its window and answers "text".
class Scripted : public Program {
public:
	Scripted(const std::string& script, const std::string& display, Display* d)
	    : p_({"/usr/bin/python3", std::string(apps_dir) + "/" + script}, display)
	{
		std::string id = p_.line(20000);
		if (id.empty())
			throw std::runtime_error(script + " did not start");
		focus(d, std::stoul(id));
	}
	std::string text() override
	{
		p_.say("text\n");
		return from_json(p_.line(5000));
	}

private:
	Piped p_;
};

// xterm running cat into a file, the terminal set to pass every character
// as it comes.
class Terminal : public Program {
public:
	Terminal(const std::string& display, Display* d)
	{
		char tmpl[] = "/tmp/apps-xterm-XXXXXX";
		dir_ = mkdtemp(tmpl);
		// The window is named only once the terminal passes characters on
		// as they come; what arrives before cat starts waits in the terminal.
		std::string script = "stty -icanon -echo; echo $WINDOWID > " + dir_ + "/id.part && mv " + dir_ +
		                     "/id.part " + dir_ + "/id; exec cat > " + dir_ + "/out";
		pid_ = launch_program({"xterm", "-u8", "-geometry", "100x10+0+0", "-e", "/bin/sh", "-c", script}, display, -1, -1);
		std::string id;
		for (int i = 0; i < 400 && id.empty(); i++) {
			std::ifstream f(dir_ + "/id");
			std::getline(f, id);
			if (id.empty())
				usleep(50 * 1000);
		}
		if (id.empty())
			throw std::runtime_error("xterm did not start");
		focus(d, std::stoul(id));
	}
	~Terminal() override
	{
		end(pid_);
		std::system(("rm -rf " + dir_).c_str());
	}
	std::string text() override
	{
		std::ifstream f(dir_ + "/out", std::ios::binary);
		std::stringstream s;
		s << f.rdbuf();
		return s.str();
	}

private:
	pid_t pid_ = -1;
	std::string dir_;
};

// A bare Xlib window that reads nothing until asked, then every event
// waiting, each turned into text by the X library's own input method.
class LateReader : public Program {
public:
	explicit LateReader(const std::string& display)
	{
		std::setlocale(LC_CTYPE, "C.UTF-8");
		XSetLocaleModifiers("@im=none");
		d_ = XOpenDisplay(display.c_str());
		w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 100, 0, 0, 0);
		XSelectInput(d_, w_, KeyPressMask);
		XMapWindow(d_, w_);
		im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
		ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w_, nullptr);
		XSync(d_, False);
		focus(d_, w_);
	}
	~LateReader() override
	{
		XDestroyIC(ic_);
		XCloseIM(im_);
		XCloseDisplay(d_);
	}
	std::string text() override
	{
		while (XPending(d_)) {
			XEvent e;
			XNextEvent(d_, &e);
			if (e.type != KeyPress || XFilterEvent(&e, None))
				continue;
			char buf[64];
			KeySym sym;
			Status st;
			int n = Xutf8LookupString(ic_, &e.xkey, buf, sizeof buf, &sym, &st);
			if (st == XLookupChars || st == XLookupBoth)
				text_.append(buf, (size_t)n);
		}
		return text_;
	}

private:
	Display* d_;
	Window w_;
	XIM im_;
	XIC ic_;
	std::string text_;
};

struct Keyboard {
	const char* what;
	std::vector<std::string> layout; // setxkbmap arguments
	int group;                       // the active group
	std::vector<Paste> pastes;       // Unicode text: on us all of it, else what the layout has
};

// Another group (us,ru with ru active), bound codes (ru and gr alone, dead
// keys on de and fr), and neither (us).
const Keyboard keyboards[] = {
	{"us", {"-layout", "us"}, 0, {german, french, greek, cyrillic, emoji}},
	{"us,ru with ru active", {"-layout", "us,ru"}, 1, {cyrillic}},
	{"ru", {"-layout", "ru"}, 0, {cyrillic}},
	{"gr", {"-layout", "gr"}, 0, {greek}},
	{"de, dead keys", {"-layout", "de"}, 0, {german}},
	{"fr, dead keys", {"-layout", "fr"}, 0, {french}},
};

enum Kind { gtk, qt, xterm, xlib };

class Apps : public testing::TestWithParam<Kind> {
protected:
	void SetUp() override
	{
		x = std::make_unique<Xvfb>("1280x720x24");
		d = x->open();
		Launch r;
		r.display = x->name();
		con = std::make_unique<Console>(r);
		ASSERT_NE(con->line(), "") << "console did not start";
	}
	void TearDown() override
	{
		program.reset();
		con.reset();
		XCloseDisplay(d);
		x.reset();
	}
	void start_program()
	{
		switch (GetParam()) {
		case gtk:
			program = std::make_unique<Scripted>("gtk_entry.py", x->name(), d);
			break;
		case qt:
			program = std::make_unique<Scripted>("qt_line_edit.py", x->name(), d);
			break;
		case xterm:
			program = std::make_unique<Terminal>(x->name(), d);
			break;
		case xlib:
			program = std::make_unique<LateReader>(x->name());
			break;
		}
	}
	// Sends the lines and reads an acknowledgement for each; true when all
	// were ok.
	bool send(const std::vector<std::string>& lines)
	{
		std::string all;
		for (size_t i = 0; i < lines.size(); i++)
			all += lines[i].substr(0, lines[i].size() - 1) + ",\"requestId\":\"r" + std::to_string(i) + "\"}\n";
		con->send(all);
		bool ok = true;
		for (size_t i = 0; i < lines.size(); i++)
			ok &= con->line() == "{\"requestId\":\"r" + std::to_string(i) + "\",\"ok\":true}";
		return ok;
	}
	static std::string text(const std::string& inside)
	{
		return R"({"action":"text","text":")" + inside + "\"}";
	}
	// The late reader only reads when asked: what it holds is asked for
	// once everything has been sent, the lease still held.
	void expect_text(const std::string& want)
	{
		EXPECT_EQ(program->text_when(want), want);
	}

	std::unique_ptr<Xvfb> x;
	Display* d = nullptr;
	std::unique_ptr<Console> con;
	std::unique_ptr<Program> program;
};

TEST_P(Apps, TypedTextIsExactlyWhatWasSent)
{
	const std::string all = printable();
	std::string want;
	for (const Keyboard& k : keyboards) {
		SCOPED_TRACE(k.what);
		set_keyboard(x->name(), [&] {
			std::vector<std::string> a = {"-rules", "evdev", "-model", "pc105", "-option", ""};
			a.insert(a.end(), k.layout.begin(), k.layout.end());
			return a;
		}());
		XkbLockGroup(d, XkbUseCoreKbd, (unsigned)k.group);
		XSync(d, False);
		std::string map = keymap(x->name());
		if (!program)
			start_program();
		ASSERT_TRUE(send({R"({"action":"enable"})"}));
		// One request per character, back to back.
		std::vector<std::string> each;
		for (char c : all)
			each.push_back(text(json_string(std::string(1, c))));
		EXPECT_TRUE(send(each));
		ASSERT_TRUE(send({R"({"action":"alive"})"}));
		want += all;
		expect_text(want);
		// All of it in one request.
		ASSERT_TRUE(send({R"({"action":"alive"})"}));
		EXPECT_TRUE(send({text(json_string(all))}));
		want += all;
		expect_text(want);
		ASSERT_TRUE(send({R"({"action":"alive"})"}));
		// Unicode text.
		for (const Paste& p : k.pastes) {
			EXPECT_TRUE(send({text(p.json)}));
			want += p.text;
		}
		expect_text(want);
		ASSERT_TRUE(send({R"({"action":"alive"})"}));
		// The lease ended right behind the text.
		EXPECT_TRUE(send({text(json_string(all)), R"({"action":"disable"})"}));
		want += all;
		expect_text(want);
		std::string back;
		for (int i = 0; i < 60 && (back = keymap(x->name())) != map; i++)
			usleep(50 * 1000);
		EXPECT_TRUE(back == map) << "the map is put back";
		XkbStateRec st;
		XkbGetState(d, XkbUseCoreKbd, &st);
		EXPECT_EQ(st.locked_group, k.group) << "the locked group stays";
	}
}

std::string program_name(const testing::TestParamInfo<Kind>& p)
{
	const char* const kinds[] = {"Gtk", "Qt", "Xterm", "LateXlib"};
	return kinds[p.param];
}

INSTANTIATE_TEST_SUITE_P(Programs, Apps, testing::Values(gtk, qt, xterm, xlib), program_name);

} // namespace
