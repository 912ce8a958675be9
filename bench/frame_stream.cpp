// Streams frames from a capturer the way a host takes them and reports what
// each frame cost: CPU of the capturer, of the X server and of this reader,
// minor page faults and context switches per frame, frames per second and
// the shortest spacing between two frames.  Prints one table row.
//
//   frame_stream console PROGRAM   console, one credit granted per frame read
//   frame_stream pipe BYTES CMD... a command writing raw frames of BYTES to
//                                  its standard output, drained here
//   frame_stream progress CMD...   a command that throws its frames away and
//                                  reports "frame=N" lines on its standard output
//
// Options before the mode: --name TEXT (row label), --frames N (measured,
// default 300), --warmup N (frames left out first, default 10), --xpid PID
// (the X server), --pipe BYTES (console's video pipe is set to this size
// after start-up, to compare with the size console asks for), --starts LIB
// (LIB, frame_starts.so, is preloaded into console and times the start of
// every frame with console's own clock; the row then gives the rate and the
// shortest spacing of the starts rather than of the arrivals), --cursor true
// (console is asked for the pointer in its frames), --interval MS and
// --changed-only true (the members of that name on "capture-start").
// DISPLAY names the server.  As root, console runs as the user nobody.
// --change MODE has another client change the screen every 40 ms (--every
// MS) while frames are taken: "whole" repaints all of it, "typing" draws one
// character cell after another along a line, "window" moves a 640x400
// window across it.
//
//   frame_stream --seconds S console PROGRAM
// takes frames from console for S seconds (after the first, which
// "capture-start" always gives), a credit held all the while, and prints
// console's and the X server's CPU per second, the frames and bytes that
// came, and the frames per second: what a credit held on a screen that does
// not change costs with "changed-only".
//
//   frame_stream --first N console PROGRAM
// starts console N times and times, in wall-clock ms, the first frame
// (from "capture-start" to its last byte) and then, side by side, frames
// of the whole screen repainted: this reader repaints it, waits until a
// frame is due and grants a credit, and times the credit to the last byte.
// The first repainted frame of each console, the second frame, is shown
// apart: console makes its shared segment in it.  Prints the median and
// range of each, the ratio of the first to the later ones, and console's
// and the X server's CPU for the first, the second and a later frame.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Usage {
	double cpu_ms; // user + system, all threads
	long minflt;
	long switches; // voluntary + involuntary, main thread
	long rss_kb;
};

std::string slurp(const std::string& path)
{
	std::ifstream in(path);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Usage usage(pid_t pid)
{
	Usage u = {0, 0, 0, 0};
	if (pid <= 0)
		return u;
	std::string base = "/proc/" + std::to_string(pid);
	std::string stat = slurp(base + "/stat");
	size_t close = stat.rfind(')');
	if (close == std::string::npos)
		return u;
	std::istringstream fields(stat.substr(close + 2));
	std::vector<std::string> f;
	for (std::string w; fields >> w;)
		f.push_back(w);
	if (f.size() < 22)
		return u;
	// Counted from the state field: minflt 8th, utime 12th, stime 13th, rss 22nd.
	double tick = 1000.0 / (double)sysconf(_SC_CLK_TCK);
	u.minflt = std::stol(f[7]);
	u.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * tick;
	u.rss_kb = std::stol(f[21]) * (sysconf(_SC_PAGESIZE) / 1024);
	std::istringstream status(slurp(base + "/status"));
	for (std::string line; std::getline(status, line);)
		if (line.find("ctxt_switches:") != std::string::npos)
			u.switches += std::stol(line.substr(line.find(':') + 1));
	return u;
}

bool read_all(int fd, void* buf, size_t n)
{
	char* p = (char*)buf;
	while (n) {
		ssize_t got = read(fd, p, n);
		if (got <= 0)
			return false;
		p += got;
		n -= (size_t)got;
	}
	return true;
}

void send(int fd, const char* line)
{
	ssize_t n = write(fd, line, std::strlen(line));
	(void)n;
}

// Starts argv with pipes on its standard input (console only) and output
// and, for console, the video pipe on descriptor 3.
pid_t start(char** argv, bool console, int* in, int* out, int* video)
{
	int i[2], o[2], v[2];
	if (pipe(i) || pipe(o) || pipe(v))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(console ? i[0] : open("/dev/null", O_RDONLY), 0);
		dup2(o[1], 1);
		dup2(v[1], 3);
		for (int fd : {i[0], i[1], o[0], o[1], v[0], v[1]})
			if (fd > 3)
				close(fd);
		if (console && geteuid() == 0 &&
		    (setgroups(0, nullptr) || setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534)))
			_exit(120);
		execvp(argv[0], argv);
		_exit(127);
	}
	close(i[0]);
	close(o[1]);
	close(v[1]);
	*in = i[1];
	*out = o[0];
	*video = v[0];
	return pid;
}

// The next line without its newline; false at the end of the output.
bool line_from(int fd, std::string& s)
{
	s.clear();
	char c;
	ssize_t n;
	while ((n = read(fd, &c, 1)) == 1 && c != '\n')
		s += c;
	return n == 1 || !s.empty();
}

double since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
	int frames = 300, warmup = 10;
	pid_t xpid = 0;
	int pipe_size = 0;
	std::string name;
	Usage c0{}, c1{}, x0{}, x1{}, r0{}, r1{};
	std::vector<double> at; // arrival of each measured frame, ms
	bool reader = true;     // this process reads the frames
	std::string starts_lib; // preloaded into console to time frame starts
	std::string starts_file;
	bool cursor = false;    // "capture-start" asks for the pointer
	std::string interval;   // "capture-start"'s "interval", as written; empty: none
	bool changed_only = false;
	double seconds = 0;     // stream for this long rather than a count of frames
	long long bytes = 0;    // what came on the video pipe, headers included

	// The "capture-start" line these options ask for.
	std::string start_line() const
	{
		std::string line = "{\"action\":\"capture-start\"";
		if (cursor)
			line += ",\"cursor\":true";
		if (!interval.empty())
			line += ",\"interval\":" + interval;
		if (changed_only)
			line += ",\"changed-only\":true";
		return line + "}\n";
	}

	void mark(pid_t pid)
	{
		c0 = usage(pid);
		x0 = usage(xpid);
		r0 = usage(getpid());
	}
	void end(pid_t pid)
	{
		c1 = usage(pid);
		x1 = usage(xpid);
		r1 = usage(getpid());
	}
	// The --seconds row: CPU per second, not per frame.
	void print_timed() const
	{
		double cap = (c1.cpu_ms - c0.cpu_ms) / seconds, x = (x1.cpu_ms - x0.cpu_ms) / seconds;
		std::printf("%-44s %8.2f %7.2f %7zu %12lld %7.2f\n", name.c_str(), cap, x, at.size(), bytes,
		            (double)at.size() / seconds);
	}
	void print() const
	{
		if (seconds > 0) {
			print_timed();
			return;
		}
		int n = (int)at.size() - 1;
		if (n < 1) {
			std::printf("%-34s no frames\n", name.c_str());
			return;
		}
		double gap = 1e9;
		for (int i = 1; i <= n; i++)
			gap = std::min(gap, at[i] - at[i - 1]);
		double fps = n * 1000.0 / (at[n] - at[0]);
		auto per = [n](double a, double b) { return (b - a) / n; };
		std::printf("%-34s %7.2f %7.2f ", name.c_str(), per(c0.cpu_ms, c1.cpu_ms), per(x0.cpu_ms, x1.cpu_ms));
		if (reader)
			std::printf("%7.2f ", per(r0.cpu_ms, r1.cpu_ms));
		else
			std::printf("%7s ", "-");
		std::printf("%8.1f %6.1f ", per((double)c0.minflt, (double)c1.minflt), per((double)c0.switches, (double)c1.switches));
		if (reader)
			std::printf("%6.1f ", per((double)r0.switches, (double)r1.switches));
		else
			std::printf("%6s ", "-");
		if (reader)
			std::printf("%6.2f %7.1f %6.0f\n", fps, gap, c1.rss_kb / 1024.0);
		else
			std::printf("%6.2f %7s %6.0f\n", fps, "-", c1.rss_kb / 1024.0);
	}
};

// The start of each frame, in ms, as frame_starts.so noted them.
std::vector<double> starts(const std::string& file)
{
	std::vector<double> at;
	std::ifstream in(file);
	for (double t; in >> t;)
		at.push_back(t);
	return at;
}

// Whether fd has bytes to read within ms.
bool readable(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, std::max(ms, 0)) > 0;
}

// --seconds: the first frame, then S seconds with a credit held, every frame
// that comes read whole and counted with its bytes.
int stream_for(Run& r, pid_t pid, int video, int in)
{
	std::vector<uint8_t> pixels;
	uint32_t header[3];
	if (!read_all(video, header, sizeof header))
		return 1;
	pixels.resize(header[0]);
	if (!read_all(video, pixels.data(), pixels.size()))
		return 1;
	send(in, "{\"action\":\"capture-credit\"}\n");
	r.mark(pid);
	auto t0 = std::chrono::steady_clock::now();
	for (double left; (left = r.seconds * 1000 - since(t0)) > 0;) {
		if (!readable(video, (int)left))
			continue;
		if (!read_all(video, header, sizeof header))
			return 1;
		pixels.resize(header[0]);
		if (!read_all(video, pixels.data(), pixels.size()))
			return 1;
		r.bytes += (long long)sizeof header + header[0];
		r.at.push_back(since(t0));
		send(in, "{\"action\":\"capture-credit\"}\n");
	}
	r.end(pid);
	return 0;
}

// console: the ready line, "capture-start", then a credit as soon as each
// frame has been read in full.
int stream_console(Run& r, char** argv)
{
	int in, out, video;
	pid_t pid = start(argv, true, &in, &out, &video);
	if (pid < 0)
		return 1;
	std::string ready;
	if (!line_from(out, ready)) {
		std::fprintf(stderr, "console did not start\n");
		return 1;
	}
	if (r.pipe_size)
		fcntl(video, F_SETPIPE_SZ, r.pipe_size);
	auto t0 = std::chrono::steady_clock::now();
	std::vector<uint8_t> pixels;
	uint32_t header[3];
	send(in, r.start_line().c_str());
	if (r.seconds > 0) {
		int status = stream_for(r, pid, video, in);
		close(in);
		waitpid(pid, nullptr, 0);
		return status;
	}
	for (int n = 0; n <= r.warmup + r.frames; n++) {
		if (!read_all(video, header, sizeof header))
			break;
		pixels.resize(header[0]);
		if (!read_all(video, pixels.data(), pixels.size()))
			break;
		if (n == r.warmup)
			r.mark(pid);
		if (n >= r.warmup)
			r.at.push_back(since(t0));
		send(in, "{\"action\":\"capture-credit\"}\n");
	}
	r.end(pid);
	close(in);
	waitpid(pid, nullptr, 0);
	if (!r.starts_file.empty()) {
		std::vector<double> at = starts(r.starts_file);
		unlink(r.starts_file.c_str());
		size_t skip = std::min(at.size(), (size_t)r.warmup);
		size_t end = std::min(at.size(), skip + r.at.size());
		r.at.assign(at.begin() + (long)skip, at.begin() + (long)end);
	}
	return 0;
}

// Repaints the whole screen in a colour of its own and waits for the server.
void repaint(Display* d, unsigned long n)
{
	int s = DefaultScreen(d);
	GC gc = DefaultGC(d, s);
	XSetForeground(d, gc, (n * 0x3f1b7 + 0x123456) & 0xffffff);
	XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, (unsigned)DisplayWidth(d, s), (unsigned)DisplayHeight(d, s));
	XSync(d, False);
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

// Reads one frame whole; the ms from t0 to its last byte, or -1.
double take_frame(int video, std::vector<uint8_t>& pixels, std::chrono::steady_clock::time_point t0)
{
	uint32_t header[3];
	if (!read_all(video, header, sizeof header))
		return -1;
	pixels.resize(header[0]);
	if (!read_all(video, pixels.data(), pixels.size()))
		return -1;
	return since(t0);
}

// The first frame of `runs` fresh consoles against repainted whole frames.
int first_frames(Run& r, int runs, char** argv)
{
	Display* d = XOpenDisplay(nullptr);
	if (!d)
		return 1;
	const int whole = 5; // repainted frames a console
	std::vector<double> first, second, later;
	double first_cpu = 0, first_x = 0, second_cpu = 0, second_x = 0, later_cpu = 0, later_x = 0;
	std::vector<uint8_t> pixels;
	unsigned long paints = 0;
	for (int k = 0; k < runs; k++) {
		int in, out, video;
		pid_t pid = start(argv, true, &in, &out, &video);
		std::string ready;
		if (pid < 0 || !line_from(out, ready))
			return 1;
		usleep(200 * 1000); // console idle in its loop, as a host finds it
		repaint(d, paints++);
		Usage c0 = usage(pid), x0 = usage(r.xpid);
		auto t0 = std::chrono::steady_clock::now();
		send(in, "{\"action\":\"capture-start\"}\n");
		double ms = take_frame(video, pixels, t0);
		Usage c1 = usage(pid), x1 = usage(r.xpid);
		if (ms < 0)
			return 1;
		first.push_back(ms);
		first_cpu += c1.cpu_ms - c0.cpu_ms;
		first_x += x1.cpu_ms - x0.cpu_ms;
		for (int n = 0; n < whole; n++) {
			repaint(d, paints++);
			usleep(150 * 1000); // the frame is due by now: the credit starts it
			c0 = usage(pid);
			x0 = usage(r.xpid);
			t0 = std::chrono::steady_clock::now();
			send(in, "{\"action\":\"capture-credit\"}\n");
			ms = take_frame(video, pixels, t0);
			c1 = usage(pid);
			x1 = usage(r.xpid);
			if (ms < 0)
				return 1;
			if (n == 0) {
				second.push_back(ms);
				second_cpu += c1.cpu_ms - c0.cpu_ms;
				second_x += x1.cpu_ms - x0.cpu_ms;
				continue;
			}
			later.push_back(ms);
			later_cpu += c1.cpu_ms - c0.cpu_ms;
			later_x += x1.cpu_ms - x0.cpu_ms;
		}
		close(in);
		waitpid(pid, nullptr, 0);
		close(out);
		close(video);
	}
	XCloseDisplay(d);
	auto [f0, f1] = std::minmax_element(first.begin(), first.end());
	auto [s0, s1] = std::minmax_element(second.begin(), second.end());
	auto [l0, l1] = std::minmax_element(later.begin(), later.end());
	std::printf("%-34s first frame %.1f ms (%.1f-%.1f), second frame %.1f ms (%.1f-%.1f), "
	            "whole-screen frame %.1f ms (%.1f-%.1f), ratio %.2f\n",
	            r.name.c_str(), median(first), *f0, *f1, median(second), *s0, *s1, median(later), *l0, *l1,
	            median(first) / median(later));
	std::printf("%-34s CPU ms, first frame: console %.1f, X server %.1f; second frame: console %.1f, X server %.1f; "
	            "per whole-screen frame: console %.1f, X server %.1f\n",
	            "", first_cpu / runs, first_x / runs, second_cpu / runs, second_x / runs,
	            later_cpu / (double)later.size(), later_x / (double)later.size());
	return 0;
}

// A command writing raw frames of `bytes` each to its standard output.
int stream_pipe(Run& r, size_t bytes, char** argv)
{
	int in, out, video;
	pid_t pid = start(argv, false, &in, &out, &video);
	if (pid < 0)
		return 1;
	auto t0 = std::chrono::steady_clock::now();
	std::vector<uint8_t> pixels(bytes);
	for (int n = 0; n <= r.warmup + r.frames; n++) {
		if (!read_all(out, pixels.data(), bytes))
			break;
		if (n == r.warmup)
			r.mark(pid);
		if (n >= r.warmup)
			r.at.push_back(since(t0));
	}
	r.end(pid);
	kill(pid, SIGKILL);
	close(out);
	waitpid(pid, nullptr, 0);
	return 0;
}

// A command that reports its frame count as "frame=N" lines.
int stream_progress(Run& r, char** argv)
{
	int in, out, video;
	pid_t pid = start(argv, false, &in, &out, &video);
	if (pid < 0)
		return 1;
	r.reader = false;
	auto t0 = std::chrono::steady_clock::now();
	int seen = -1, from = -1;
	for (std::string line; line_from(out, line);) {
		if (line.rfind("frame=", 0))
			continue;
		int n = std::atoi(line.c_str() + 6);
		if (n == seen)
			continue;
		seen = n;
		if (n >= r.warmup && r.at.empty()) {
			r.mark(pid);
			from = n;
		}
		if (n >= r.warmup)
			r.at.push_back(since(t0));
		if (n >= r.warmup + r.frames)
			break;
	}
	r.end(pid);
	// Progress lines come in bursts: their spacing says nothing about
	// frames, so only the count per second is kept (and no spacing shown).
	int counted = seen - from;
	if (r.at.size() > 1 && counted > 0) {
		double span = r.at.back() - r.at.front();
		r.at.assign((size_t)counted + 1, 0);
		for (int i = 0; i <= counted; i++)
			r.at[(size_t)i] = span * i / counted;
	}
	kill(pid, SIGKILL);
	close(out);
	waitpid(pid, nullptr, 0);
	return 0;
}

// Changes the screen every `every` ms, as `mode` says, until killed.
[[noreturn]] void change_screen(const std::string& mode, int every)
{
	Display* d = XOpenDisplay(nullptr);
	if (!d)
		_exit(1);
	int s = DefaultScreen(d);
	Window root = DefaultRootWindow(d);
	int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
	GC gc = DefaultGC(d, s);
	Window win = XCreateSimpleWindow(d, root, 0, 0, 640, 400, 0, 0, 0x40a060);
	if (mode == "window") {
		XSetWindowAttributes a;
		a.override_redirect = True;
		XChangeWindowAttributes(d, win, CWOverrideRedirect, &a);
		XMapRaised(d, win);
	}
	for (unsigned long n = 0;; n++) {
		XSetForeground(d, gc, (n * 0x3f1b7) & 0xffffff);
		if (mode == "whole")
			XFillRectangle(d, root, gc, 0, 0, (unsigned)w, (unsigned)h);
		else if (mode == "typing")
			XFillRectangle(d, root, gc, 100 + (int)(n % 150) * 10, 300, 9, 18);
		else if (mode == "window")
			XMoveWindow(d, win, (int)(n * 8 % (unsigned long)(w - 640)), (int)(n * 4 % (unsigned long)(h - 400)));
		XSync(d, False);
		usleep((useconds_t)every * 1000);
	}
}

} // namespace

int main(int argc, char** argv)
{
	Run r;
	std::string change;
	int every = 40;
	int first = 0;
	int i = 1;
	for (; i + 1 < argc && !std::strncmp(argv[i], "--", 2); i += 2) {
		if (!std::strcmp(argv[i], "--header")) {
			std::printf("%-34s %7s %7s %7s %8s %6s %6s %6s %7s %6s\n", argv[i + 1], "cap ms", "X ms",
			            "read ms", "faults", "cs cap", "cs rd", "fps", "min gap", "RSS MB");
			return 0;
		}
		if (!std::strcmp(argv[i], "--timed-header")) {
			std::printf("%-44s %8s %7s %7s %12s %7s\n", argv[i + 1], "cap ms/s", "X ms/s", "frames", "bytes",
			            "fps");
			return 0;
		}
		if (!std::strcmp(argv[i], "--frames"))
			r.frames = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--warmup"))
			r.warmup = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--xpid"))
			r.xpid = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--pipe"))
			r.pipe_size = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--name"))
			r.name = argv[i + 1];
		else if (!std::strcmp(argv[i], "--starts"))
			r.starts_lib = argv[i + 1];
		else if (!std::strcmp(argv[i], "--cursor"))
			r.cursor = !std::strcmp(argv[i + 1], "true");
		else if (!std::strcmp(argv[i], "--change"))
			change = argv[i + 1];
		else if (!std::strcmp(argv[i], "--every"))
			every = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--interval"))
			r.interval = argv[i + 1];
		else if (!std::strcmp(argv[i], "--changed-only"))
			r.changed_only = !std::strcmp(argv[i + 1], "true");
		else if (!std::strcmp(argv[i], "--seconds"))
			r.seconds = std::atof(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--first"))
			first = std::atoi(argv[i + 1]);
	}
	signal(SIGPIPE, SIG_IGN);
	pid_t changer = change.empty() ? 0 : fork();
	if (changer == 0 && !change.empty())
		change_screen(change, every);
	int status = 2;
	if (first > 0 && i + 1 < argc && !std::strcmp(argv[i], "console"))
		return first_frames(r, first, argv + i + 1);
	if (i + 1 < argc && !std::strcmp(argv[i], "console") && !r.starts_lib.empty()) {
		char file[] = "/tmp/frame-starts-XXXXXX";
		int fd = mkstemp(file);
		if (fd < 0)
			return 1;
		fchmod(fd, 0666); // written from inside console, as the user it runs as
		close(fd);
		r.starts_file = file;
		setenv("FRAME_STARTS", file, 1);
		setenv("LD_PRELOAD", r.starts_lib.c_str(), 1);
		status = stream_console(r, argv + i + 1);
	} else if (i + 1 < argc && !std::strcmp(argv[i], "console"))
		status = stream_console(r, argv + i + 1);
	else if (i + 2 < argc && !std::strcmp(argv[i], "pipe"))
		status = stream_pipe(r, (size_t)std::atol(argv[i + 1]), argv + i + 2);
	else if (i + 1 < argc && !std::strcmp(argv[i], "progress"))
		status = stream_progress(r, argv + i + 1);
	else
		std::fprintf(stderr, "usage: frame_stream [--name T] [--frames N] [--warmup N] [--xpid PID] [--pipe BYTES]\n"
		                     "                    [--starts LIB] [--cursor true] [--change whole|typing|window]\n"
		                     "                    [--every MS] [--interval MS] [--changed-only true] [--seconds S]\n"
		                     "                    console PROGRAM | pipe BYTES CMD... | progress CMD...\n");
	if (changer > 0) {
		kill(changer, SIGKILL);
		waitpid(changer, nullptr, 0);
	}
	if (status == 0)
		r.print();
	return status;
}
