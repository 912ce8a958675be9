// motion: a screen in motion, for measuring how frames of it reach a
// viewer.  Covers the screen with a window showing a detailed picture (lines
// of text in several colours, bands, a colour gradient) that scrolls, with
// filled circles moving over it, redrawn at a steady rate.  Every frame
// carries its number in a row of black and white squares at the top left
// (16 bits, least significant first, each square 24 pixels), which survives
// scaling and lossy compression, so that a viewer's picture tells which frame
// it shows; with --log, each frame's number and the wall-clock time at which
// the server had drawn it (ms since the epoch) go to the file.  A frame is
// drawn off the screen and copied onto the window in one request, so that
// no reader of the screen sees half of one frame and half of the next; the
// picture depends on the frame's number alone, so --frame N shows frame N
// again exactly, as a reference for what a viewer showed of it.
//
//   motion [--fps F] [--seconds S] [--log FILE] [--size WxH]
//   motion --frame N [--size WxH]
//
// by default 30 a second until ended, over the whole screen; --size puts
// the window at the top left corner at that size instead; --frame shows
// frame N, held until ended.
//
// After S seconds the picture holds still (the last frame stays) until the
// program is ended.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

Display* display;
Window window;
Pixmap page, back; // the picture that scrolls, and the frame being drawn
GC gc;
int width, height;
volatile sig_atomic_t running = 1;

const int code_bits = 16;
const int square = 24;
const int scroll = 6; // rows a frame

double clock_ms(clockid_t id)
{
	timespec t;
	clock_gettime(id, &t);
	return t.tv_sec * 1000.0 + t.tv_nsec / 1000000.0;
}

unsigned long rgb(int r, int g, int b)
{
	return (unsigned long)(r & 255) << 16 | (unsigned long)(g & 255) << 8 | (unsigned long)(b & 255);
}

// The picture that scrolls, twice the screen's height so that any offset
// shows a whole screen of it.
void draw_page()
{
	int h = height * 2;
	page = XCreatePixmap(display, window, (unsigned)width, (unsigned)h, 24);
	for (int y = 0; y < h; y += 200) {
		int dark = (y / 200) % 4 == 1;
		XSetForeground(display, gc, dark ? rgb(30, 30, 40) : rgb(250, 248, 240));
		XFillRectangle(display, page, gc, 0, y, (unsigned)width, 200);
	}
	// A gradient on the right third, row by row in bands of colour.
	int x0 = width * 2 / 3;
	for (int y = 0; y < h; y += 4)
		for (int x = x0; x < width; x += 16) {
			XSetForeground(display, gc, rgb(x / 3, y / 7, (x + y) / 5));
			XFillRectangle(display, page, gc, x, y, 16, 4);
		}
	static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
	                                    "frame", "pixel", "window", "scroll", "1234", "(ok)", "value;", "x = y + 2"};
	unsigned seed = 7;
	for (int y = 14, line = 0; y < h; y += 16, line++) {
		std::string text = std::to_string(line) + ":";
		while ((int)text.size() < 40 + (int)(seed % 100)) {
			seed = seed * 1103515245u + 12345u;
			text += " ";
			text += words[(seed >> 16) % 16];
		}
		int dark = (y / 200) % 4 == 1;
		seed = seed * 1103515245u + 12345u;
		XSetForeground(display, gc, dark ? rgb(220, 220, 220) : rgb((int)(seed >> 8) & 127, (int)(seed >> 16) & 127, (int)(seed >> 24) & 127));
		XDrawString(display, page, gc, 12, y, text.c_str(), (int)text.size());
	}
}

void draw_code(int n)
{
	for (int b = 0; b < code_bits; b++) {
		XSetForeground(display, gc, n >> b & 1 ? rgb(255, 255, 255) : rgb(0, 0, 0));
		XFillRectangle(display, back, gc, b * square, 0, square, square);
	}
}

void draw_frame(int n)
{
	int off = (n * scroll) % height;
	XCopyArea(display, page, back, gc, 0, off, (unsigned)width, (unsigned)height, 0, 0);
	for (int s = 0; s < 6; s++) {
		int r = height / 18 + s * 10;
		int cx = (int)(width / 2 + width / 3 * std::sin(n * 0.05 + s));
		int cy = (int)(height / 2 + height / 3 * std::cos(n * 0.07 + s * 2));
		XSetForeground(display, gc, rgb(s * 40 + 40, 200 - s * 30, 60 + s * 30));
		XFillArc(display, back, gc, cx - r, cy - r, (unsigned)(2 * r), (unsigned)(2 * r), 0, 360 * 64);
	}
	draw_code(n);
	XCopyArea(display, back, window, gc, 0, 0, (unsigned)width, (unsigned)height, 0, 0);
}

void stop(int)
{
	running = 0;
}

} // namespace

int main(int argc, char** argv)
{
	double fps = 30, seconds = -1;
	int only = -1, w = 0, h = 0;
	const char* log = nullptr;
	for (int i = 1; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--fps"))
			fps = std::atof(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--seconds"))
			seconds = std::atof(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--log"))
			log = argv[i + 1];
		else if (!std::strcmp(argv[i], "--frame"))
			only = std::atoi(argv[i + 1]) & 0xffff;
		else if (!std::strcmp(argv[i], "--size") && std::sscanf(argv[i + 1], "%dx%d", &w, &h) != 2)
			w = h = -1;
	}
	if (fps <= 0 || fps > 1000 || w < 0 || h < 0) {
		std::fprintf(stderr, "motion: --fps takes a rate from 0 to 1000, --size WxH\n");
		return 2;
	}
	display = XOpenDisplay(nullptr);
	if (!display) {
		std::fprintf(stderr, "motion: cannot open the display\n");
		return 1;
	}
	int screen = DefaultScreen(display);
	width = w > 0 ? w : DisplayWidth(display, screen);
	height = h > 0 ? h : DisplayHeight(display, screen);
	XSetWindowAttributes a = {};
	a.override_redirect = True;
	a.background_pixel = BlackPixel(display, screen);
	a.event_mask = only >= 0 ? ExposureMask : 0;
	window = XCreateWindow(display, RootWindow(display, screen), 0, 0, (unsigned)width, (unsigned)height, 0,
	                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
	gc = XCreateGC(display, window, 0, nullptr);
	XMapRaised(display, window);
	draw_page();
	back = XCreatePixmap(display, window, (unsigned)width, (unsigned)height, 24);
	if (only >= 0) {
		// The frame once the window shows, and again on every exposure,
		// until a signal ends the program.
		for (;;) {
			XEvent e;
			XNextEvent(display, &e);
			if (e.type == Expose && e.xexpose.count == 0) {
				draw_frame(only);
				XSync(display, False);
				std::printf("frame %d shown\n", only);
				std::fflush(stdout);
			}
		}
	}
	std::signal(SIGTERM, stop);
	std::signal(SIGINT, stop);
	FILE* out = log ? std::fopen(log, "w") : nullptr;
	double start = clock_ms(CLOCK_MONOTONIC), step = 1000.0 / fps;
	for (int n = 0; running; n++) {
		double due = start + n * step, left = due - clock_ms(CLOCK_MONOTONIC);
		if (left > 0) {
			timespec t = {(time_t)(left / 1000), (long)(std::fmod(left, 1000.0) * 1e6)};
			nanosleep(&t, nullptr);
		}
		if (seconds >= 0 && n * step >= seconds * 1000) {
			XSync(display, False);
			pause(); // the last frame holds still until the end
			continue;
		}
		draw_frame(n & 0xffff);
		XSync(display, False);
		if (out) {
			std::fprintf(out, "%d %.1f\n", n & 0xffff, clock_ms(CLOCK_REALTIME));
			std::fflush(out); // read while the program runs
		}
	}
	if (out)
		std::fclose(out);
	XCloseDisplay(display);
	return 0;
}
