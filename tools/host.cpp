// A reference host: starts console the way a host application does (pipes on
// standard input and output, the video pipe on descriptor 3), prints its
// ready event, streams frames with one credit per frame and reports what each
// frame cost console and the X server.
//
//   host CONSOLE [--frames N] [--warmup N] [--xpid PID] [--save FILE]
//
// DISPLAY names the server.  As root, console runs as the user nobody.
// --save writes the last frame as a binary PPM picture.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
	double cpu_ms; // user + system
	long minflt;
	long rss_kb;
};

// CPU time, minor faults and resident size of a process, from /proc.
Usage usage(pid_t pid)
{
	Usage u = {0, 0, 0};
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	size_t close = text.rfind(')');
	if (close == std::string::npos)
		return u;
	std::istringstream fields(text.substr(close + 2));
	std::vector<std::string> f;
	for (std::string w; fields >> w;)
		f.push_back(w);
	// Counted from the state field (3rd of the line): minflt 10, utime 14, stime 15, rss 24.
	if (f.size() < 22)
		return u;
	double tick = 1000.0 / (double)sysconf(_SC_CLK_TCK);
	u.minflt = std::stol(f[7]);
	u.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * tick;
	u.rss_kb = std::stol(f[21]) * (sysconf(_SC_PAGESIZE) / 1024);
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

pid_t start(const char* path, int* in, int* out, int* video)
{
	int i[2], o[2], v[2];
	if (pipe(i) || pipe(o) || pipe(v))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(i[0], 0);
		dup2(o[1], 1);
		dup2(v[1], 3);
		for (int fd : {i[0], i[1], o[0], o[1], v[0], v[1]})
			if (fd > 3)
				close(fd);
		if (geteuid() == 0 && (setgroups(0, nullptr) || setresgid(65534, 65534, 65534) ||
		                       setresuid(65534, 65534, 65534)))
			_exit(120);
		execl(path, path, (char*)nullptr);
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

std::string line_from(int fd)
{
	std::string s;
	char c;
	while (read(fd, &c, 1) == 1 && c != '\n')
		s += c;
	return s;
}

void save_ppm(const char* file, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h)
{
	FILE* f = std::fopen(file, "wb");
	if (!f)
		return;
	std::fprintf(f, "P6\n%u %u\n255\n", w, h);
	for (size_t i = 0; i < rgba.size(); i += 4)
		std::fwrite(&rgba[i], 1, 3, f);
	std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: host CONSOLE [--frames N] [--warmup N] [--xpid PID] [--save FILE]\n");
		return 2;
	}
	int frames = 100, warmup = 10;
	pid_t xpid = 0;
	const char* save = nullptr;
	for (int i = 2; i + 1 < argc; i += 2) {
		if (!std::strcmp(argv[i], "--frames"))
			frames = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--warmup"))
			warmup = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--xpid"))
			xpid = std::atoi(argv[i + 1]);
		else if (!std::strcmp(argv[i], "--save"))
			save = argv[i + 1];
	}
	signal(SIGPIPE, SIG_IGN);
	int in, out, video;
	pid_t pid = start(argv[1], &in, &out, &video);
	if (pid < 0)
		return 1;
	std::string ready = line_from(out);
	if (ready.empty()) {
		int status = 0;
		waitpid(pid, &status, 0);
		std::fprintf(stderr, "console did not start: status %d\n", WEXITSTATUS(status));
		return 1;
	}
	std::printf("%s\n", ready.c_str());

	Usage c0 = {}, x0 = {};
	auto t0 = std::chrono::steady_clock::now();
	std::vector<uint8_t> pixels;
	uint32_t header[3] = {0, 0, 0};
	send(in, "{\"action\":\"capture-start\"}\n");
	for (int n = 0; n < warmup + frames; n++) {
		if (n == warmup) {
			c0 = usage(pid);
			x0 = xpid ? usage(xpid) : Usage{};
			t0 = std::chrono::steady_clock::now();
		}
		if (!read_all(video, header, sizeof header))
			break;
		pixels.resize(header[0]);
		if (!read_all(video, pixels.data(), pixels.size()))
			break;
		send(in, "{\"action\":\"capture-credit\"}\n");
	}
	Usage c1 = usage(pid), x1 = xpid ? usage(xpid) : Usage{};
	double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	close(in);
	int status = 0;
	waitpid(pid, &status, 0);

	std::printf("frames %d of %ux%u at %.1f per second\n", frames, header[1], header[2], frames / secs);
	std::printf("console: %.2f ms CPU and %.1f minor faults per frame, %.1f MB resident\n",
	            (c1.cpu_ms - c0.cpu_ms) / frames, (double)(c1.minflt - c0.minflt) / frames, c1.rss_kb / 1024.0);
	if (xpid)
		std::printf("X server: %.2f ms CPU per frame\n", (x1.cpu_ms - x0.cpu_ms) / frames);
	if (save)
		save_ppm(save, pixels, header[1], header[2]);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
