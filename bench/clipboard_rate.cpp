// The clipboard on console's loop while frames flow (a credit granted as
// each frame is read, as a host does): the time from xclip -i taking the
// clipboard to the last event line of its text, and from the last piece of
// a clipboard-set to xclip -o having printed the whole text, for 1 KB and
// 1 MiB; and console's frames a second with no transfer and while 1 MiB
// transfers run back to back.  Both times include starting xclip, whose
// own time is shown on its own row (xclip -o of an empty selection).
// Prints a table of medians (and ranges) of `RIVO_CLIPBOARD_ROUNDS` rounds
// (default 9).
#include "x11/harness.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A text of `size` bytes of mixed scripts and line feeds.
std::string sample(size_t size)
{
	std::string s;
	while (s.size() < size)
		s += "Grüße, 中文, 😀 and plain words.\n";
	s.resize(size);
	while (((unsigned char)s.back() & 0xc0) == 0x80 || (unsigned char)s.back() >= 0xc0)
		s.pop_back();
	return s;
}

// console with frames flowing: a thread reads each frame and grants the
// next credit at once.  Requests from the measuring side and the credits
// share console's input under one lock.
class Flow {
public:
	explicit Flow(const std::string& display)
	{
		Launch r;
		r.display = display;
		con = std::make_unique<Console>(r);
		if (con->line(10000).empty())
			throw std::runtime_error("console did not start");
		send(R"({"action":"enable"})");
		send(R"({"action":"clipboard-watch","on":true})");
		reported(); // the text on the clipboard when the watch starts: none
		send(R"({"action":"capture-start"})");
		reader = std::thread([this] { frames_in(); });
	}
	~Flow()
	{
		stop = true;
		reader.join();
		con.reset();
	}
	void send(const std::string& line)
	{
		std::lock_guard<std::mutex> l(m);
		con->send(line + "\n");
	}
	// Sends a request with an identifier and waits for its answer.
	bool ask(const std::string& json)
	{
		std::string id = std::to_string(++asked);
		std::string line = json;
		line.pop_back();
		line.append(",\"requestId\":\"b").append(id).append("\"}");
		send(line);
		std::string want = "{\"requestId\":\"b";
		want.append(id).append("\",\"ok\":true}");
		return con->line(30000) == want;
	}
	// Frames read so far.
	long count() const { return frames; }
	// The next text reported, its lines joined; "" on a time-out.
	std::string reported()
	{
		std::string text, piece;
		bool more = true;
		while (more && event_piece(con->line(30000), &piece, &more))
			text += piece;
		return text;
	}
	std::unique_ptr<Console> con;

private:
	void frames_in()
	{
		std::vector<uint8_t> pixels;
		while (!stop) {
			uint8_t head[12];
			if (!con->video(head, sizeof head, 200))
				continue;
			uint32_t n;
			std::memcpy(&n, head, 4);
			pixels.resize(n);
			if (!con->video(pixels.data(), n, 5000))
				return;
			frames++;
			send(R"({"action":"capture-credit"})");
		}
	}
	std::thread reader;
	std::atomic<bool> stop{false};
	std::atomic<long> frames{0};
	std::mutex m;
	int asked = 0;
};

// clipboard-set in pieces of at most 16000 bytes, all but the last one
// sent and answered first.
std::string last_piece(Flow& f, const std::string& text)
{
	size_t i = 0;
	for (;;) {
		size_t n = std::min<size_t>(16000, text.size() - i);
		while (i + n < text.size() && ((unsigned char)text[i + n] & 0xc0) == 0x80)
			n--;
		std::string piece = R"({"action":"clipboard-set","text":")" + json_string(text.substr(i, n)) + "\"";
		i += n;
		if (i == text.size())
			return piece + "}";
		f.ask(piece + ",\"more\":true}");
	}
}

struct Figures {
	std::vector<double> v;
	void add(double x) { v.push_back(x); }
	std::string show()
	{
		if (v.empty())
			return "-";
		std::sort(v.begin(), v.end());
		char s[64];
		std::snprintf(s, sizeof s, "%.1f (%.1f-%.1f)", v[v.size() / 2], v.front(), v.back());
		return s;
	}
};

} // namespace

int main()
{
	const char* r = std::getenv("RIVO_CLIPBOARD_ROUNDS");
	int rounds = r ? std::max(1, std::atoi(r)) : 9;
	Xvfb x("1920x1080x24");
	Flow f(x.name());
	const size_t sizes[2] = {1000, 1 << 20};
	Figures copy[2], paste[2], start;
	int wrong = 0;
	for (int round = 0; round < rounds; round++) {
		f.ask(R"({"action":"alive"})");
		auto t = Clock::now();
		run_program({"xclip", "-o", "-selection", "primary", "-t", "TIMESTAMP"}, x.name());
		start.add(ms_since(t));
		for (int k = 0; k < 2; k++) {
			std::string text = sample(sizes[k]);
			f.ask(R"({"action":"alive"})");
			t = Clock::now();
			run_program({"xclip", "-i", "-selection", "clipboard"}, x.name(), text, false);
			wrong += f.reported() != text;
			copy[k].add(ms_since(t));
			f.ask(R"({"action":"alive"})");
			std::string last = last_piece(f, text);
			t = Clock::now();
			wrong += !f.ask(last);
			wrong += run_program({"xclip", "-o", "-selection", "clipboard"}, x.name()).out != text;
			paste[k].add(ms_since(t));
		}
	}
	// Frames a second, first with nothing else going on, then while 1 MiB
	// goes each way, back to back.
	double rates[2];
	const std::string text = sample(1 << 20);
	for (int busy = 0; busy < 2; busy++) {
		long n0 = f.count();
		auto t = Clock::now();
		while (ms_since(t) < 5000) {
			f.ask(R"({"action":"alive"})");
			if (!busy) {
				std::this_thread::sleep_for(std::chrono::milliseconds(400));
				continue;
			}
			run_program({"xclip", "-i", "-selection", "clipboard"}, x.name(), text, false);
			wrong += f.reported() != text;
			wrong += !f.ask(last_piece(f, text));
			wrong += run_program({"xclip", "-o", "-selection", "clipboard"}, x.name()).out != text;
		}
		rates[busy] = (double)(f.count() - n0) * 1000.0 / ms_since(t);
	}
	std::printf("| %d rounds, ms: median (range) | 1 KB | 1 MiB |\n|---|---|---|\n", rounds);
	std::printf("| xclip -i taking CLIPBOARD to console's last event line | %s | %s |\n", copy[0].show().c_str(),
	            copy[1].show().c_str());
	std::printf("| clipboard-set's last piece to xclip -o holding the text | %s | %s |\n",
	            paste[0].show().c_str(), paste[1].show().c_str());
	std::printf("| starting xclip alone (xclip -o -t TIMESTAMP) | %s | |\n", start.show().c_str());
	std::printf("\n| frames a second, 1920x1080 | |\n|---|---|\n");
	std::printf("| no transfer | %.2f |\n| 1 MiB transfers back to back, both ways | %.2f |\n", rates[0], rates[1]);
	std::printf("\nwrong texts: %d\n", wrong);
	return wrong ? 1 : 0;
}
