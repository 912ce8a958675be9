// The sessions of docs/protocol.md replayed against the real console, each
// on a private Xvfb of the size it names: every line the document says
// console writes must be the line it writes, every frame header the header
// it sends, every exit status its status.  A monitor's id holds the
// server's atom for the monitor's name, which each server numbers in its own
// way (more extensions intern more atoms first): the replay checks that the
// id is that atom on the server it runs against, and compares the rest of
// the line byte for byte.
//
// A session is a fenced block whose info string is "session":
//   screen WxH                 the Xvfb screen (first line)
//   > LINE                     written to console's standard input
//   < LINE                     the next line of console's standard output
//   video LENGTH WIDTH HEIGHT  the next frame header on the video pipe
//   no video in N ms           no byte on the video pipe for that long
//   wait N ms                  a pause
//   close input                console's standard input is closed
//   exit N                     console's exit status
//   # ...                      a comment
#include <gtest/gtest.h>

#include "x11/harness.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Step {
	int line; // in the document, for messages
	std::string text;
};

struct Session {
	int line; // of the opening fence
	std::vector<Step> steps;
};

std::vector<Session> sessions()
{
	std::vector<Session> all;
	std::ifstream doc(DOC_PATH);
	std::string text;
	Session* open = nullptr;
	for (int n = 1; std::getline(doc, text); n++) {
		if (!open && text == "```session") {
			all.push_back({n, {}});
			open = &all.back();
		} else if (open && text == "```") {
			open = nullptr;
		} else if (open && !text.empty() && text[0] != '#') {
			open->steps.push_back({n, text});
		}
	}
	return all;
}

const std::vector<Session>& document()
{
	static const std::vector<Session> all = sessions();
	return all;
}

int starts(const std::string& s, const char* head)
{
	return s.rfind(head, 0) == 0;
}

// The ids of a ready line's monitors, and where each lies.
struct Listed {
	std::string id;
	std::string where; // "x,y,width,height"
	size_t at;         // the id's offset in the line
};

std::vector<Listed> listed(const std::string& line)
{
	static const std::regex monitor(
	    R"re(\{"id":"(xorg-[0-9]+)","number":[0-9]+,"primary":(?:true|false),"x":(-?[0-9]+),"y":(-?[0-9]+),)re"
	    R"re("width":([0-9]+),"height":([0-9]+)\})re");
	std::vector<Listed> all;
	for (std::sregex_iterator m(line.begin(), line.end(), monitor), end; m != end; ++m)
		all.push_back({(*m)[1], (*m).str(2) + "," + (*m).str(3) + "," + (*m).str(4) + "," + (*m).str(5),
		               (size_t)(*m).position(1)});
	return all;
}

// "xorg-" and the name atom of the server's RandR monitor that lies at
// `where`; "" when it has none there.
std::string server_id(Display* d, const std::string& where)
{
	int n = 0;
	XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
	std::string id;
	for (int i = 0; i < n && id.empty(); i++) {
		std::string at = std::to_string(m[i].x) + "," + std::to_string(m[i].y) + "," + std::to_string(m[i].width) +
		                 "," + std::to_string(m[i].height);
		if (at == where)
			id = "xorg-" + std::to_string(m[i].name);
	}
	if (m)
		XRRFreeMonitors(m);
	return id;
}

// The line console wrote with each monitor's id replaced by the document's,
// once it is found to be the server's atom for that monitor's name.  The
// document's xorg-0 (the whole screen without RandR) is no atom and stays
// compared as it is.
std::string with_documents_ids(Display* d, const std::string& got, const std::string& want, int at)
{
	std::vector<Listed> g = listed(got), w = listed(want);
	if (g.size() != w.size())
		return got;
	std::string line = got;
	for (size_t i = g.size(); i-- > 0;) {
		if (w[i].id == "xorg-0" || g[i].where != w[i].where)
			continue;
		EXPECT_EQ(g[i].id, server_id(d, g[i].where))
		    << "line " << at << ": monitor " << i + 1 << "'s id is not the atom of its name";
		line.replace(g[i].at, g[i].id.size(), w[i].id);
	}
	return line;
}

// Reads one frame whose header must be want; its pixels are read whole and
// every alpha byte must be 255.
void frame(Console& c, const uint32_t want[3], int at)
{
	uint32_t header[3];
	ASSERT_TRUE(c.video(header, sizeof header, 10000)) << "line " << at << ": no frame header";
	EXPECT_EQ(header[0], want[0]) << "line " << at << ": length";
	EXPECT_EQ(header[1], want[1]) << "line " << at << ": width";
	EXPECT_EQ(header[2], want[2]) << "line " << at << ": height";
	std::vector<uint8_t> pixels(header[0]);
	ASSERT_TRUE(c.video(pixels.data(), pixels.size(), 10000)) << "line " << at << ": the pixels stopped";
	size_t opaque = 0;
	for (size_t i = 3; i < pixels.size(); i += 4)
		opaque += pixels[i] == 255;
	EXPECT_EQ(opaque, pixels.size() / 4) << "line " << at << ": alpha other than 255";
}

void replay(const Session& s)
{
	ASSERT_FALSE(s.steps.empty());
	const Step& first = s.steps[0];
	ASSERT_TRUE(starts(first.text, "screen ")) << "line " << first.line << ": a session starts with its screen";
	Xvfb x(first.text.substr(7) + "x24");
	std::unique_ptr<Display, int (*)(Display*)> d(x.open(), XCloseDisplay);
	Launch r;
	r.display = x.name();
	Console c(r);
	for (size_t i = 1; i < s.steps.size(); i++) {
		const Step& st = s.steps[i];
		const std::string& t = st.text;
		uint32_t want[3];
		int n;
		if (starts(t, "> ")) {
			c.send(t.substr(2) + "\n");
		} else if (starts(t, "< ")) {
			std::string said = t.substr(2);
			ASSERT_EQ(with_documents_ids(d.get(), c.line(5000), said, st.line), said) << "line " << st.line;
		} else if (std::sscanf(t.c_str(), "video %u %u %u", &want[0], &want[1], &want[2]) == 3) {
			ASSERT_NO_FATAL_FAILURE(frame(c, want, st.line));
		} else if (std::sscanf(t.c_str(), "no video in %d ms", &n) == 1) {
			char byte;
			EXPECT_FALSE(c.video(&byte, 1, n)) << "line " << st.line << ": a frame came";
		} else if (std::sscanf(t.c_str(), "wait %d ms", &n) == 1) {
			std::this_thread::sleep_for(std::chrono::milliseconds(n));
		} else if (t == "close input") {
			c.close_input();
		} else if (std::sscanf(t.c_str(), "exit %d", &n) == 1) {
			EXPECT_EQ(c.wait(5000), n) << "line " << st.line;
		} else {
			FAIL() << "line " << st.line << ": not a session line: " << t;
		}
	}
}

class ProtocolDoc : public testing::TestWithParam<size_t> {};

TEST(ProtocolDocument, HoldsSessions)
{
	EXPECT_FALSE(document().empty()) << "no session block in " << DOC_PATH;
}

TEST_P(ProtocolDoc, SessionReplays)
{
	replay(document()[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ProtocolDoc, testing::Range<size_t>(0, document().size()),
                         [](const testing::TestParamInfo<size_t>& p) {
	                         return "line" + std::to_string(document()[p.param].line);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ProtocolDoc);

} // namespace
