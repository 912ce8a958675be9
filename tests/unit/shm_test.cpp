// Frames through an MIT-SHM segment against fake X entry points: the same
// bytes as XGetImage, the ways the probe of a new segment can fail, a
// failing read and a monitor that changes size.
#include <gtest/gtest.h>

#include "unit/fake_x.hpp"

#include <sys/shm.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// A whole-screen picture in the server's layout, random pixels.
struct Screen {
	std::vector<uint8_t> data;
	XImage x{};

	Screen(int w, int h, int bpp, unsigned long r, unsigned long g, unsigned long b, unsigned seed)
	{
		x.width = w;
		x.height = h;
		x.bits_per_pixel = bpp;
		x.depth = bpp == 32 ? 24 : bpp;
		x.byte_order = LSBFirst;
		x.bytes_per_line = w * bpp / 8;
		x.red_mask = r;
		x.green_mask = g;
		x.blue_mask = b;
		data.resize((size_t)x.bytes_per_line * h);
		std::mt19937 rng(seed);
		for (uint8_t& v : data)
			v = (uint8_t)rng();
		x.data = reinterpret_cast<char*>(data.data());
	}
};

// The XGetImage fake hands out the whole screen: a monitor at an offset
// gets a copy of its rectangle, as the server would send it.
struct Cut {
	std::vector<uint8_t> data;
	XImage x{};
	Cut(const XImage& src, int x0, int y0, int w, int h)
	{
		x = src;
		x.width = w;
		x.height = h;
		size_t px = (size_t)src.bits_per_pixel / 8;
		x.bytes_per_line = (int)(w * px);
		data.resize((size_t)x.bytes_per_line * h);
		for (int row = 0; row < h; row++)
			std::memcpy(&data[(size_t)row * x.bytes_per_line],
			            src.data + (size_t)(y0 + row) * src.bytes_per_line + x0 * px, (size_t)w * px);
		x.data = reinterpret_cast<char*>(data.data());
	}
};

// Whether a System V segment of this id still exists.
bool exists(int id)
{
	shmid_ds ds;
	return shmctl(id, IPC_STAT, &ds) == 0;
}

bool marked_for_removal(int id)
{
	shmid_ds ds;
	return shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST);
}

class Shm : public testing::Test {
protected:
	void SetUp() override
	{
		video = std::tmpfile();
		fresh();
	}
	// A server with MIT-SHM, no segment yet, capture on with a credit.
	static void fresh()
	{
		reset_shm();
		install_fakes();
		install_shm_fakes();
		fn_XGetPixel = get_pixel;
		fake.attributes = 1;
		randr_ready = 0;
		capture = credit = 1;
	}
	void TearDown() override
	{
		reset_shm();
		std::fclose(video);
	}
	// Everything written to the video stream since the last call.
	std::vector<uint8_t> written()
	{
		std::vector<uint8_t> all = contents(video);
		std::fclose(video);
		video = std::tmpfile();
		return all;
	}
	// One frame through XGetImage of the same screen, for comparison; the
	// segment is given back first.
	std::vector<uint8_t> reference(Screen& s)
	{
		int ready = shm_ready;
		drop_segment();
		shm_ready = 0;
		XImage* whole = fake.image;
		Cut cut(s.x, mx, my, mw, mh);
		fake.image = &cut.x;
		credit = 1;
		frame();
		fake.image = whole;
		shm_ready = ready;
		return written();
	}
	void screen(Screen& s)
	{
		fake.image = &s.x;
		fake.root_w = s.x.width;
		fake.root_h = s.x.height;
	}
	void monitor(int x, int y, int w, int h)
	{
		randr_ready = 1;
		fake.monitors = {{4, 1, 1, 1, x, y, w, h, 0, 0, nullptr}};
		selected_monitor = 4;
	}
};

TEST_F(Shm, FramesMatchXGetImage)
{
	struct Case {
		const char* what;
		int w, h, bpp;
		unsigned long r, g, b;
		bool monitor;
		int mx, my, mw, mh;
	};
	const Case cases[] = {
		{"24-bit scaled down", 2560, 1440, 32, 0xff0000, 0xff00, 0xff, false, 0, 0, 2560, 1440},
		{"16-bit", 1024, 768, 16, 0xf800, 0x7e0, 0x1f, false, 0, 0, 1024, 768},
		{"monitor at an offset", 1920, 1080, 32, 0xff0000, 0xff00, 0xff, true, 100, 50, 800, 600},
	};
	unsigned seed = 1;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		Screen s(c.w, c.h, c.bpp, c.r, c.g, c.b, seed++);
		screen(s);
		if (c.monitor)
			monitor(c.mx, c.my, c.mw, c.mh);
		// The first frame is read in bands through a small segment...
		frame();
		EXPECT_EQ(credit, 0);
		std::vector<uint8_t> banded = written();
		ASSERT_EQ(fake.shm_images.size(), 1u);
		EXPECT_LT((long)fake.shm_images[0]->height * fake.shm_images[0]->bytes_per_line,
		          (long)c.mh * c.mw * c.bpp / 8)
		    << "smaller than the monitor";
		ASSERT_FALSE(fake.shm_grabs.empty());
		long below = c.my;
		for (const std::vector<long>& g : fake.shm_grabs) {
			EXPECT_EQ(g[0], c.mx);
			EXPECT_EQ(g[2], c.mw);
			EXPECT_GE(g[1], below) << "bands top to bottom";
			below = g[1] + g[3];
		}
		EXPECT_LE(below, c.my + c.mh);
		ASSERT_EQ(fake.attached.size(), 1u);
		EXPECT_FALSE(exists(fake.attached[0])) << "the small segment is gone after the frame";
		// ... the next makes the whole one and reads the monitor in one.
		credit = 1;
		fake.shm_grabs.clear();
		frame();
		EXPECT_EQ(credit, 0);
		std::vector<uint8_t> shared = written();
		ASSERT_EQ(fake.shm_grabs.size(), 1u);
		EXPECT_EQ(fake.shm_grabs[0], (std::vector<long>{c.mx, c.my, c.mw, c.mh}));
		EXPECT_TRUE(fake.grabs.empty()) << "XGetImage was not needed";
		ASSERT_EQ(fake.attached.size(), 2u);
		EXPECT_TRUE(marked_for_removal(fake.attached[1])) << "removed once both sides hold it";
		std::vector<uint8_t> want = reference(s);
		EXPECT_TRUE(banded == want) << "the bands give other bytes than XGetImage";
		EXPECT_TRUE(shared == want) << "the shared segment gives other bytes than XGetImage";
		EXPECT_FALSE(fake.handler) << "the default error handler is back";
		fresh();
	}
}

// A segment the server does not take leaves no trace: the frame comes
// through XGetImage, later frames stay there, the segment is gone and the
// default error handler is back.
TEST_F(Shm, ProbeFailuresFallBackToXGetImage)
{
	struct Case {
		const char* what;
		int Fake::*flag;
		int detaches; // the server was told to let go of what it attached
	};
	const Case cases[] = {
		{"attach refused", &Fake::shm_refuse, 0},
		{"another segment attached", &Fake::shm_elsewhere, 1},
		{"no image", &Fake::shm_no_image, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		fresh();
		Screen s(640, 480, 32, 0xff0000, 0xff00, 0xff, 7);
		screen(s);
		fake.*c.flag = 1;
		frame();
		EXPECT_EQ(credit, 0);
		EXPECT_EQ(fake.grabs.size(), 1u) << "the frame came through XGetImage";
		std::vector<uint8_t> got = written();
		EXPECT_EQ(got.size(), 12u + 640 * 480 * 4);
		EXPECT_EQ(shm_ready, 0);
		EXPECT_FALSE(fake.handler);
		EXPECT_EQ(fake.default_errors, 0);
		EXPECT_EQ(fake.shm_detaches, c.detaches);
		EXPECT_EQ(fake.destroyed, c.flag == &Fake::shm_no_image ? 1 : 2) << "segment image and XGetImage image";
		EXPECT_EQ(fake.offered.size(), c.flag == &Fake::shm_no_image ? 0u : 1u);
		for (int id : fake.offered)
			EXPECT_FALSE(exists(id)) << "segment " << id << " left behind";

		credit = 1;
		frame();
		EXPECT_EQ(fake.shm_creates, 1) << "no second try";
		EXPECT_EQ(fake.grabs.size(), 2u);
		EXPECT_TRUE(written() == got);
	}
}

TEST_F(Shm, OtherErrorsReachTheDefaultHandler)
{
	Screen s(640, 480, 32, 0xff0000, 0xff00, 0xff, 8);
	screen(s);
	fake.other_error = 1;
	frame();
	EXPECT_EQ(fake.default_errors, 1) << "an error of another request is not swallowed";
	EXPECT_EQ(shm_ready, 1) << "and does not count against the segment";
	EXPECT_FALSE(fake.shm_grabs.empty());
	EXPECT_TRUE(fake.grabs.empty());
	EXPECT_FALSE(fake.handler);
}

// A segment the server stops filling: no frame, the credit kept, nothing
// written; the segment is given back and the next frame makes a new one.
TEST_F(Shm, FailedReadKeepsTheCreditAndMakesANewSegment)
{
	Screen s(800, 600, 32, 0xff0000, 0xff00, 0xff, 9);
	screen(s);
	fake.shm_get_fails = 1;
	frame();
	EXPECT_EQ(credit, 1);
	EXPECT_TRUE(written().empty());
	EXPECT_EQ(fake.default_errors, 0) << "the refused read did not reach the default handler";
	EXPECT_FALSE(fake.handler);
	EXPECT_EQ(fake.shm_detaches, 1);
	ASSERT_EQ(fake.attached.size(), 1u);
	EXPECT_FALSE(exists(fake.attached[0])) << "both sides let go, so it is gone";

	fake.shm_get_fails = 0;
	frame();
	EXPECT_EQ(credit, 0);
	EXPECT_EQ(fake.shm_creates, 2);
	EXPECT_EQ(written().size(), 12u + 800 * 600 * 4);
	EXPECT_TRUE(fake.grabs.empty());
}

// A monitor that changes size gets its first frame in bands again, the old
// segment going at once, and then a segment of its new size.
TEST_F(Shm, SegmentIsMadeAnewWhenTheMonitorChangesSize)
{
	Screen s(1920, 1080, 32, 0xff0000, 0xff00, 0xff, 10);
	screen(s);
	monitor(0, 0, 640, 480);
	frame(); // in bands
	credit = 1;
	frame(); // the segment made
	monitor(100, 100, 640, 480); // moved, same size: same segment
	credit = 1;
	frame();
	EXPECT_EQ(fake.shm_creates, 2);
	EXPECT_EQ(fake.shm_grabs.back(), (std::vector<long>{100, 100, 640, 480}));
	monitor(0, 0, 1024, 768);
	credit = 1;
	frame();
	EXPECT_EQ(fake.shm_creates, 3);
	EXPECT_EQ(fake.shm_detaches, 3) << "the first small segment, the old one, this frame's small one";
	ASSERT_EQ(fake.attached.size(), 3u);
	EXPECT_FALSE(exists(fake.attached[1]));
	credit = 1;
	frame();
	EXPECT_EQ(fake.shm_creates, 4);
	ASSERT_EQ(fake.attached.size(), 4u);
	EXPECT_FALSE(exists(fake.attached[2]));
	EXPECT_TRUE(exists(fake.attached[3]));
	EXPECT_EQ(fake.shm_grabs.back(), (std::vector<long>{0, 0, 1024, 768}));
	std::vector<uint8_t> frames = written();
	const size_t small = 12u + 640 * 480 * 4, large = 12u + 1024 * 768 * 4;
	ASSERT_EQ(frames.size(), 3 * small + 2 * large);
	std::vector<uint8_t> banded(frames.end() - 2 * large, frames.end() - large);
	std::vector<uint8_t> last(frames.end() - large, frames.end());
	std::vector<uint8_t> want = reference(s);
	EXPECT_TRUE(banded == want);
	EXPECT_TRUE(last == want);
}

// XGetImage refused because the screen shrank under the rectangle after its
// size was read: a failed capture, retried with the credit kept.  Any other
// error of the request, or one of another request, keeps the default
// handling.
TEST_F(Shm, CaptureRefusedForANewScreenSizeIsAFailedCapture)
{
	struct Case {
		const char* what;
		unsigned char error;
		int defaults; // errors that reach the default handler
	};
	const Case cases[] = {{"BadMatch", BadMatch, 0}, {"BadAlloc", BadAlloc, 1}, {"BadValue", BadValue, 1}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		fresh();
		shm_ready = 0;
		Screen s(640, 480, 32, 0xff0000, 0xff00, 0xff, 11);
		screen(s);
		fake.image_error = c.error;
		frame();
		EXPECT_EQ(credit, 1);
		EXPECT_TRUE(written().empty());
		EXPECT_EQ(fake.default_errors, c.defaults);
		EXPECT_FALSE(fake.handler) << "the default handler is back";
		fake.image_error = 0;
		last_frame = 0;
		frame();
		EXPECT_EQ(credit, 0) << "the next pass takes the frame";
		EXPECT_EQ(written().size(), 12u + 640 * 480 * 4);
	}
}

} // namespace
