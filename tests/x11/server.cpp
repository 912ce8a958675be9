#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/record.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

Display* open_display(const std::string& name)
{
	Display* d = XOpenDisplay(name.c_str());
	if (!d)
		throw std::runtime_error("cannot open " + name);
	return d;
}

int16_t half(const unsigned char* p)
{
	int16_t v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

bool readable(int fd, int timeout_ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, timeout_ms) > 0;
}

} // namespace

void PrintTo(const Seen& s, std::ostream* os)
{
	static const char* const names[] = {"", "", "key-down", "key-up", "button-down", "button-up", "motion"};
	*os << (s.type >= 2 && s.type <= 6 ? names[s.type] : "?") << "(" << s.detail;
	if (s.type == MotionNotify)
		*os << " at " << s.x << "," << s.y;
	*os << ")";
}

Seen key_seen(int keycode, bool down)
{
	return {down ? KeyPress : KeyRelease, keycode, 0, 0};
}

Seen button_seen(int button, bool down)
{
	return {down ? ButtonPress : ButtonRelease, button, 0, 0};
}

// ---- RECORD --------------------------------------------------------------------------

struct Tape {
	std::mutex lock;
	std::condition_variable changed;
	std::vector<Seen> seen;
	int marks = 0;
	bool started = false;
	int shm = 0;          // MIT-SHM's major opcode; 0: not recorded
	long shm_rows = 0;    // rows asked for by ShmGetImage requests
	std::thread reader;
};

namespace {

// Device events come from the server; the marks are the GetModifierMapping
// requests that take() sends through the control connection.
void record_callback(XPointer closure, XRecordInterceptData* data)
{
	Tape* r = reinterpret_cast<Tape*>(closure);
	const unsigned char* p = data->data;
	std::lock_guard<std::mutex> hold(r->lock);
	if (data->category == XRecordFromServer && p && p[0] >= KeyPress && p[0] <= MotionNotify) {
		Seen s = {p[0], p[1], 0, 0};
		if (p[0] == MotionNotify) {
			s.x = half(p + 20);
			s.y = half(p + 22);
		}
		r->seen.push_back(s);
	} else if (data->category == XRecordFromClient && p && p[0] == X_GetModifierMapping) {
		r->marks++;
	} else if (data->category == XRecordFromClient && p && r->shm && p[0] == r->shm && p[1] == 4) {
		uint16_t height; // ShmGetImage: drawable, x, y, width, then height
		std::memcpy(&height, p + 14, sizeof height);
		r->shm_rows += height;
	} else if (data->category == XRecordStartOfData) {
		r->started = true;
	}
	r->changed.notify_all();
	XRecordFreeData(data);
}

} // namespace

Recorder::Recorder(const std::string& name, bool shm_reads)
	: control_(open_display(name)), data_(open_display(name)), tape_(new Tape)
{
	XRecordRange* range = XRecordAllocRange();
	range->device_events.first = KeyPress;
	range->device_events.last = MotionNotify;
	range->core_requests.first = X_GetModifierMapping;
	range->core_requests.last = X_GetModifierMapping;
	int event, error;
	if (shm_reads && XQueryExtension(control_, "MIT-SHM", &tape_->shm, &event, &error)) {
		range->ext_requests.ext_major.first = range->ext_requests.ext_major.last = (unsigned char)tape_->shm;
		range->ext_requests.ext_minor.first = range->ext_requests.ext_minor.last = 4; // ShmGetImage
	}
	XRecordClientSpec all = XRecordAllClients;
	context_ = XRecordCreateContext(control_, 0, &all, 1, &range, 1);
	XFree(range);
	XSync(control_, False);
	if (!context_)
		throw std::runtime_error("RECORD is not available");
	// The data connection belongs to its own thread, which blocks in the
	// enable call and runs the callback as the server sends data.
	tape_->reader = std::thread([this] {
		XRecordEnableContext(data_, context_, record_callback, (XPointer)tape_);
	});
	std::unique_lock<std::mutex> hold(tape_->lock);
	if (!tape_->changed.wait_for(hold, std::chrono::seconds(5), [&] { return tape_->started; }))
		throw std::runtime_error("RECORD sends nothing");
}

Recorder::~Recorder()
{
	XRecordDisableContext(control_, context_);
	XSync(control_, False);
	tape_->reader.join();
	XRecordFreeContext(control_, context_);
	XSync(control_, False);
	XCloseDisplay(data_);
	XCloseDisplay(control_);
	delete tape_;
}

// Asks for the modifier mapping and waits until the server has recorded the
// request.  The mark is a request with a reply that console never sends and
// the X library never caches: the server passes recorded data on only when
// it has replies to flush, so events that XTest made without any reply can
// wait there for seconds.
void Recorder::mark()
{
	std::unique_lock<std::mutex> hold(tape_->lock);
	int want = tape_->marks + 1;
	hold.unlock();
	XFreeModifiermap(XGetModifierMapping(control_));
	hold.lock();
	tape_->changed.wait_for(hold, std::chrono::seconds(5), [&] { return tape_->marks >= want; });
}

// A client's requests can still sit unread in its socket when another
// client's mark is processed, so marks go on until a pause brings nothing
// new.
std::vector<Seen> Recorder::take()
{
	size_t count, now;
	do {
		count = seen();
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		mark();
		now = seen();
	} while (now != count);
	std::lock_guard<std::mutex> hold(tape_->lock);
	std::vector<Seen> all;
	all.swap(tape_->seen);
	return all;
}

long Recorder::shm_rows()
{
	mark();
	std::lock_guard<std::mutex> hold(tape_->lock);
	return tape_->shm_rows;
}

size_t Recorder::seen()
{
	std::lock_guard<std::mutex> hold(tape_->lock);
	return tape_->seen.size();
}

std::vector<Seen> Recorder::keys_and_buttons()
{
	std::vector<Seen> v;
	for (const Seen& s : take())
		if (s.type != MotionNotify)
			v.push_back(s);
	return v;
}

// ---- a focused window ------------------------------------------------------------------

Typist::Typist(const std::string& name) : d_(open_display(name))
{
	Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
	window_ = w;
	XSelectInput(d_, w, KeyPressMask);
	XMapWindow(d_, w);
	XSync(d_, False);
	XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
	XSync(d_, False);
}

Typist::~Typist()
{
	XCloseDisplay(d_);
}

std::string Typist::text(size_t want, int timeout_ms)
{
	auto start = std::chrono::steady_clock::now();
	for (;;) {
		while (XPending(d_)) {
			XEvent e;
			XNextEvent(d_, &e);
			if (e.type != KeyPress)
				continue;
			char buf[16];
			KeySym sym;
			int n = XLookupString(&e.xkey, buf, sizeof buf, &sym, nullptr);
			text_.append(buf, (size_t)(n > 0 ? n : 0));
		}
		auto spent = std::chrono::steady_clock::now() - start;
		if (text_.size() >= want || spent > std::chrono::milliseconds(timeout_ms))
			return text_;
		readable(ConnectionNumber(d_), 20);
	}
}

size_t Typist::settled()
{
	size_t n;
	do {
		n = text().size();
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
	} while (text().size() != n);
	return n;
}

// ---- held input --------------------------------------------------------------------------

std::string held(Display* d)
{
	std::string out;
	char map[32];
	XQueryKeymap(d, map);
	for (int kc = 0; kc < 256; kc++)
		if (map[kc / 8] & (1 << (kc % 8)))
			out += (out.empty() ? "k" : " k") + std::to_string(kc);
	Window r, c;
	int rx, ry, wx, wy;
	unsigned int mask = 0;
	XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
	const unsigned int masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
	for (int b = 0; b < 5; b++)
		if (mask & masks[b])
			out += (out.empty() ? "b" : " b") + std::to_string(b + 1);
	return out;
}

void set_layout(const std::string& display, const std::string& layout)
{
	set_keyboard(display, {layout});
}

void set_keyboard(const std::string& display, const std::vector<std::string>& args)
{
	std::vector<std::string> all = {"setxkbmap", "-display", display};
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char*> argv;
	for (std::string& a : all)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		execvp("setxkbmap", argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		throw std::runtime_error("setxkbmap " + args.back() + " failed");
}

std::pair<int, int> pointer_at(Display* d)
{
	Window r, c;
	int rx, ry, wx, wy;
	unsigned int mask;
	XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
	return {rx, ry};
}

void Desktop::TearDown()
{
	con.reset();
	rec.reset();
	if (d)
		XCloseDisplay(d);
	d = nullptr;
	x.reset();
}
