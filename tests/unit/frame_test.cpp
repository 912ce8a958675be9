// Frame capture against fake X entry points: output sizes, the channel
// formula, the conversion against a literal per-pixel model and what frame()
// writes or leaves behind.
#include <gtest/gtest.h>

#include "convert.hpp"
#include "pixel_model.hpp"

#include "unit/fake_x.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

// ---- a literal model ----------------------------------------------------------


struct Image {
	std::vector<uint8_t> data;
	XImage x{};

	Image(int w, int h, int bpp, unsigned long r, unsigned long g, unsigned long b, int pad = 0)
	{
		x.width = w;
		x.height = h;
		x.bits_per_pixel = bpp;
		x.byte_order = LSBFirst;
		x.bytes_per_line = w * bpp / 8 + pad;
		x.red_mask = r;
		x.green_mask = g;
		x.blue_mask = b;
		data.resize((size_t)x.bytes_per_line * h);
		x.data = reinterpret_cast<char*>(data.data());
	}
	void randomise(std::mt19937& rng)
	{
		for (uint8_t& v : data)
			v = (uint8_t)rng();
	}
	uint64_t pixel(uint32_t ix, uint32_t iy) const
	{
		const uint8_t* p = data.data() + (size_t)iy * x.bytes_per_line + (size_t)ix * x.bits_per_pixel / 8;
		uint64_t v = 0;
		for (int i = x.bits_per_pixel / 8 - 1; i >= 0; i--)
			v = v << 8 | p[i];
		return v;
	}
	// What a frame of ow x oh must hold, pixel by pixel with divisions.
	std::vector<uint8_t> model(uint32_t ow, uint32_t oh) const
	{
		std::vector<uint8_t> out;
		for (uint32_t y = 0; y < oh; y++)
			for (uint32_t xx = 0; xx < ow; xx++) {
				uint64_t p = pixel((uint32_t)((uint64_t)xx * x.width / ow), (uint32_t)((uint64_t)y * x.height / oh));
				out.push_back((uint8_t)literal_component(p, x.red_mask));
				out.push_back((uint8_t)literal_component(p, x.green_mask));
				out.push_back((uint8_t)literal_component(p, x.blue_mask));
				out.push_back(255);
			}
		return out;
	}
};

std::vector<uint8_t> converted(Image& im, uint32_t ow, uint32_t oh)
{
	std::vector<uint8_t> out((size_t)ow * oh * 4 + 4, 0xee);
	convert(&im.x, ow, oh, out.data());
	EXPECT_EQ(out[(size_t)ow * oh * 4], 0xee) << "wrote past the picture";
	out.resize((size_t)ow * oh * 4);
	return out;
}

// A contiguous mask of 1 to 16 bits at a random place in 32 bits, or none.
unsigned long random_mask(std::mt19937& rng)
{
	int bits = 1 + (int)(rng() % 16);
	if (rng() % 10 == 0)
		return 0;
	int at = (int)(rng() % (33 - bits));
	return ((1ul << bits) - 1) << at;
}

// ---- sizes and the formula -------------------------------------------------------

TEST(Fit, WorkedSizes)
{
	struct Case {
		int w, h;
		uint32_t ow, oh;
	};
	const Case cases[] = {
		{1920, 1080, 1920, 1080}, {1920, 1200, 1920, 1200}, {1366, 768, 1366, 768},
		{2560, 1440, 1920, 1080}, {3840, 2160, 1920, 1080}, {2880, 1800, 1920, 1200},
		{2048, 1536, 1600, 1200}, {3000, 2000, 1800, 1200}, {3440, 1440, 1920, 803},
		{4096, 2160, 1920, 1012}, {5120, 1440, 1920, 540},  {1080, 1920, 1080, 1920},
		{16384, 16384, 1200, 1200}, {16384, 2, 1920, 0},    {2, 2, 2, 2},
	};
	for (const Case& c : cases) {
		uint32_t ow, oh;
		fit(c.w, c.h, &ow, &oh);
		EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h;
		EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h;
		EXPECT_LE((uint64_t)ow * oh, 2304000u);
	}
}

TEST(Component, ScalesEveryMaskWidthTo255)
{
	struct Case {
		uint64_t pixel, mask;
		unsigned want;
	};
	const Case cases[] = {
		{0xab, 0xff, 0xab},         {0x12345678, 0xff0000, 0x34}, {16u << 11, 0xf800, 131},
		{31u << 11, 0xf800, 255},   {32u << 5, 0x7e0, 129},       {63u << 5, 0x7e0, 255},
		{0xffffffff, 0, 0},         {0, 0x1f, 0},                 {1, 1, 255},
		{0x3ffu << 20, 0x3ff00000, 255}, {0x200u << 20, 0x3ff00000, 127},
	};
	for (const Case& c : cases)
		EXPECT_EQ(component(c.pixel, c.mask), c.want) << std::hex << c.pixel << " " << c.mask;
}

// ---- the conversion ----------------------------------------------------------------

class Conversion : public testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		fn_XGetPixel = get_pixel;
	}
	std::mt19937 rng{20261213};
};

TEST_F(Conversion, ByteChannelsMatchTheModel)
{
	struct Case {
		int w, h, pad;
		unsigned long r, g, b;
	};
	const Case cases[] = {
		{2560, 1440, 0, 0xff0000, 0xff00, 0xff},
		{1366, 768, 8, 0xff0000, 0xff00, 0xff},
		{640, 480, 0, 0xff, 0xff00, 0xff0000},
		{333, 777, 4, 0xff000000, 0xff0000, 0xff00},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
		Image im(c.w, c.h, 32, c.r, c.g, c.b, c.pad);
		im.randomise(rng);
		uint32_t ow, oh;
		fit(c.w, c.h, &ow, &oh);
		EXPECT_EQ(converted(im, ow, oh), im.model(ow, oh));
	}
}

// Widths in the ratios that have rows of their own (1:1, 4:3, 3:2, 5:3, 2:1,
// 5:4, 16:15), with rows that end part-way through a step, rows too short
// for a single step, pictures whose rows do not start on 16 bytes (odd
// output widths) and widths just off a ratio.  The source rows end exactly
// at the end of the image, so a load past a row's last pixel would read
// outside it (the sanitizer build catches that).
TEST_F(Conversion, WidthsInRatioMatchTheModel)
{
	struct Case {
		int w;
		uint32_t ow;
	};
	const Case cases[] = {
		{2560, 1920}, {1366, 1366}, {1367, 1367}, {3, 3},    {5, 5},    {3840, 1920}, {2880, 1920},
		{3000, 1800}, {2400, 1920}, {2048, 1920}, {2556, 1917}, {12, 9}, {16, 12}, {20, 15}, {28, 21},
		{9, 6},       {15, 10},     {25, 15},     {45, 27},   {10, 5},   {14, 7},      {10, 8},
		{30, 24},     {64, 60},     {80, 75},     {2561, 1920}, {2559, 1920}, {3841, 1920},
	};
	const unsigned long masks[][3] = {
		{0xff0000, 0xff00, 0xff}, {0xff, 0xff00, 0xff0000}, {0xff000000, 0xff0000, 0xff00}};
	for (const Case& c : cases)
		for (const auto& m : masks) {
			SCOPED_TRACE(testing::Message() << c.w << " to " << c.ow << ", red " << std::hex << m[0]);
			Image im(c.w, 5, 32, m[0], m[1], m[2]);
			im.randomise(rng);
			ASSERT_EQ(converted(im, c.ow, 4), im.model(c.ow, 4));
		}
}

TEST_F(Conversion, LastColumnSamplesFloorOfTheScaledIndex)
{
	// 2560 scaled to 1920: the last output column shows source column 2558.
	Image im(2560, 2, 32, 0xff0000, 0xff00, 0xff);
	for (uint32_t x = 0; x < 2560; x++)
		std::memcpy(&im.data[x * 4], &x, 4);
	std::vector<uint8_t> out = converted(im, 1920, 2);
	EXPECT_EQ(out[1919 * 4 + 1] << 8 | out[1919 * 4 + 2], 2558);
	EXPECT_EQ(out[1 * 4 + 1] << 8 | out[1 * 4 + 2], 1);
	EXPECT_EQ(out[3 * 4 + 1] << 8 | out[3 * 4 + 2], 4);
}

TEST_F(Conversion, RandomMasksMatchTheModel)
{
	for (int i = 0; i < 200; i++) {
		unsigned long r = random_mask(rng), g = random_mask(rng), b = random_mask(rng);
		SCOPED_TRACE(testing::Message() << std::hex << r << " " << g << " " << b);
		int w = 2 + (int)(rng() % 300), h = 2 + (int)(rng() % 200);
		Image im(w, h, 32, r, g, b, (int)(rng() % 3) * 4);
		im.randomise(rng);
		uint32_t ow = 1 + (uint32_t)rng() % (uint32_t)w, oh = 1 + (uint32_t)rng() % (uint32_t)h;
		ASSERT_EQ(converted(im, ow, oh), im.model(ow, oh));
	}
}

TEST_F(Conversion, OtherLayoutsGoThroughXGetPixel)
{
	struct Case {
		int bpp, order;
		unsigned long r, g, b;
	};
	const Case cases[] = {
		{16, LSBFirst, 0xf800, 0x7e0, 0x1f},
		{16, LSBFirst, 0x7c00, 0x3e0, 0x1f},
		{24, LSBFirst, 0xff0000, 0xff00, 0xff},
		{32, MSBFirst, 0xff0000, 0xff00, 0xff}, // byte order other than LSBFirst
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.bpp << " bpp, order " << c.order);
		Image im(301, 203, c.bpp, c.r, c.g, c.b, 2);
		im.randomise(rng);
		im.x.byte_order = c.order; // the fake XGetPixel reads LSBFirst regardless
		int calls = 0;
		static int* counter;
		counter = &calls;
		fn_XGetPixel = [](XImage* x, int px, int py) {
			++*counter;
			return get_pixel(x, px, py);
		};
		EXPECT_EQ(converted(im, 150, 101), im.model(150, 101));
		EXPECT_EQ(calls, 150 * 101);
	}
}

TEST_F(Conversion, FullChannelsOf16BitsComeOut255)
{
	Image im(4, 2, 16, 0xf800, 0x7e0, 0x1f);
	for (size_t i = 0; i < im.data.size(); i++)
		im.data[i] = 0xff;
	std::vector<uint8_t> out = converted(im, 4, 2);
	for (uint8_t v : out)
		EXPECT_EQ(v, 255);
}

// ---- frame() --------------------------------------------------------------------------

class Frame : public Conversion {
protected:
	void SetUp() override
	{
		Conversion::SetUp();
		video = std::tmpfile();
		fake.attributes = 1;
		randr_ready = 0;
		capture = credit = 1;
	}
	void TearDown() override { std::fclose(video); }
	std::vector<uint8_t> written() { return contents(video); }
	static std::vector<uint8_t> header(uint32_t len, uint32_t w, uint32_t h)
	{
		std::vector<uint8_t> v(12);
		uint32_t words[3] = {len, w, h};
		std::memcpy(v.data(), words, 12);
		return v;
	}
};

TEST_F(Frame, WritesHeaderAndPixelsAndTakesTheCredit)
{
	fake.root_w = 2560;
	fake.root_h = 1440;
	Image im(2560, 1440, 32, 0xff0000, 0xff00, 0xff);
	im.randomise(rng);
	fake.image = &im.x;
	frame();
	EXPECT_EQ(credit, 0);
	EXPECT_EQ(fake.grabs, (std::vector<std::vector<long>>{{0, 0, 2560, 1440}}));
	EXPECT_EQ(fake.destroyed, 1);
	EXPECT_EQ(sw, 2560);
	EXPECT_EQ(sh, 1440);
	std::vector<uint8_t> want = header(8294400, 1920, 1080);
	std::vector<uint8_t> pixels = im.model(1920, 1080);
	want.insert(want.end(), pixels.begin(), pixels.end());
	EXPECT_EQ(written(), want);
}

TEST_F(Frame, SelectedMonitorRectangleIsGrabbed)
{
	randr_ready = 1;
	fake.monitors = {{9, 1, 1, 1, 100, 50, 800, 600, 0, 0, nullptr}};
	selected_monitor = 9;
	Image im(800, 600, 32, 0xff0000, 0xff00, 0xff);
	fake.image = &im.x;
	frame();
	EXPECT_EQ(fake.grabs, (std::vector<std::vector<long>>{{100, 50, 800, 600}}));
	EXPECT_EQ(mx, 100);
	EXPECT_EQ(written().size(), 12u + 800 * 600 * 4);
}

TEST_F(Frame, ThinMonitorGivesAnEmptyFrame)
{
	fake.root_w = 16384;
	fake.root_h = 2;
	Image im(16384, 2, 32, 0xff0000, 0xff00, 0xff);
	fake.image = &im.x;
	frame();
	EXPECT_EQ(written(), header(0, 1920, 0));
	EXPECT_EQ(credit, 0);
}

TEST_F(Frame, FailuresKeepTheCreditAndWriteNothing)
{
	struct Case {
		const char* what;
		Status attributes;
		int root_w, root_h;
		bool monitor_gone, no_image;
		size_t grabs;
		int new_size; // sw, sh taken from the root window
	};
	const Case cases[] = {
		{"attributes unreadable", 0, 1920, 1080, false, false, 0, 0},
		{"root too wide", 1, 16385, 1080, false, false, 0, 0},
		{"root 1 pixel high", 1, 1920, 1, false, false, 0, 0},
		{"root 1 pixel wide", 1, 1, 1080, false, false, 0, 0},
		{"selected monitor gone", 1, 1920, 1080, true, false, 0, 1},
		{"no image", 1, 1920, 1080, false, true, 1, 1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		install_fakes();
		std::rewind(video);
		credit = 1;
		sw = 1000;
		sh = 900;
		mx = 7;
		fake.attributes = c.attributes;
		fake.root_w = c.root_w;
		fake.root_h = c.root_h;
		Image im(1920, 1080, 32, 0xff0000, 0xff00, 0xff);
		fake.image = c.no_image ? nullptr : &im.x;
		randr_ready = 1;
		fake.monitors = {{5, 1, 1, 1, 0, 0, 640, 480, 0, 0, nullptr}};
		selected_monitor = c.monitor_gone ? 6 : 5;
		frame();
		EXPECT_EQ(credit, 1);
		EXPECT_EQ(fake.grabs.size(), c.grabs);
		EXPECT_EQ(fake.destroyed, 0);
		EXPECT_EQ(sw, c.new_size ? c.root_w : 1000);
		EXPECT_EQ(sh, c.new_size ? c.root_h : 900);
		EXPECT_EQ(mx, c.grabs ? 0 : 7) << "the geometry is copied only once the monitor is found";
		EXPECT_EQ(written(), std::vector<uint8_t>{});
	}
}

// With "changed-only" a frame of the same pixels as the last one is not
// written and the credit is kept.  On XGetImage every row is read anew, so
// the pixels decide.  2560x1440 goes to 1920x1080, each output pixel
// sampling source column (and row) 4k/3 rounded down: columns 0, 1, 2, 4,
// 5, 6, 8 ... 2558; column and row 3, and column 2559, are never sampled.
TEST_F(Frame, ChangedOnlyWritesOnlyWhatDiffersFromTheLastFrame)
{
	fake.root_w = 2560;
	fake.root_h = 1440;
	Image im(2560, 1440, 32, 0xff0000, 0xff00, 0xff);
	im.randomise(rng);
	fake.image = &im.x;
	const size_t whole = 12 + 1920 * 1080 * 4;
	command(R"({"action":"capture-start","changed-only":true})");
	frame();
	ASSERT_EQ(written().size(), whole) << "the first frame goes out";
	struct Step {
		const char* what;
		int x, y; // the pixel changed; -1: none
		bool sent;
	};
	const Step steps[] = {
		{"nothing", -1, -1, false},
		{"column 3 of row 3", 3, 3, false},
		{"column 4 of row 3", 4, 3, false},
		{"column 3 of row 4", 3, 4, false},
		{"column 4 of row 4", 4, 4, true},
		{"nothing again", -1, -1, false},
		{"column 2559 of row 1438", 2559, 1438, false},
		{"column 2558 of row 1438", 2558, 1438, true},
		{"column 0 of row 0", 0, 0, true},
		{"nothing at the end", -1, -1, false},
	};
	size_t frames = 1;
	for (const Step& st : steps) {
		SCOPED_TRACE(st.what);
		if (st.x >= 0)
			im.data[((size_t)st.y * 2560 + (size_t)st.x) * 4] ^= 0x5a;
		credit = 1;
		frame();
		frames += st.sent;
		EXPECT_EQ(credit, st.sent ? 0 : 1);
		std::vector<uint8_t> all = written();
		ASSERT_EQ(all.size(), frames * whole);
		std::vector<uint8_t> want = im.model(1920, 1080);
		EXPECT_TRUE(std::equal(want.begin(), want.end(), all.end() - (long)want.size()))
			<< "the last frame written is the screen";
	}
	EXPECT_EQ(fake.grabs.size(), 1 + std::size(steps)) << "every credit reads the screen";

	// A frame of another size goes out.
	fake.root_w = 1920;
	fake.root_h = 1080;
	Image small(1920, 1080, 32, 0xff0000, 0xff00, 0xff);
	small.randomise(rng);
	fake.image = &small.x;
	credit = 1;
	frame();
	EXPECT_EQ(written().size(), frames * whole + whole);
	credit = 1;
	frame();
	EXPECT_EQ(written().size(), frames * whole + whole);

	// Absent: a frame a credit, changed or not; capture-start's frame too.
	command(R"({"action":"capture-start"})");
	for (int k = 0; k < 3; k++) {
		frame();
		credit = 1;
	}
	EXPECT_EQ(written().size(), frames * whole + 4 * whole);
	command(R"({"action":"capture-start","changed-only":true})");
	frame();
	EXPECT_EQ(written().size(), frames * whole + 5 * whole) << "capture-start's frame goes out unchanged";
	EXPECT_EQ(credit, 0);
}

// Two monitors of the same size side by side, one picture on both:
// changing monitor shows the same pixels, and goes out all the same only
// when its size differs.
TEST_F(Frame, ChangedOnlyJudgesAnotherMonitorByItsPixels)
{
	fake.root_w = 2000;
	fake.root_h = 600;
	randr_ready = 1;
	fake.monitors = {{5, 1, 1, 1, 0, 0, 1000, 600, 0, 0, nullptr}, {6, 0, 1, 1, 1000, 0, 1000, 600, 0, 0, nullptr},
	                 {7, 0, 1, 1, 1000, 0, 1000, 500, 0, 0, nullptr}};
	selected_monitor = 5;
	Image im(1000, 600, 32, 0xff0000, 0xff00, 0xff);
	im.randomise(rng);
	fake.image = &im.x;
	command(R"({"action":"capture-start","changed-only":true})");
	frame();
	size_t size = written().size();
	EXPECT_EQ(size, 12u + 1000 * 600 * 4);
	selected_monitor = 6;
	credit = 1;
	frame();
	EXPECT_EQ(written().size(), size) << "the same pixels";
	EXPECT_EQ(credit, 1);
	selected_monitor = 7; // the image handed out is larger; its top rows are the frame
	Image shorter(1000, 500, 32, 0xff0000, 0xff00, 0xff);
	std::memcpy(shorter.data.data(), im.data.data(), shorter.data.size());
	fake.image = &shorter.x;
	frame();
	EXPECT_EQ(written().size(), size + 12 + 1000 * 500 * 4) << "a monitor of another size";
	EXPECT_EQ(credit, 0);
}

} // namespace

// ---- lend() ---------------------------------------------------------------------------

// Bytes lent to a pipe arrive as they are; a descriptor that takes no pages
// (a regular file) gets them written, then and from then on.
TEST(Lend, PipesTakeThePagesAndFilesGetCopies)
{
	std::vector<uint8_t> bytes(3 * 4096 + 100);
	std::mt19937 rng(9);
	for (uint8_t& b : bytes)
		b = (uint8_t)rng();
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	EXPECT_EQ(lend(p[1], bytes.data(), bytes.size()), 1);
	std::vector<uint8_t> got(bytes.size());
	size_t at = 0;
	for (ssize_t n; at < got.size() && (n = read(p[0], got.data() + at, got.size() - at)) > 0;)
		at += (size_t)n;
	EXPECT_EQ(got, bytes);
	close(p[0]);
	close(p[1]);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		FILE* f = std::tmpfile();
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(lend(fileno(f), bytes.data(), bytes.size()), 1);
		std::rewind(f);
		std::vector<uint8_t> back(bytes.size() + 1);
		EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), bytes.size());
		back.pop_back();
		EXPECT_EQ(back, bytes);
		std::fclose(f);
	}
}
