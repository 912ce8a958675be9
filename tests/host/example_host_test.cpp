// examples/host.py against the real console on a private Xvfb: the click
// and the line it types must reach a focused window, the pointer must end
// in the middle of the screen, and its PNG picture must hold the screen's
// pixels.
#include <gtest/gtest.h>

#include "x11/server.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs python3 examples/host.py OUT with DISPLAY set; its exit status.
int run_example(const std::string& display, const std::string& out, const std::string& text)
{
	pid_t pid = fork();
	if (pid == 0) {
		setenv("DISPLAY", display.c_str(), 1);
		setenv("RIVO_CONSOLE", CONSOLE_PATH, 1);
		unsetenv("RIVO_MONITOR_ID");
		unsetenv("RIVO_VIDEO_FD");
		execlp("python3", "python3", EXAMPLE_PATH, out.c_str(), "--text", text.c_str(), (char*)nullptr);
		_exit(127);
	}
	int ws = 0;
	waitpid(pid, &ws, 0);
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// The picture as RGBA bytes; empty when it does not decode.
std::vector<uint8_t> decode(const std::string& path, uint32_t* w, uint32_t* h)
{
	png_image image = {};
	image.version = PNG_IMAGE_VERSION;
	if (!png_image_begin_read_from_file(&image, path.c_str()))
		return {};
	image.format = PNG_FORMAT_RGBA;
	std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
	if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
		return {};
	*w = image.width;
	*h = image.height;
	return rgba;
}

// The root window as RGBA bytes, read by the test itself.
std::vector<uint8_t> screen(Display* d, int w, int h)
{
	XImage* im = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
	std::vector<uint8_t> rgba;
	for (int y = 0; y < h; y++)
		for (int x = 0; x < w; x++) {
			unsigned long p = XGetPixel(im, x, y);
			rgba.insert(rgba.end(), {(uint8_t)(p >> 16), (uint8_t)(p >> 8), (uint8_t)p, 255});
		}
	XDestroyImage(im);
	return rgba;
}

TEST(ExampleHost, ClicksTypesAndWritesTheFrame)
{
	Xvfb x("1280x720x24");
	Display* d = x.open();
	Typist typist(x.name());
	// A pattern the picture must show: coloured bands down the screen.
	GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
	for (int i = 0; i < 8; i++) {
		XSetForeground(d, gc, 0x203040ul * (unsigned long)(i + 1) ^ 0x00ff00ul * (unsigned long)(i & 1));
		XFillRectangle(d, DefaultRootWindow(d), gc, i * 160, 200, 160, 520);
	}
	XSync(d, False);
	fs::path out = fs::temp_directory_path() / ("rivo-example-" + std::to_string(getpid()) + ".png");
	const std::string line = "Hello, World! <rivo> #42\n";

	ASSERT_EQ(run_example(x.name(), out.string(), line), 0);

	// Return, which types the line feed, reads as a carriage return.
	EXPECT_EQ(typist.text(line.size()), "Hello, World! <rivo> #42\r");
	EXPECT_EQ(pointer_at(d), std::make_pair(639, 359));
	EXPECT_EQ(held(d), "") << "host.py left something pressed";
	uint32_t w = 0, h = 0;
	std::vector<uint8_t> picture = decode(out.string(), &w, &h);
	fs::remove(out);
	ASSERT_EQ(w, 1280u);
	ASSERT_EQ(h, 720u);
	EXPECT_TRUE(picture == screen(d, 1280, 720)) << "the picture differs from the screen";
	XFreeGC(d, gc);
	XCloseDisplay(d);
}

} // namespace
