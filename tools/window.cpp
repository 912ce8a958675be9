// window: the demonstration's target.  Opens a window over the whole screen,
// takes the input focus and prints what arrives: every button press at once,
// and the typed line, translated by XLookupString as any X application
// would, once a Return ends it.  It stays open, showing the line, until it
// is ended or the timeout has passed; without a Return by then it prints
// what it has and exits 1.  With --out, everything typed, however long and
// however many lines, also goes to FILE as UTF-8 as it arrives (a Return as
// a line feed), each character as an X application reads it: the Latin-1
// that XLookupString gives, or the character a Unicode keysym names.
//
//   window [--timeout SECONDS] [--out FILE]    (timeout 30 by default)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

Display* display;
Window window;
GC gc;
int width, height;
std::string typed;
int presses, shifted; // key presses, and those of a Shift key
FILE* out;            // --out: everything typed

double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000.0 + t.tv_nsec / 1000000.0;
}

unsigned long colour(unsigned short r, unsigned short g, unsigned short b)
{
	XColor c = {};
	c.red = (unsigned short)(r * 257);
	c.green = (unsigned short)(g * 257);
	c.blue = (unsigned short)(b * 257);
	Colormap map = DefaultColormap(display, DefaultScreen(display));
	return XAllocColor(display, map, &c) ? c.pixel : BlackPixel(display, DefaultScreen(display));
}

// Bars of colour and a caption, so that a snapshot shows the window.
void draw()
{
	static const unsigned short bars[][3] = {
		{220, 60, 40}, {240, 180, 40}, {60, 170, 80}, {40, 120, 220}, {150, 70, 200},
	};
	int n = (int)(sizeof bars / sizeof bars[0]);
	for (int i = 0; i < n; i++) {
		XSetForeground(display, gc, colour(bars[i][0], bars[i][1], bars[i][2]));
		XFillRectangle(display, window, gc, i * width / n, height * 2 / 3, (unsigned)(width / n + 1),
		               (unsigned)(height / 3 + 1));
	}
	XSetForeground(display, gc, colour(255, 255, 255));
	const char* caption = "rivo demo window: click and type here";
	XDrawString(display, window, gc, 40, 60, caption, (int)std::strlen(caption));
	std::string line = "typed: " + typed;
	XDrawString(display, window, gc, 40, 90, line.c_str(), (int)line.size());
}

// How much has arrived, redrawn as it grows, so that the screen shows
// typing under way.
void draw_count()
{
	XSetForeground(display, gc, colour(30, 40, 60));
	XFillRectangle(display, window, gc, 40, 100, 400, 30);
	XSetForeground(display, gc, colour(255, 255, 255));
	std::string line = "key presses: " + std::to_string(presses);
	XDrawString(display, window, gc, 40, 120, line.c_str(), (int)line.size());
	XFlush(display);
}

int open_window()
{
	display = XOpenDisplay(nullptr);
	if (!display) {
		const char* name = std::getenv("DISPLAY");
		std::fprintf(stderr, "window: cannot open the X display %s.\n", name ? name : "(DISPLAY is unset)");
		return 0;
	}
	int s = DefaultScreen(display);
	width = DisplayWidth(display, s);
	height = DisplayHeight(display, s);
	window = XCreateSimpleWindow(display, RootWindow(display, s), 0, 0, (unsigned)width, (unsigned)height, 0,
	                             BlackPixel(display, s), colour(30, 40, 60));
	XStoreName(display, window, "rivo demo");
	XSelectInput(display, window, ExposureMask | KeyPressMask | ButtonPressMask | StructureNotifyMask);
	gc = XCreateGC(display, window, 0, nullptr);
	XMapRaised(display, window);
	for (XEvent e;;) {
		XNextEvent(display, &e);
		if (e.type == MapNotify)
			break;
	}
	// No window manager hands out the focus on a bare server: take it.
	XSetInputFocus(display, window, RevertToParent, CurrentTime);
	draw();
	XSync(display, False);
	return 1;
}

void put_utf8(unsigned long c)
{
	if (c < 0x80) {
		std::fputc((int)c, out);
	} else if (c < 0x800) {
		std::fputc((int)(0xc0 | c >> 6), out);
		std::fputc((int)(0x80 | (c & 0x3f)), out);
	} else if (c < 0x10000) {
		std::fputc((int)(0xe0 | c >> 12), out);
		std::fputc((int)(0x80 | (c >> 6 & 0x3f)), out);
		std::fputc((int)(0x80 | (c & 0x3f)), out);
	} else {
		std::fputc((int)(0xf0 | c >> 18), out);
		std::fputc((int)(0x80 | (c >> 12 & 0x3f)), out);
		std::fputc((int)(0x80 | (c >> 6 & 0x3f)), out);
		std::fputc((int)(0x80 | (c & 0x3f)), out);
	}
}

// What a key press typed, to --out: Latin-1 from XLookupString, or the
// character of a Unicode keysym (0x1000100 and up), which XLookupString
// does not give.
void keep(KeySym sym, const char* buf, int n)
{
	if (!out)
		return;
	if (sym == XK_Return || sym == XK_KP_Enter)
		put_utf8('\n');
	else if (n > 0)
		for (int i = 0; i < n; i++)
			put_utf8((unsigned char)buf[i]);
	else if (sym >= 0x1000100 && sym <= 0x110ffff)
		put_utf8(sym - 0x1000000);
}

// 1 when the line is complete.
int take_key(XKeyEvent* e)
{
	char buf[32];
	KeySym sym = NoSymbol;
	int n = XLookupString(e, buf, sizeof buf, &sym, nullptr);
	presses++;
	keep(sym, buf, n);
	if (sym == XK_Shift_L || sym == XK_Shift_R)
		shifted++;
	if (sym == XK_Return || sym == XK_KP_Enter)
		return 1;
	typed.append(buf, (size_t)(n > 0 ? n : 0));
	return 0;
}

void report()
{
	std::printf("typed line: \"%s\" (%d key presses, %d of them Shift)\n", typed.c_str(), presses, shifted);
}

} // namespace

int main(int argc, char** argv)
{
	double timeout = 30;
	for (int i = 1; i < argc; i += 2) {
		if (i + 1 < argc && !std::strcmp(argv[i], "--timeout")) {
			timeout = std::atof(argv[i + 1]);
		} else if (i + 1 < argc && !std::strcmp(argv[i], "--out") && !out) {
			out = std::fopen(argv[i + 1], "w");
			if (!out) {
				std::fprintf(stderr, "window: cannot write %s.\n", argv[i + 1]);
				return 2;
			}
		} else {
			std::fprintf(stderr, "usage: window [--timeout SECONDS] [--out FILE]\n");
			return 2;
		}
	}
	if (!open_window())
		return 2;
	std::printf("window 0x%lx covers the %dx%d screen and has the input focus\n", window, width, height);
	std::fflush(stdout);
	double until = now_ms() + timeout * 1000;
	int done = 0, shown = 0;
	while (now_ms() < until) {
		pollfd p = {ConnectionNumber(display), POLLIN, 0};
		if (!XPending(display) && out && presses != shown) {
			std::fflush(out);
			draw_count();
			shown = presses;
		}
		if (!XPending(display) && poll(&p, 1, (int)(until - now_ms()) + 1) <= 0)
			continue;
		XEvent e;
		XNextEvent(display, &e);
		if (e.type == Expose && e.xexpose.count == 0)
			draw();
		if (e.type == ButtonPress) {
			std::printf("button %u pressed at %d,%d\n", e.xbutton.button, e.xbutton.x, e.xbutton.y);
			std::fflush(stdout);
		}
		if (e.type == KeyPress && take_key(&e.xkey) && !done) {
			done = 1;
			draw();
			XSync(display, False);
			report();
			std::fflush(stdout);
		}
	}
	if (done)
		return 0;
	std::printf("no Return within %g s; ", timeout);
	report();
	return 1;
}
