// console's start-up logic against fake X entry points: the monitor table,
// the monitor selection and the ready event.
// gtest comes first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include "console.hpp"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "elf.hpp"
#include "unit/fake_x.hpp"

namespace {

// console declares the RandR monitor record itself; it must match the
// library's field for field or every monitor would be read wrongly.
#define SAME_FIELD(f) \
	static_assert(offsetof(RIVOMonitorInfo, f) == offsetof(XRRMonitorInfo, f) && \
	              sizeof(RIVOMonitorInfo::f) == sizeof(XRRMonitorInfo::f))
SAME_FIELD(name);
SAME_FIELD(primary);
SAME_FIELD(automatic);
SAME_FIELD(noutput);
SAME_FIELD(x);
SAME_FIELD(y);
SAME_FIELD(width);
SAME_FIELD(height);
SAME_FIELD(mwidth);
SAME_FIELD(mheight);
SAME_FIELD(outputs);
static_assert(sizeof(RIVOMonitorInfo) == sizeof(XRRMonitorInfo));

RIVOMonitorInfo mon(Atom name, int primary, int x, int y, int w, int h)
{
	return {name, primary, 1, 1, x, y, w, h, w / 4, h / 4, nullptr};
}

std::string ready()
{
	testing::internal::CaptureStdout();
	ready_event();
	return testing::internal::GetCapturedStdout();
}

class Monitors : public testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		unsetenv("RIVO_MONITOR_ID");
	}
	void TearDown() override { unsetenv("RIVO_MONITOR_ID"); }
	// Builds the table, selects and copies the geometry as start-up does.
	int start()
	{
		enumerate_monitors();
		return select_monitor() && region();
	}
};

struct Fit {
	const char* what;
	RIVOMonitorInfo m;
	bool accepted;
};

// The screen is 1920x1080.
const Fit fits[] = {
	{"plain", mon(10, 0, 0, 0, 800, 600), true},
	{"1 pixel wide", mon(10, 0, 0, 0, 1, 600), false},
	{"2 pixels wide", mon(10, 0, 0, 0, 2, 600), true},
	{"1 pixel high", mon(10, 0, 0, 0, 800, 1), false},
	{"2 pixels high", mon(10, 0, 0, 0, 800, 2), true},
	{"negative x", mon(10, 0, -1, 0, 800, 600), false},
	{"negative y", mon(10, 0, 0, -1, 800, 600), false},
	{"ends at the right edge", mon(10, 0, 1120, 0, 800, 600), true},
	{"past the right edge", mon(10, 0, 1121, 0, 800, 600), false},
	{"ends at the bottom edge", mon(10, 0, 0, 480, 800, 600), true},
	{"past the bottom edge", mon(10, 0, 0, 481, 800, 600), false},
	{"whole screen", mon(10, 0, 0, 0, 1920, 1080), true},
	{"x + width wraps around", mon(10, 0, INT_MAX - 1, 0, INT_MAX, 600), false},
	{"y + height wraps around", mon(10, 0, 0, INT_MAX, 800, INT_MAX), false},
};

TEST_F(Monitors, FilterKeepsOnlyMonitorsInsideTheScreen)
{
	for (const Fit& f : fits) {
		SCOPED_TRACE(f.what);
		install_fakes();
		fake.monitors = {f.m};
		enumerate_monitors();
		ASSERT_EQ(monitor_count, 1);
		EXPECT_EQ(fake.frees, 1);
		if (f.accepted) {
			const Monitor& m = monitors[0];
			EXPECT_EQ(m.id, 10u);
			EXPECT_EQ(m.x, f.m.x);
			EXPECT_EQ(m.y, f.m.y);
			EXPECT_EQ(m.w, f.m.width);
			EXPECT_EQ(m.h, f.m.height);
		} else {
			EXPECT_EQ(monitors[0].id, 0u) << "whole-screen fallback expected";
		}
	}
}

TEST_F(Monitors, FallbackCoversTheWholeScreen)
{
	struct Case {
		const char* what;
		int ready;
		bool no_list;
		std::vector<RIVOMonitorInfo> list;
		int frees;
	};
	const Case cases[] = {
		{"RandR not usable", 0, false, {mon(10, 1, 0, 0, 100, 100)}, 0},
		{"no list", 1, true, {}, 0},
		{"empty list", 1, false, {}, 1},
		{"nothing fits", 1, false, {mon(10, 1, 0, 0, 1, 1), mon(11, 0, -5, 0, 100, 100)}, 1},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		install_fakes();
		randr_ready = c.ready;
		fake.no_list = c.no_list;
		fake.monitors = c.list;
		ASSERT_TRUE(start());
		EXPECT_EQ(fake.frees, c.frees);
		ASSERT_EQ(monitor_count, 1);
		EXPECT_EQ(selected_monitor, 0u);
		EXPECT_EQ(ready(), "{\"event\":\"ready\",\"width\":1920,\"height\":1080,\"monitors\":[{\"id\":"
		                   "\"xorg-0\",\"number\":1,\"primary\":true,\"x\":0,\"y\":0,\"width\":1920,"
		                   "\"height\":1080}]}\n");
	}
}

TEST_F(Monitors, SixteenAtMost)
{
	for (int i = 0; i < 17; i++)
		fake.monitors.push_back(mon(100 + i, 0, i * 100, 0, 100, 100));
	ASSERT_TRUE(start());
	ASSERT_EQ(monitor_count, 16);
	EXPECT_EQ(monitors[15].id, 115u);
	std::string line = ready();
	EXPECT_NE(line.find("{\"id\":\"xorg-115\",\"number\":16,"), std::string::npos);
	EXPECT_EQ(line.find("xorg-116"), std::string::npos);
}

TEST_F(Monitors, RejectedRecordsDoNotTakeASlot)
{
	fake.monitors = {mon(1, 0, 0, 0, 1, 1), mon(2, 0, 0, 0, 640, 480), mon(3, 0, 5000, 0, 10, 10),
	                 mon(4, 0, 640, 0, 640, 480)};
	enumerate_monitors();
	ASSERT_EQ(monitor_count, 2);
	EXPECT_EQ(monitors[0].id, 2u);
	EXPECT_EQ(monitors[1].id, 4u);
}

struct Pick {
	const char* what;
	std::vector<int> primary; // flags of monitors 11, 12, 13
	const char* env;          // RIVO_MONITOR_ID, null: unset
	int ok;
	uint64_t selected;
};

const Pick picks[] = {
	{"no primary: the first", {0, 0, 0}, nullptr, 1, 11},
	{"one primary", {0, 1, 0}, nullptr, 1, 12},
	{"two primaries: the later", {1, 0, 1}, nullptr, 1, 13},
	{"primary flag is any non-zero", {0, 0, 7}, nullptr, 1, 13},
	{"named non-primary", {1, 0, 0}, "xorg-12", 1, 12},
	{"empty name ignored", {0, 1, 0}, "", 1, 12},
	{"unknown name", {0, 1, 0}, "xorg-99", 0, 0},
	{"leading zero", {0, 1, 0}, "xorg-012", 0, 0},
	{"other case", {0, 1, 0}, "XORG-12", 0, 0},
	{"surrounding spaces", {0, 1, 0}, " xorg-12 ", 0, 0},
	{"whole-screen key with RandR monitors", {0, 1, 0}, "xorg-0", 0, 0},
};

TEST_F(Monitors, Selection)
{
	for (const Pick& p : picks) {
		SCOPED_TRACE(p.what);
		install_fakes();
		for (int i = 0; i < 3; i++)
			fake.monitors.push_back(mon(11 + i, p.primary[i], i * 600, 0, 600, 400 + i));
		if (p.env)
			setenv("RIVO_MONITOR_ID", p.env, 1);
		else
			unsetenv("RIVO_MONITOR_ID");
		enumerate_monitors();
		EXPECT_EQ(select_monitor(), p.ok);
		if (!p.ok)
			continue;
		EXPECT_EQ(selected_monitor, p.selected);
		ASSERT_TRUE(region());
		EXPECT_EQ(mh, 400 + (int)(p.selected - 11)) << "geometry of the selected monitor";
	}
}

TEST_F(Monitors, ReadyEventListsEveryMonitorAndTheSelectedSize)
{
	fake.monitors = {mon(300, 0, 0, 0, 1280, 1024), mon(301, 1, 1280, 0, 640, 480),
	                 mon(302, 0, 0, 1024, 1920, 56)};
	sh = 1080;
	ASSERT_TRUE(start());
	EXPECT_EQ(ready(),
	          "{\"event\":\"ready\",\"width\":640,\"height\":480,\"monitors\":["
	          "{\"id\":\"xorg-300\",\"number\":1,\"primary\":false,\"x\":0,\"y\":0,\"width\":1280,\"height\":1024},"
	          "{\"id\":\"xorg-301\",\"number\":2,\"primary\":true,\"x\":1280,\"y\":0,\"width\":640,\"height\":480},"
	          "{\"id\":\"xorg-302\",\"number\":3,\"primary\":false,\"x\":0,\"y\":1024,\"width\":1920,\"height\":56}"
	          "]}\n");
}

TEST_F(Monitors, LargeAtomsPrintUnsigned)
{
	fake.monitors = {mon(0xfffffffffffffffful, 1, 0, 0, 100, 100)};
	ASSERT_TRUE(start());
	EXPECT_NE(ready().find("\"xorg-18446744073709551615\""), std::string::npos);
}

TEST_F(Monitors, RegionKeepsGeometryWhenTheMonitorIsGone)
{
	fake.monitors = {mon(5, 1, 10, 20, 300, 200)};
	ASSERT_TRUE(start());
	fake.monitors = {mon(6, 1, 0, 0, 100, 100)};
	enumerate_monitors();
	EXPECT_EQ(region(), 0);
	EXPECT_EQ(mx, 10);
	EXPECT_EQ(my, 20);
	EXPECT_EQ(mw, 300);
	EXPECT_EQ(mh, 200);
	EXPECT_EQ(selected_monitor, 5u);
}

// console reaches X only through dlopen: the program itself needs no X
// library and imports no X function, so it starts (and reports status 3)
// on a machine without them.
TEST(ConsoleLinkage, NoXLibraryIsLinked)
{
	Elf e;
	ASSERT_TRUE(readelf(CONSOLE_PATH, e)) << CONSOLE_PATH;
	for (const std::string& n : e.needed)
		EXPECT_NE(n.rfind("libX", 0), 0u) << n;
	for (const std::string& sym : e.imported)
		EXPECT_NE(sym.rfind("X", 0), 0u) << sym;
	EXPECT_NE(std::find(e.imported.begin(), e.imported.end(), "dlopen"), e.imported.end());
}

} // namespace
