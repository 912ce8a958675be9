// frames: host snapshot and host record.  Starts capture, reads console's
// frames from the video pipe, checks each header against its bytes and
// writes every frame as a PNG picture.
#include "host.hpp"
#include "scanout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int frame_timeout_ms = 10000;
const double least_interval = 16; // ms between frame starts, the least console takes

struct Frame {
	uint32_t w = 0, h = 0;
	std::vector<uint8_t> pixels;
	double done = 0; // when the last byte arrived
};

// 1 when n bytes arrived, 0 at the end of the stream, -1 on timeout.
int read_exact(int fd, uint8_t* p, size_t n, double until, size_t* got)
{
	*got = 0;
	while (*got < n) {
		double left = until - now_ms();
		if (left <= 0 || !readable(fd, (int)left + 1))
			return -1;
		ssize_t r = read(fd, p + *got, n - *got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return 0;
		*got += (size_t)r;
	}
	return 1;
}

// Reads one frame and checks its header: the length must be width times
// height times 4, within the bounds every frame keeps.
int read_frame(Child* c, Frame* f)
{
	double until = now_ms() + frame_timeout_ms;
	uint32_t header[3];
	size_t got;
	int r = read_exact(c->video, (uint8_t*)header, sizeof header, until, &got);
	if (r < 0)
		return fail("no frame from console within %d s.", frame_timeout_ms / 1000);
	if (r == 0)
		return fail("console's video stream ended %s.",
		            got ? "in the middle of a frame header" : "before a frame arrived");
	uint64_t want = (uint64_t)header[1] * header[2] * 4;
	if (header[0] != want)
		return fail("console's frame header says %u bytes for %ux%u pixels, which need %llu.", header[0],
		            header[1], header[2], (unsigned long long)want);
	if (header[1] > RIVO_MAX_SIDE || header[2] > RIVO_MAX_SIDE ||
	    (uint64_t)header[1] * header[2] > RIVO_MAX_PIXELS)
		return fail("console sent a %ux%u frame, larger than frames may be.", header[1], header[2]);
	f->w = header[1];
	f->h = header[2];
	f->pixels.resize(header[0]);
	r = read_exact(c->video, f->pixels.data(), f->pixels.size(), until, &got);
	if (r < 0)
		return fail("console's frame stopped after %zu of %u bytes for %d s.", got, header[0],
		            frame_timeout_ms / 1000);
	if (r == 0)
		return fail("console's video stream ended after %zu of the frame's %u bytes.", got, header[0]);
	f->done = now_ms();
	return 0;
}

// Starts capture, with the pointer drawn into the frames when asked for,
// and frames that often when interval_ms (the least time between frame
// starts) is not 0; without it console keeps to 10 a second.  A console that
// cannot draw the pointer (no XFixes in the X server, or no libXfixes)
// answers ok false and sends its frames without it: that is said, and the
// job goes on.
void start_capture(Child* c, int pointer, double interval_ms)
{
	char pace[48] = "";
	if (interval_ms > 0)
		std::snprintf(pace, sizeof pace, ",\"interval\":%.3f", interval_ms);
	if (!pointer) {
		send_line(c, std::string("{\"action\":\"capture-start\"") + pace + "}");
		return;
	}
	send_line(c, std::string("{\"action\":\"capture-start\",\"cursor\":true") + pace + ",\"requestId\":\"host-capture\"}");
	std::string line;
	std::string id;
	int ok = 0;
	if (read_line(c, ack_timeout_ms, &line) == 1 && !(parse_ack(line, &id, &ok) && ok))
		std::fprintf(stderr, "host: console cannot draw the pointer on this X server (it needs the XFixes "
		                     "extension and libXfixes.so.3); the frames come without it.\n");
}

} // namespace

// ---- snapshot ----------------------------------------------------------------------

int cmd_snapshot(const Args& a)
{
	const char* out = a.pos[0];
	Child c;
	Ready r;
	if (int s = start(a, &c, &r))
		return s;
	double t0 = now_ms();
	start_capture(&c, a.pointer, 0);
	Frame f;
	int s = read_frame(&c, &f);
	finish(&c);
	if (s)
		return s;
	if (int w = write_png(out, f.pixels.data(), f.w, f.h))
		return w;
	std::printf("wrote %s: %ux%u pixels of a %dx%d monitor; the frame took %.1f ms from request to last "
	            "byte\n",
	            out, f.w, f.h, r.width, r.height, f.done - t0);
	return 0;
}

// ---- record ------------------------------------------------------------------------

namespace {

int make_dir(const char* dir)
{
	if (!mkdir(dir, 0755) || errno == EEXIST) {
		struct stat st;
		if (!stat(dir, &st) && S_ISDIR(st.st_mode) && !access(dir, W_OK))
			return 0;
		return fail("%s is not a folder host can write into.", dir);
	}
	return fail("cannot make the folder %s: %s.", dir, std::strerror(errno));
}

// User and system CPU time of a process in milliseconds, from /proc; -1
// when it cannot be read.
double cpu_ms(pid_t pid)
{
	char path[64];
	std::snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	FILE* f = std::fopen(path, "r");
	if (!f)
		return -1;
	char buf[1024];
	size_t n = std::fread(buf, 1, sizeof buf - 1, f);
	std::fclose(f);
	buf[n] = 0;
	const char* p = std::strrchr(buf, ')'); // the command name may hold spaces
	unsigned long long utime, stime;
	if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
		return -1;
	return (double)(utime + stime) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int cmd_record(const Args& a)
{
	const char* dir = a.pos[0];
	uint64_t frames;
	if (!a.frames)
		return misuse("record needs --frames N.");
	if (!parse_uint(a.frames, 1, 100000, &frames))
		return misuse("--frames takes a whole number from 1 to 100000, not \"%s\".", a.frames);
	double fps = 10;
	if (a.fps) {
		char* end;
		fps = std::strtod(a.fps, &end);
		if (end == a.fps || *end || !std::isfinite(fps) || fps <= 0 || fps > 1000)
			return misuse("--fps takes a number above 0 and at most 1000, not \"%s\".", a.fps);
	}
	if (int s = make_dir(dir))
		return s;
	Child c;
	Ready r;
	if (int s = start(a, &c, &r))
		return s;
	int tty = isatty(1);
	double interval = 1000.0 / fps;
	double cpu0 = cpu_ms(c.pid);
	std::vector<double> latency;
	double start = now_ms(), last = 0, credit = start;
	// Above 10 a second console is asked for frames that often (at most 60
	// a second: 16 ms between starts).
	start_capture(&c, a.pointer, fps > 10 ? std::max(interval, least_interval) : 0);
	Frame f;
	for (uint64_t i = 0; i < frames; i++) {
		if (int s = read_frame(&c, &f)) {
			finish(&c);
			return s;
		}
		latency.push_back(f.done - credit);
		last = f.done;
		char path[PATH_MAX];
		std::snprintf(path, sizeof path, "%s/frame-%04llu.png", dir, (unsigned long long)i + 1);
		if (int s = write_png(path, f.pixels.data(), f.w, f.h)) {
			finish(&c);
			return s;
		}
		if (tty) {
			std::printf("\rframe %llu of %llu", (unsigned long long)i + 1, (unsigned long long)frames);
			std::fflush(stdout);
		}
		if (i + 1 == frames)
			break;
		sleep_ms(credit + interval - now_ms());
		credit = now_ms();
		send_line(&c, "{\"action\":\"capture-credit\"}");
	}
	double cpu1 = cpu_ms(c.pid);
	finish(&c);
	if (tty)
		std::printf("\r\033[K");
	std::printf("recorded %llu frames of %ux%u into %s (frame-0001.png to frame-%04llu.png)\n",
	            (unsigned long long)frames, f.w, f.h, dir, (unsigned long long)frames);
	// From the first credit to the last byte: console starts a frame at most
	// once an interval (100 ms, or what was asked for), so this never passes
	// that rate, while the time between arrivals would, whenever one capture
	// took longer than the next.
	if (frames > 1)
		std::printf("rate: %.2f frames a second after the first (credits at %.4g a second)\n",
		            (double)(frames - 1) * 1000.0 / (last - start), fps);
	std::printf("latency from credit to last byte: median %.1f ms, worst %.1f ms\n", median(latency),
	            *std::max_element(latency.begin(), latency.end()));
	if (cpu0 >= 0 && cpu1 >= 0)
		std::printf("console CPU: %.2f ms per frame\n", (cpu1 - cpu0) / (double)frames);
	return 0;
}
