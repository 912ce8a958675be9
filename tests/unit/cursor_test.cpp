// The pointer in frames against a fake XFixes: when the extension can be used,
// what "capture-start" answers, the blend in frame() against a per-pixel
// model, and that the image is fetched only after the server said it changed.
#include <gtest/gtest.h>

#include "cursor.hpp"
#include "pixel_model.hpp"

#include "unit/fake_x.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const int cursor_notify = 90 + XFixesCursorNotify; // the fake's event base plus one

std::string ask(const std::string& line)
{
	testing::internal::CaptureStdout();
	command(line.c_str());
	return testing::internal::GetCapturedStdout();
}

std::string ack(bool ok)
{
	return std::string("{\"requestId\":\"p\",\"ok\":") + (ok ? "true" : "false") + "}\n";
}

class Pointer : public testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		video = std::tmpfile();
		fake.attributes = 1;
		randr_ready = 0;
	}
	void TearDown() override
	{
		std::fclose(video);
		reset_cursor();
	}
	std::mt19937 rng{5};
};

// ---- binding and the acknowledgement ----------------------------------------------

TEST_F(Pointer, MissingLibraryOrEntryPointLeavesItOff)
{
	void* x11 = dlopen("libX11.so.6", RTLD_NOW);
	ASSERT_NE(x11, nullptr);
	bind_fixes(nullptr);
	EXPECT_EQ(cursor_ready, 0) << "no libXfixes";
	bind_fixes(x11); // libX11 has none of the XFixes calls
	EXPECT_EQ(cursor_ready, 0) << "no XFixesQueryExtension";
}

TEST_F(Pointer, ServerMustHaveTheExtension)
{
	struct Case {
		const char* what;
		int absent, major, ready;
	};
	const Case cases[] = {
		{"extension and version 6", 0, 6, 1},
		{"version 1", 0, 1, 1},
		{"version 0", 0, 0, 0},
		{"no extension", 1, 6, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		install_fakes();
		fake.fixes_absent = c.absent;
		fake.fixes_major = c.major;
		install_cursor_fakes();
		EXPECT_EQ(cursor_ready, c.ready);
	}
}

// ok false only when the pointer is asked for and cannot be drawn; capture
// starts in every case.
TEST_F(Pointer, CaptureStartAnswers)
{
	struct Case {
		const char* line;
		int absent;
		bool ok;
		int on;
	};
	const Case cases[] = {
		{R"({"action":"capture-start","cursor":true,"requestId":"p"})", 0, true, 1},
		{R"({"action":"capture-start","cursor":true,"requestId":"p"})", 1, false, 0},
		{R"({"action":"capture-start","requestId":"p"})", 0, true, 0},
		{R"({"action":"capture-start","requestId":"p"})", 1, true, 0},
		{R"({"action":"capture-start","cursor":false,"requestId":"p"})", 0, true, 0},
		{R"({"action":"capture-start","cursor":false,"requestId":"p"})", 1, true, 0},
		{R"({"action":"capture-start","cursor":"true","requestId":"p"})", 0, true, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.line);
		install_fakes();
		fake.fixes_absent = c.absent;
		install_cursor_fakes();
		EXPECT_EQ(ask(c.line), ack(c.ok));
		EXPECT_EQ(cursor_on, c.on);
		EXPECT_EQ(capture, 1);
		EXPECT_EQ(credit, 1);
	}
}

TEST_F(Pointer, OnlyCaptureStartChangesIt)
{
	install_cursor_fakes();
	ask(R"({"action":"capture-start","cursor":true})");
	for (const char* line : {R"({"action":"capture-credit"})", R"({"action":"enable"})",
	                         R"({"action":"alive","cursor":false})", R"({"action":"release-all"})",
	                         R"({"action":"disable"})"}) {
		ask(line);
		EXPECT_EQ(cursor_on, 1) << line;
	}
	ask(R"({"action":"capture-start"})");
	EXPECT_EQ(cursor_on, 0);
	ask(R"({"action":"capture-credit","cursor":true})");
	EXPECT_EQ(cursor_on, 0);
}

// ---- frames ----------------------------------------------------------------------

// A 32-bit screen of random pixels, 0x00RRGGBB.
struct Screen {
	int w, h;
	std::vector<uint32_t> px;
	XImage x{};
	Screen(int w_, int h_, std::mt19937& rng) : w(w_), h(h_), px((size_t)w_ * h_)
	{
		for (uint32_t& p : px)
			p = rng() & 0xffffff;
		x.width = w;
		x.height = h;
		x.bits_per_pixel = 32;
		x.depth = 24;
		x.byte_order = LSBFirst;
		x.bytes_per_line = w * 4;
		x.red_mask = 0xff0000;
		x.green_mask = 0xff00;
		x.blue_mask = 0xff;
		x.data = reinterpret_cast<char*>(px.data());
	}
};

// Random premultiplied pixels, with transparent and opaque ones and some
// whose colour exceeds their alpha.
void random_cursor(std::mt19937& rng, int w, int h, int hx, int hy)
{
	fake.cursor_w = w;
	fake.cursor_h = h;
	fake.hot_x = hx;
	fake.hot_y = hy;
	fake.cursor.assign((size_t)w * h, 0);
	for (unsigned long& p : fake.cursor)
		p = random_cursor_pixel(rng);
}

// The fakes show screen s, with a random 20x20 pointer (hot spot 3, 3) at
// its middle.
void show_pointer_over(Screen& s, std::mt19937& rng)
{
	install_cursor_fakes();
	fake.root_w = s.w;
	fake.root_h = s.h;
	fake.image = &s.x;
	random_cursor(rng, 20, 20, 3, 3);
	fake.pointer_x = s.w / 2;
	fake.pointer_y = s.h / 2;
}

// The frame the screen must give with the fake's cursor over it, written
// out pixel by pixel: source pixel (x * w / ow, y * h / oh), and the cursor
// pixel on it blended as cursor + ((255 - alpha) * screen + 127) / 255.
std::vector<uint8_t> model(const Screen& s, uint32_t ow, uint32_t oh, bool drawn)
{
	std::vector<uint8_t> out;
	int left = fake.pointer_x - fake.hot_x, top = fake.pointer_y - fake.hot_y;
	for (uint32_t y = 0; y < oh; y++)
		for (uint32_t x = 0; x < ow; x++) {
			int sx = (int)((uint64_t)x * s.w / ow), sy = (int)((uint64_t)y * s.h / oh);
			uint32_t p = s.px[(size_t)sy * s.w + sx];
			unsigned rgb[3] = {p >> 16 & 255, p >> 8 & 255, p & 255};
			int cx = sx - left, cy = sy - top;
			if (drawn && !fake.pointer_elsewhere && cx >= 0 && cy >= 0 && cx < fake.cursor_w &&
			    cy < fake.cursor_h) {
				unsigned long c = fake.cursor[(size_t)cy * fake.cursor_w + cx];
				unsigned a = (unsigned)(c >> 24);
				unsigned cc[3] = {(unsigned)(c >> 16 & 255), (unsigned)(c >> 8 & 255), (unsigned)(c & 255)};
				for (int i = 0; i < 3; i++)
					rgb[i] = std::min(255u, cc[i] + ((255 - a) * rgb[i] + 127) / 255);
			}
			for (unsigned v : rgb)
				out.push_back((uint8_t)v);
			out.push_back(255);
		}
	return out;
}

// The pixels of the last frame written.
std::vector<uint8_t> last_frame_pixels(uint32_t ow, uint32_t oh)
{
	std::vector<uint8_t> all = contents(video);
	size_t n = (size_t)ow * oh * 4;
	if (all.size() < n)
		return {};
	return std::vector<uint8_t>(all.end() - (long)n, all.end());
}

struct Place {
	const char* what;
	int x, y;     // the pointer, in fractions of 1000 of the screen
	int elsewhere; // on another screen
};

const Place places[] = {
	{"middle", 500, 500, 0},      {"top-left corner", 0, 0, 0},   {"top-right corner", 1000, 0, 0},
	{"bottom-left corner", 0, 1000, 0}, {"bottom-right corner", 1000, 1000, 0},
	{"left edge", 0, 400, 0},     {"right edge", 1000, 600, 0},  {"top edge", 300, 0, 0},
	{"bottom edge", 700, 1000, 0}, {"another screen", 500, 500, 1},
};

struct Size {
	int w, h;
	uint32_t ow, oh;
};

const Size frame_sizes[] = {
	{3000, 200, 1920, 128}, // scaled by 0.64: source columns are skipped
	{300, 200, 300, 200},   // one to one
	{2, 2, 2, 2},           // smaller than the cursor
};

TEST_F(Pointer, FramesEqualTheModel)
{
	for (const Size& z : frame_sizes)
		for (const Place& p : places) {
			SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << ", " << p.what);
			install_fakes();
			install_cursor_fakes();
			fake.attributes = 1;
			randr_ready = 0;
			std::fclose(video);
			video = std::tmpfile();
			fake.root_w = z.w;
			fake.root_h = z.h;
			Screen s(z.w, z.h, rng);
			fake.image = &s.x;
			random_cursor(rng, 37, 23, 9, 5);
			fake.pointer_x = std::min(z.w - 1, z.w * p.x / 1000);
			fake.pointer_y = std::min(z.h - 1, z.h * p.y / 1000);
			fake.pointer_elsewhere = p.elsewhere;
			ask(R"({"action":"capture-start","cursor":true})");
			frame();
			EXPECT_TRUE(last_frame_pixels(z.ow, z.oh) == model(s, z.ow, z.oh, true));
		}
}

TEST_F(Pointer, FramesWithoutItAreTheScreenAlone)
{
	install_cursor_fakes();
	fake.root_w = 3000;
	fake.root_h = 200;
	Screen s(3000, 200, rng);
	fake.image = &s.x;
	random_cursor(rng, 16, 16, 0, 0);
	fake.pointer_x = 100;
	fake.pointer_y = 100;
	for (const char* line : {R"({"action":"capture-start"})", R"({"action":"capture-start","cursor":false})"}) {
		ask(line);
		frame();
		EXPECT_TRUE(last_frame_pixels(1920, 128) == model(s, 1920, 128, false)) << line;
	}
	EXPECT_EQ(fake.cursor_fetches, 0);
}

// The image is fetched once, then again only after a cursor notification;
// other events are taken off the connection and change nothing.  Turning the
// pointer off stops the notifications.
TEST_F(Pointer, ImageIsFetchedOnlyAfterItChanged)
{
	Screen s(300, 200, rng);
	show_pointer_over(s, rng);
	ask(R"({"action":"capture-start","cursor":true})");
	frame();
	EXPECT_EQ(fake.cursor_fetches, 1);
	EXPECT_EQ(fake.selections, std::vector<unsigned long>{XFixesDisplayCursorNotifyMask});
	fake.queued = {MappingNotify};
	fake.pointer_x = 40;
	frame();
	EXPECT_EQ(fake.cursor_fetches, 1) << "moved, same image";
	EXPECT_TRUE(fake.queued.empty());
	EXPECT_TRUE(last_frame_pixels(300, 200) == model(s, 300, 200, true));

	random_cursor(rng, 31, 12, 30, 11);
	fake.queued = {MappingNotify, cursor_notify, cursor_notify};
	frame();
	EXPECT_EQ(fake.cursor_fetches, 2);
	EXPECT_TRUE(fake.queued.empty());
	EXPECT_TRUE(last_frame_pixels(300, 200) == model(s, 300, 200, true));
	frame();
	EXPECT_EQ(fake.cursor_fetches, 2);
	EXPECT_EQ(fake.cursor_frees, 2);

	ask(R"({"action":"capture-start"})");
	EXPECT_EQ(fake.selections, (std::vector<unsigned long>{XFixesDisplayCursorNotifyMask, 0}));
	frame();
	EXPECT_EQ(fake.cursor_fetches, 2);
	// On again: the image may have changed unseen meanwhile.
	ask(R"({"action":"capture-start","cursor":true})");
	frame();
	EXPECT_EQ(fake.cursor_fetches, 3);
	EXPECT_EQ(fake.selections.back(), (unsigned long)XFixesDisplayCursorNotifyMask);
}

// With "changed-only" the pointer is a change when frames show it: a move,
// a new image, leaving the monitor.  Without it in the frames it is none.
TEST_F(Pointer, ChangedOnlyFramesFollowThePointerShown)
{
	Screen s(300, 200, rng);
	show_pointer_over(s, rng);
	const size_t whole = 12 + 300 * 200 * 4;
	ask(R"({"action":"capture-start","cursor":true,"changed-only":true})");
	frame();
	ASSERT_EQ(contents(video).size(), whole);
	struct Step {
		const char* what;
		int x, y, elsewhere;
		bool image; // a new cursor image, announced
		bool sent;
	};
	const Step steps[] = {
		{"still", 150, 100, 0, false, false},
		{"moved", 151, 100, 0, false, true},
		{"still again", 151, 100, 0, false, false},
		{"a new image", 151, 100, 0, true, true},
		{"on another screen", 151, 100, 1, false, true},
		{"still on another screen", 10, 10, 1, false, false},
		{"back", 10, 10, 0, false, true},
	};
	size_t frames = 1;
	for (const Step& st : steps) {
		SCOPED_TRACE(st.what);
		fake.pointer_x = st.x;
		fake.pointer_y = st.y;
		fake.pointer_elsewhere = st.elsewhere;
		if (st.image) {
			random_cursor(rng, 12, 30, 1, 2);
			fake.queued = {cursor_notify};
		}
		credit = 1;
		frame();
		frames += st.sent;
		ASSERT_EQ(contents(video).size(), frames * whole);
		EXPECT_TRUE(last_frame_pixels(300, 200) == model(s, 300, 200, true));
	}
	ask(R"({"action":"capture-start","changed-only":true})");
	frame();
	frames++;
	for (int x : {20, 200, 299}) {
		fake.pointer_x = x;
		credit = 1;
		frame();
		EXPECT_EQ(contents(video).size(), frames * whole) << "the pointer is not in the frames";
	}
}

} // namespace
