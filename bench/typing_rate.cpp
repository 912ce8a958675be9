// Characters per second into a real program: a Latin line typed by console
// into a window that reads its key events as they come (XLookupString), on
// us, on us,ru with ru active and on gr, by this build's console ("after")
// and by the console named in RIVO_BASE_CONSOLE ("before": another build,
// such as main's).  Each iteration is one "text" request of the line; its
// time runs from sending the request until the window holds as many
// characters as the line has.  The counter "wrong" is the characters per
// request that arrived as other characters.  Each case has a server and a
// console of its own; as root, console runs as the user nobody.
#include "ratios.hpp"
#include "x11/harness.hpp"
#include "x11/server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string line = "The quick brown fox jumps over the lazy dog, 1234567890 times (really!) ~/notes.txt; ok?";

struct Case {
	const char* name;
	std::vector<std::string> layout;
	int group;
};

const Case cases[] = {
	{"us", {"-layout", "us"}, 0},
	{"us,ru-ru-active", {"-layout", "us,ru"}, 1},
	{"gr", {"-layout", "gr"}, 0},
};

bool ask(Console& c, const std::string& json, int n)
{
	std::string id = "b";
	id += std::to_string(n);
	std::string request = json;
	request.pop_back();
	request.append(",\"requestId\":\"").append(id).append("\"}\n");
	c.send(request);
	std::string want = "{\"requestId\":\"";
	want.append(id).append("\",\"ok\":true}");
	return c.line() == want;
}

std::string json_text(const std::string& s)
{
	return R"({"action":"text","text":")" + json_string(s) + "\"}";
}

void typed(benchmark::State& st, const Case* c, const char* program)
{
	Xvfb x("1280x720x24");
	std::vector<std::string> args = {"-rules", "evdev", "-model", "pc105", "-option", ""};
	args.insert(args.end(), c->layout.begin(), c->layout.end());
	set_keyboard(x.name(), args);
	Display* d = x.open();
	XkbLockGroup(d, XkbUseCoreKbd, (unsigned)c->group);
	XSync(d, False);
	Launch r;
	r.display = x.name();
	if (program)
		r.program = program;
	Console con(r);
	if (con.line().empty()) {
		st.SkipWithError("console did not start");
		XCloseDisplay(d);
		return;
	}
	Typist window(x.name());
	int n = 0;
	ask(con, R"({"action":"enable"})", n++);
	size_t have = 0;
	long wrong = 0;
	for (auto _ : st) {
		auto start = std::chrono::steady_clock::now();
		if (!ask(con, json_text(line), n++))
			st.SkipWithError("text refused");
		std::string got = window.text(have + line.size(), 5000);
		auto spent = std::chrono::steady_clock::now() - start;
		st.SetIterationTime(std::chrono::duration<double>(spent).count());
		for (size_t i = 0; i < line.size(); i++)
			wrong += have + i >= got.size() || got[have + i] != line[i];
		have = got.size();
		ask(con, R"({"action":"alive"})", n++);
	}
	st.SetItemsProcessed((int64_t)st.iterations() * (int64_t)line.size());
	st.counters["wrong"] = benchmark::Counter((double)wrong / (double)st.iterations());
	XCloseDisplay(d);
}

} // namespace

int main(int argc, char** argv)
{
	const char* base = std::getenv("RIVO_BASE_CONSOLE");
	for (const Case& c : cases)
		for (int before = 0; before < (base ? 2 : 1); before++) {
			const char* program = before ? base : nullptr;
			std::string name = std::string(before ? "before/" : "after/") + c.name;
			benchmark::RegisterBenchmark(name.c_str(), typed, &c, program)
				->UseManualTime()
				->Unit(benchmark::kMillisecond)
				->Iterations(200)
				->Repetitions(3)
				->ReportAggregatesOnly(true);
		}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Ratios reporter({"after", "before"}, {"us", "us,ru-ru-active", "gr"});
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
