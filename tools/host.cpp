// host: drives console and scanout exactly as a host application does, one
// subcommand per job.  console is started with pipes on its standard input
// and output and the video pipe on descriptor 3; scanout is loaded with
// dlopen and rivo_drm_rgba looked up by name.
//
//   host layout [--json]
//   host snapshot OUT.png [--monitor KEY] [--cursor]
//   host record DIR --frames N [--fps F] [--cursor]
//   host send [--file F]
//   host view [--monitor KEY] [--listen ADDR:PORT [--allow-remote]] [--cursor]   (view.cpp)
//   host drm IN.raw --format XR24|AR24|XB24|AB24 --size WxH [--stride S]
//            [--out-size WxH] [--cursor CUR.raw --cursor-size WxH --at X,Y] OUT.png
//
// console and libscanout.so are looked for next to this program (the build
// tree), then where an installation puts them, unless --console, --scanout,
// RIVO_CONSOLE or RIVO_SCANOUT name them.  console refuses the superuser, so
// as root it is started as the user nobody from a copy that user can run.
// Every misuse and failure ends in one sentence on standard error and a
// non-zero status: 2 for a wrong command line, 1 for everything else.
#include "host.hpp"
#include "scanout.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <png.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// ---- messages -------------------------------------------------------------------

const int usage_status = 2;

int vsay(int status, const char* fmt, va_list ap)
{
	std::fprintf(stderr, "host: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, "\n");
	return status;
}

} // namespace

// A failure: one sentence on standard error, status 1.
__attribute__((format(printf, 1, 2))) int fail(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int status = vsay(1, fmt, ap);
	va_end(ap);
	return status;
}

// A wrong command line: one sentence, status 2.
__attribute__((format(printf, 1, 2))) int misuse(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int status = vsay(usage_status, fmt, ap);
	va_end(ap);
	return status;
}

double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000.0 + t.tv_nsec / 1000000.0;
}

namespace {

void sleep_ms(double ms)
{
	if (ms <= 0)
		return;
	timespec t = {(time_t)(ms / 1000), (long)(std::fmod(ms, 1000.0) * 1000000.0)};
	while (nanosleep(&t, &t) && errno == EINTR) {
	}
}

// ---- command line ---------------------------------------------------------------

// Every option of every subcommand: either a value (value) or a flag (flag).
// An option that means something else to one command names it (only).
struct Option {
	const char* name;
	const char* Args::*value;
	int Args::*flag;
	const char* only = nullptr;
};

const Option options[] = {
	{"--console", &Args::console, nullptr},
	{"--scanout", &Args::scanout, nullptr},
	{"--monitor", &Args::monitor, nullptr},
	{"--file", &Args::file, nullptr},
	{"--frames", &Args::frames, nullptr},
	{"--fps", &Args::fps, nullptr},
	{"--format", &Args::format, nullptr},
	{"--size", &Args::size, nullptr},
	{"--stride", &Args::stride, nullptr},
	{"--out-size", &Args::out_size, nullptr},
	{"--cursor", &Args::cursor, nullptr, "drm"},
	{"--cursor", nullptr, &Args::pointer},
	{"--cursor-size", &Args::cursor_size, nullptr},
	{"--at", &Args::at, nullptr},
	{"--json", nullptr, &Args::json},
	{"--keep-root", nullptr, &Args::keep_root},
	{"--listen", &Args::listen, nullptr},
	{"--allow-remote", nullptr, &Args::remote},
	{"--help", nullptr, &Args::help},
	{"-h", nullptr, &Args::help},
};

int cmd_layout(const Args& a);
int cmd_snapshot(const Args& a);
int cmd_record(const Args& a);
int cmd_send(const Args& a);
int cmd_drm(const Args& a);

struct Command {
	const char* name;
	int (*run)(const Args&);
	size_t positional;   // how many operands it takes
	const char* allowed; // its options, each followed by a space
	const char* usage;
	const char* help;
};

const char* const console_options =
	"  --console PATH  the console program (default: next to host, then the installed one;\n"
	"                  RIVO_CONSOLE names it too)\n"
	"  --keep-root     start console as the superuser even when host runs as root (it\n"
	"                  then refuses with status 2); by default root starts it as nobody\n";

const Command commands[] = {
	{"layout", cmd_layout, 0, "--json --monitor --console --keep-root ",
	 "host layout [--json] [--monitor KEY]",
	 "Starts console, reads its ready event and prints the monitors it reports.\n"
	 "  --json          print the ready event itself\n"
	 "  --monitor KEY   the monitor console should serve (RIVO_MONITOR_ID)\n"},
	{"snapshot", cmd_snapshot, 1, "--monitor --cursor --console --keep-root ",
	 "host snapshot OUT.png [--monitor KEY] [--cursor]",
	 "Starts capture, reads one frame, checks its header against its bytes and\n"
	 "writes it as a PNG picture; prints its size and how long it took.\n"
	 "  --monitor KEY   the monitor to capture, as xorg-N from the layout\n"
	 "  --cursor        draw the pointer into the frame\n"},
	{"record", cmd_record, 1, "--frames --fps --monitor --cursor --console --keep-root ",
	 "host record DIR --frames N [--fps F] [--cursor]",
	 "Grants frame credits at F a second (default 10; console sends at most 10),\n"
	 "writes each frame as DIR/frame-NNNN.png and prints the frames received, the\n"
	 "rate achieved, the latency from credit to last byte and console's CPU time\n"
	 "per frame.\n"
	 "  --frames N      how many frames (1 to 100000)\n"
	 "  --fps F         credits a second (above 0, at most 1000)\n"
	 "  --monitor KEY   the monitor to capture\n"
	 "  --cursor        draw the pointer into the frames\n"},
	{"send", cmd_send, 0, "--file --monitor --console --keep-root ",
	 "host send [--file F]",
	 "Reads request lines (JSON objects, one a line) from standard input or F,\n"
	 "enables the input lease and keeps it alive every 500 ms, adds a requestId\n"
	 "to lines that have none, forwards them and prints every acknowledgement.\n"
	 "Closes console's input when the lines end.\n"
	 "  --file F        read the lines from F\n"
	 "  --monitor KEY   the monitor whose area pointer positions refer to\n"},
	{"view", cmd_view, 0, "--monitor --listen --allow-remote --cursor --console --keep-root ",
	 "host view [--monitor KEY] [--listen ADDR:PORT [--allow-remote]] [--cursor]",
	 "Serves a page that shows the monitor live and drives its pointer and keyboard,\n"
	 "prints the page's address once and runs until interrupted.  The address holds\n"
	 "a random token that the page needs; one page controls at a time.\n"
	 "  --monitor KEY   the monitor to show and drive\n"
	 "  --listen A:P    the address and port to listen on (default 127.0.0.1 and a\n"
	 "                  free port)\n"
	 "  --allow-remote  listen on an address other machines reach; the traffic is not\n"
	 "                  encrypted, so prefer an SSH tunnel to a loopback address\n"
	 "  --cursor        draw the pointer into the frames rather than the page's own\n"},
	{"drm", cmd_drm, 2, "--format --size --stride --out-size --cursor --cursor-size --at --scanout ",
	 "host drm IN.raw --format XR24|AR24|XB24|AB24 --size WxH [--stride S] [--out-size WxH]\n"
	 "         [--cursor CUR.raw --cursor-size WxH --at X,Y] OUT.png",
	 "Converts the raw framebuffer IN.raw with rivo_drm_rgba from libscanout.so and\n"
	 "writes the RGBA image as a PNG picture.\n"
	 "  --format F      the DRM fourcc of IN.raw\n"
	 "  --size WxH      its width and height in pixels\n"
	 "  --stride S      bytes from one row to the next (default 4 times the width)\n"
	 "  --out-size WxH  the output size (default: console's frame bounds, long side at\n"
	 "                  most 1920, short side at most 1200, never enlarged)\n"
	 "  --cursor F      a premultiplied blue, green, red, alpha cursor image\n"
	 "  --cursor-size WxH, --at X,Y   its size and its top-left corner on the framebuffer\n"
	 "  --scanout PATH  the library (default: next to host, then the installed one, then\n"
	 "                  the system's; RIVO_SCANOUT names it too)\n"},
};

void print_usage(FILE* to)
{
	std::fprintf(to, "usage:\n");
	for (const Command& c : commands)
		std::fprintf(to, "  %s\n", c.usage);
	std::fprintf(to, "'host COMMAND --help' explains one command.\n");
}

void print_help(const Command& c)
{
	std::printf("usage: %s\n%s", c.usage, c.help);
	if (std::strstr(c.allowed, "--console "))
		std::printf("%s", console_options);
}

int allowed(const Command& c, const char* name)
{
	std::string word = std::string(name) + " ";
	return !std::strcmp(name, "--help") || !std::strcmp(name, "-h") || std::strstr(c.allowed, word.c_str());
}

const Option* find_option(const char* name, const Command& c)
{
	for (const Option& o : options)
		if (!std::strcmp(o.name, name) && (!o.only || !std::strcmp(o.only, c.name)))
			return &o;
	return nullptr;
}

int parse(const Command& c, int argc, char** argv, Args* a)
{
	for (int i = 0; i < argc; i++) {
		const char* arg = argv[i];
		if (arg[0] != '-' || !arg[1]) {
			a->pos.push_back(arg);
			continue;
		}
		const Option* o = find_option(arg, c);
		if (!o || !allowed(c, arg))
			return misuse("%s does not take the option %s (see host %s --help).", c.name, arg, c.name);
		if (o->flag) {
			a->*(o->flag) = 1;
			continue;
		}
		if (i + 1 >= argc)
			return misuse("the option %s needs a value (see host %s --help).", arg, c.name);
		a->*(o->value) = argv[++i];
	}
	if (a->help)
		return 0;
	if (a->pos.size() != c.positional) {
		if (a->pos.size() > c.positional)
			return misuse("%s takes %zu operand%s, but \"%s\" is one too many (see host %s --help).",
			              c.name, c.positional, c.positional == 1 ? "" : "s", a->pos[c.positional], c.name);
		return misuse("%s needs %zu operand%s (see host %s --help).", c.name, c.positional,
		              c.positional == 1 ? "" : "s", c.name);
	}
	return 0;
}

// A whole decimal number from min to max.
int parse_uint(const char* s, uint64_t min, uint64_t max, uint64_t* out)
{
	if (!s || !*s)
		return 0;
	uint64_t v = 0;
	for (const char* p = s; *p; p++) {
		if (*p < '0' || *p > '9')
			return 0;
		v = v * 10 + (uint64_t)(*p - '0');
		if (v > max)
			return 0;
	}
	if (v < min)
		return 0;
	*out = v;
	return 1;
}

int parse_int(const char* s, int32_t* out)
{
	int neg = *s == '-';
	uint64_t v;
	if (!parse_uint(s + neg, 0, (uint64_t)INT32_MAX + neg, &v))
		return 0;
	*out = (int32_t)(neg ? -(int64_t)v : (int64_t)v);
	return 1;
}

// "WxH" with both sides from 1 to max.
int parse_size(const char* s, uint32_t max, uint32_t* w, uint32_t* h)
{
	const char* x = std::strchr(s, 'x');
	if (!x)
		return 0;
	std::string left(s, x);
	uint64_t a, b;
	if (!parse_uint(left.c_str(), 1, max, &a) || !parse_uint(x + 1, 1, max, &b))
		return 0;
	*w = (uint32_t)a;
	*h = (uint32_t)b;
	return 1;
}

int parse_point(const char* s, int32_t* x, int32_t* y)
{
	const char* comma = std::strchr(s, ',');
	if (!comma)
		return 0;
	std::string left(s, comma);
	return parse_int(left.c_str(), x) && parse_int(comma + 1, y);
}

// ---- files ------------------------------------------------------------------------

} // namespace

std::string self_dir()
{
	char buf[PATH_MAX];
	ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
	if (n <= 0)
		return ".";
	buf[n] = 0;
	std::string path(buf);
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
}

namespace {

int read_file(const char* path, const char* what, std::vector<uint8_t>* out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return fail("cannot read the %s %s: %s.", what, path, std::strerror(errno));
	struct stat st;
	if (fstat(fd, &st) || !S_ISREG(st.st_mode)) {
		close(fd);
		return fail("the %s %s is not a regular file.", what, path);
	}
	out->resize((size_t)st.st_size);
	size_t done = 0;
	while (done < out->size()) {
		ssize_t n = read(fd, out->data() + done, out->size() - done);
		if (n <= 0) {
			close(fd);
			return fail("cannot read the %s %s: %s.", what, path, n ? std::strerror(errno) : "it got shorter");
		}
		done += (size_t)n;
	}
	close(fd);
	return 0;
}

// ---- PNG --------------------------------------------------------------------------

struct PngError {
	std::jmp_buf jump;
	char text[200];
};

void png_failed(png_structp png, png_const_charp msg)
{
	PngError* e = (PngError*)png_get_error_ptr(png);
	std::snprintf(e->text, sizeof e->text, "%s", msg);
	std::longjmp(e->jump, 1);
}

void png_warned(png_structp, png_const_charp)
{
}

// Writes an RGBA image (alpha always 255) as an 8-bit RGB PNG: libpng drops
// the filler byte, so the picture decodes to the same pixels.
int write_png_to(FILE* f, const uint8_t* rgba, uint32_t w, uint32_t h, PngError* e)
{
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, e, png_failed, png_warned);
	if (!png)
		return 0;
	png_infop info = png_create_info_struct(png);
	if (!info || setjmp(e->jump)) {
		png_destroy_write_struct(&png, &info);
		return 0;
	}
	png_init_io(png, f);
	png_set_compression_level(png, 1); // fast: frames are written at the pace they arrive
	png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
	             PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (uint32_t y = 0; y < h; y++)
		png_write_row(png, rgba + (size_t)y * w * 4);
	png_write_end(png, nullptr);
	png_destroy_write_struct(&png, &info);
	return 1;
}

int write_png(const char* path, const uint8_t* rgba, uint32_t w, uint32_t h)
{
	if (!w || !h)
		return fail("an image of %ux%u pixels has nothing to write to %s.", w, h, path);
	FILE* f = std::fopen(path, "wb");
	if (!f)
		return fail("cannot write %s: %s.", path, std::strerror(errno));
	PngError e;
	std::snprintf(e.text, sizeof e.text, "out of memory");
	int ok = write_png_to(f, rgba, w, h, &e);
	int err = std::ferror(f);
	if (std::fclose(f) || err)
		return fail("cannot write %s: %s.", path, std::strerror(errno ? errno : EIO));
	if (!ok)
		return fail("cannot write %s: %s.", path, e.text);
	return 0;
}

// ---- console ------------------------------------------------------------------------

const int ready_timeout_ms = 20000; // generous: console may run under an emulator
const int frame_timeout_ms = 10000;
const int ack_timeout_ms = 10000;

int executable(const std::string& path)
{
	struct stat st;
	return !stat(path.c_str(), &st) && S_ISREG(st.st_mode) && !access(path.c_str(), X_OK);
}

// The console to start: named, next to host, or installed relative to it.
int find_console(const Args& a, std::string* path)
{
	const char* named = a.console ? a.console : std::getenv("RIVO_CONSOLE");
	if (named && *named) {
		if (!executable(named))
			return fail("the console %s is not an executable file.", named);
		*path = named;
		return 0;
	}
	std::string dir = self_dir();
	for (const char* rel : {"console", INSTALLED_CONSOLE}) {
		std::string p = dir + "/" + rel;
		if (executable(p)) {
			*path = p;
			return 0;
		}
	}
	return fail("found no console next to host (%s/console) nor installed (%s/%s); build it with "
	            "'cmake --build --preset default' or name it with --console PATH.",
	            dir.c_str(), dir.c_str(), INSTALLED_CONSOLE);
}

int copy_file(const std::string& from, const std::string& to)
{
	int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0)
		return 0;
	int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
	if (out < 0) {
		close(in);
		return 0;
	}
	char buf[65536];
	ssize_t n;
	int ok = 1;
	while ((n = read(in, buf, sizeof buf)) > 0)
		if (write(out, buf, (size_t)n) != n)
			ok = 0;
	if (n < 0)
		ok = 0;
	close(in);
	return close(out) == 0 && ok && chmod(to.c_str(), 0755) == 0;
}

// The copy of console while it exists, for the signal handler: an
// interrupted host leaves nothing behind in /tmp.
char staged_dir[32];
char staged_file[48];

void interrupted(int sig)
{
	if (staged_file[0])
		unlink(staged_file);
	if (staged_dir[0])
		rmdir(staged_dir);
	signal(sig, SIG_DFL);
	raise(sig);
}

// console refuses the superuser: it runs as nobody, from a copy in a fresh
// folder of /tmp, since the build tree may sit where nobody cannot reach.
int stage_console(std::string* path, Child* c)
{
	char tmpl[] = "/tmp/rivo-host-XXXXXX";
	if (!mkdtemp(tmpl))
		return fail("cannot make a folder for console's copy in /tmp: %s.", std::strerror(errno));
	std::snprintf(staged_dir, sizeof staged_dir, "%s", tmpl);
	std::snprintf(staged_file, sizeof staged_file, "%s/console", tmpl);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		signal(sig, interrupted);
	c->stage = tmpl;
	chmod(tmpl, 0755);
	std::string copy = c->stage + "/console";
	if (!copy_file(*path, copy))
		return fail("cannot copy %s to %s for the user nobody: %s.", path->c_str(), copy.c_str(),
		            std::strerror(errno));
	*path = copy;
	return 0;
}

void unstage(Child* c)
{
	if (c->stage.empty())
		return;
	unlink((c->stage + "/console").c_str());
	rmdir(c->stage.c_str());
	c->stage.clear();
	staged_file[0] = staged_dir[0] = 0;
}

struct Identity {
	uid_t uid;
	gid_t gid;
};

Identity nobody()
{
	const passwd* p = getpwnam("nobody");
	return p ? Identity{p->pw_uid, p->pw_gid} : Identity{65534, 65534};
}

// In the child: the pipes on 0, 1 and 3, nothing else open but standard error.
void place(int in, int out, int video)
{
	int a = fcntl(in, F_DUPFD, 10), b = fcntl(out, F_DUPFD, 10), v = fcntl(video, F_DUPFD, 10);
	dup2(a, 0);
	dup2(b, 1);
	dup2(v, 3);
	close_range(4, ~0U, 0);
}

// Starts console with args (none, or "--probe").  monitor, when set, goes to
// RIVO_MONITOR_ID; probe_all drops RIVO_MONITOR_ID to learn every key.
int spawn(const Args& a, const char* arg, int probe_all, Child* c)
{
	std::string path;
	if (int s = find_console(a, &path))
		return s;
	int drop = geteuid() == 0 && !a.keep_root;
	if (drop)
		if (int s = stage_console(&path, c))
			return s;
	Identity who = nobody();
	int i[2], o[2], v[2];
	if (pipe2(i, O_CLOEXEC) || pipe2(o, O_CLOEXEC) || pipe2(v, O_CLOEXEC))
		return fail("cannot make pipes for console: %s.", std::strerror(errno));
	c->pid = fork();
	if (c->pid < 0)
		return fail("cannot start console: %s.", std::strerror(errno));
	if (c->pid == 0) {
		place(i[0], o[1], v[1]);
		if (probe_all)
			unsetenv("RIVO_MONITOR_ID");
		else if (a.monitor)
			setenv("RIVO_MONITOR_ID", a.monitor, 1);
		if (drop && (setgroups(0, nullptr) || setresgid(who.gid, who.gid, who.gid) ||
		             setresuid(who.uid, who.uid, who.uid)))
			_exit(125);
		char* argv[] = {(char*)path.c_str(), (char*)arg, nullptr};
		execv(path.c_str(), argv);
		_exit(126);
	}
	close(i[0]);
	close(o[1]);
	close(v[1]);
	c->in = i[1];
	c->out = o[0];
	c->video = v[0];
	return 0;
}

int readable(int fd, int timeout_ms)
{
	pollfd p = {fd, POLLIN, 0};
	int n;
	while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
	}
	return n > 0;
}

// The next line of console's standard output: 1 with a line, 0 at the end
// of output, -1 on timeout.
int read_line(Child* c, int timeout_ms, std::string* line)
{
	double until = now_ms() + timeout_ms;
	for (;;) {
		size_t nl = c->pending.find('\n');
		if (nl != std::string::npos) {
			*line = c->pending.substr(0, nl);
			c->pending.erase(0, nl + 1);
			return 1;
		}
		double left = until - now_ms();
		if (left <= 0 || !readable(c->out, (int)left + 1))
			return -1;
		char buf[4096];
		ssize_t n = read(c->out, buf, sizeof buf);
		if (n <= 0)
			return 0;
		c->pending.append(buf, (size_t)n);
	}
}

// Waits for console to end: its exit status, 128 + signal, or -1 when it
// had to be killed.
int reap(Child* c, int timeout_ms)
{
	if (c->pid <= 0)
		return -1;
	double until = now_ms() + timeout_ms;
	int ws = 0;
	pid_t r;
	while ((r = waitpid(c->pid, &ws, WNOHANG)) == 0 && now_ms() < until)
		sleep_ms(5);
	if (r == 0) {
		kill(c->pid, SIGKILL);
		waitpid(c->pid, &ws, 0);
		c->pid = -1;
		return -1;
	}
	c->pid = -1;
	return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

} // namespace

// Closes console's input, which ends it, and returns its status.
int finish(Child* c)
{
	for (int* fd : {&c->in, &c->out, &c->video})
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
	int status = reap(c, 5000);
	unstage(c);
	return status;
}

namespace {

// An integer member of a parsed object, within int.
int member_int(const nlohmann::json& obj, const char* name, int* out)
{
	auto it = obj.find(name);
	if (it == obj.end() || !it->is_number_integer())
		return 0;
	long long n = it->get<long long>();
	if (n < INT_MIN || n > INT_MAX)
		return 0;
	*out = (int)n;
	return 1;
}

int monitor(const nlohmann::json& obj, Ready::Monitor* m)
{
	if (!obj.is_object())
		return 0;
	auto id = obj.find("id");
	if (id == obj.end() || !id->is_string())
		return 0;
	m->key = id->get<std::string>();
	auto primary = obj.find("primary");
	m->primary = primary != obj.end() && primary->is_boolean() && primary->get<bool>();
	return member_int(obj, "number", &m->number) && member_int(obj, "x", &m->x) && member_int(obj, "y", &m->y) &&
	       member_int(obj, "width", &m->w) && member_int(obj, "height", &m->h);
}

// Reads the ready event: {"event":"ready","width":W,"height":H,"monitors":[{...},...]}.
int parse_ready(const std::string& line, Ready* r)
{
	nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
	if (!j.is_object() || j.value("event", nlohmann::json()) != "ready")
		return 0;
	if (!member_int(j, "width", &r->width) || !member_int(j, "height", &r->height))
		return 0;
	auto list = j.find("monitors");
	if (list == j.end() || !list->is_array() || list->empty())
		return 0;
	r->line = line;
	for (const nlohmann::json& obj : *list) {
		Ready::Monitor m;
		if (!monitor(obj, &m))
			return 0;
		r->monitors.push_back(m);
	}
	return 1;
}

// An acknowledgement line's requestId and ok; 0 when the line is none.
int parse_ack(const std::string& line, std::string* id, int* ok)
{
	nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
	if (!j.is_object())
		return 0;
	auto rid = j.find("requestId");
	auto k = j.find("ok");
	if (rid == j.end() || !rid->is_string() || k == j.end() || !k->is_boolean())
		return 0;
	*id = rid->get<std::string>();
	*ok = k->get<bool>();
	return 1;
}

// The monitor keys console knows, from a run of console --probe without
// RIVO_MONITOR_ID; empty when that run fails too.
std::string known_monitors(const Args& a)
{
	Child c;
	std::string line, keys;
	Ready r;
	if (!spawn(a, "--probe", 1, &c) && read_line(&c, ready_timeout_ms, &line) == 1 && parse_ready(line, &r))
		for (const Ready::Monitor& m : r.monitors)
			keys += (keys.empty() ? "" : ", ") + m.key;
	finish(&c);
	return keys;
}

std::string env_or(const char* name, const char* otherwise)
{
	const char* v = std::getenv(name);
	return v ? std::string("\"") + v + "\"" : otherwise;
}

// One sentence for each way console's start-up can fail.
int explain(int status, const Args& a)
{
	switch (status) {
	case 2:
		return fail("console refuses to run as the superuser (status 2); run host as an ordinary user, "
		            "or as root without --keep-root so that console runs as nobody.");
	case 3:
		return fail("console could not load libX11.so.6 and libXtst.so.6 (status 3); install the Debian "
		            "packages libx11-6 and libxtst6, or check LD_LIBRARY_PATH.");
	case 4:
		return fail("console found an X library without an entry point it needs (status 4); the "
		            "libX11.so.6 or libXtst.so.6 on the library path is not the real one.");
	case 5:
		return fail("console could not open the X display (status 5); DISPLAY is %s and must name a "
		            "running X server that %s may connect to.",
		            env_or("DISPLAY", "unset").c_str(),
		            geteuid() == 0 && !a.keep_root ? "the user nobody" : "this user");
	case 6:
		return fail("console could not use its video descriptor (status 6); host hands it the video "
		            "pipe on descriptor 3, so RIVO_VIDEO_FD must be unset or 3, and it is %s.",
		            env_or("RIVO_VIDEO_FD", "unset").c_str());
	case 7: {
		const char* want = a.monitor ? a.monitor : std::getenv("RIVO_MONITOR_ID");
		std::string keys = known_monitors(a);
		return fail("console knows no monitor \"%s\" (status 7); the monitors it knows are %s.",
		            want ? want : "", keys.empty() ? "unknown (console --probe failed too)" : keys.c_str());
	}
	case 125:
		return fail("could not become the user nobody to start console.");
	case 126:
		return fail("could not run console: the program did not start.");
	case -1:
		return fail("console did not end within 5 s of closing its output.");
	}
	if (status > 128)
		return fail("console was ended by signal %d before it reported its layout.", status - 128);
	return fail("console ended with status %d before it reported its layout.", status);
}

} // namespace

// Starts console and reads its ready event; on failure explains why.
int start(const Args& a, Child* c, Ready* r)
{
	signal(SIGPIPE, SIG_IGN);
	if (int s = spawn(a, nullptr, 0, c)) {
		finish(c);
		return s;
	}
	std::string line;
	int got = read_line(c, ready_timeout_ms, &line);
	if (got < 0) {
		kill(c->pid, SIGKILL);
		finish(c);
		return fail("console neither reported its layout nor ended within %d s.", ready_timeout_ms / 1000);
	}
	if (got == 0)
		return explain(finish(c), a);
	if (!parse_ready(line, r)) {
		finish(c);
		return fail("console's first line is not a ready event: %s", line.c_str());
	}
	return 0;
}

void send_line(Child* c, const std::string& line)
{
	std::string all = line + "\n";
	size_t done = 0;
	while (done < all.size()) {
		ssize_t n = write(c->in, all.data() + done, all.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return; // console has gone: its end shows when its output closes
		done += (size_t)n;
	}
}

namespace {

// ---- frames ------------------------------------------------------------------------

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

} // namespace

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

namespace {

// ---- layout ------------------------------------------------------------------------

int cmd_layout(const Args& a)
{
	Child c;
	Ready r;
	if (int s = start(a, &c, &r))
		return s;
	finish(&c);
	if (a.json) {
		std::printf("%s\n", r.line.c_str());
		return 0;
	}
	std::printf("console serves a monitor of %dx%d pixels; the layout:\n", r.width, r.height);
	std::printf("  %-6s  %-22s  %-7s  %-11s  %s\n", "number", "monitor", "primary", "position", "size");
	for (const Ready::Monitor& m : r.monitors) {
		char pos[32];
		std::snprintf(pos, sizeof pos, "%d,%d", m.x, m.y);
		std::printf("  %-6d  %-22s  %-7s  %-11s  %dx%d\n", m.number, m.key.c_str(), m.primary ? "yes" : "no", pos,
		            m.w, m.h);
	}
	return 0;
}

// ---- snapshot ----------------------------------------------------------------------

// Starts capture, with the pointer drawn into the frames when asked for.  A
// console that cannot draw it (no XFixes in the X server, or no libXfixes)
// answers ok false and sends its frames without it: that is said, and the
// job goes on.
void start_capture(Child* c, int pointer)
{
	if (!pointer) {
		send_line(c, "{\"action\":\"capture-start\"}");
		return;
	}
	send_line(c, "{\"action\":\"capture-start\",\"cursor\":true,\"requestId\":\"host-capture\"}");
	std::string line;
	std::string id;
	int ok = 0;
	if (read_line(c, ack_timeout_ms, &line) == 1 && !(parse_ack(line, &id, &ok) && ok))
		std::fprintf(stderr, "host: console cannot draw the pointer on this X server (it needs the XFixes "
		                     "extension and libXfixes.so.3); the frames come without it.\n");
}

int cmd_snapshot(const Args& a)
{
	const char* out = a.pos[0];
	Child c;
	Ready r;
	if (int s = start(a, &c, &r))
		return s;
	double t0 = now_ms();
	start_capture(&c, a.pointer);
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

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
	start_capture(&c, a.pointer);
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
	// every 100 ms, so this never passes 10 a second, while the time between
	// arrivals would, whenever one capture took longer than the next.
	if (frames > 1)
		std::printf("rate: %.2f frames a second after the first (credits at %.4g a second)\n",
		            (double)(frames - 1) * 1000.0 / (last - start), fps);
	std::printf("latency from credit to last byte: median %.1f ms, worst %.1f ms\n", median(latency),
	            *std::max_element(latency.begin(), latency.end()));
	if (cpu0 >= 0 && cpu1 >= 0)
		std::printf("console CPU: %.2f ms per frame\n", (cpu1 - cpu0) / (double)frames);
	return 0;
}

// ---- send --------------------------------------------------------------------------

const double alive_ms = 500;
const size_t max_line = 32766; // console ends its service on a longer line

struct Session {
	Child c;
	std::string own; // prefix of the identifiers host gives its own requests
	int bad = 0;     // lines that were not sent
	int sentinel = 0;
	int done = 0;
};

// An acknowledgement of one of host's own requests, or -1 when it is the
// user's: 1 for ok true, 0 for false.
int own_ack(const Session& s, const std::string& line, const std::string& id)
{
	std::string got;
	int ok;
	if (!parse_ack(line, &got, &ok) || got != s.own + id)
		return -1;
	return ok;
}

// Forwards one input line, numbered n; a line without a requestId gets
// "line-N" as its first member.
void forward(Session* s, std::string line, unsigned long n)
{
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	size_t first = line.find_first_not_of(" \t");
	if (first == std::string::npos)
		return;
	if (line[first] != '{') {
		s->bad++;
		fail("line %lu is not a JSON object, so it was not sent.", n);
		return;
	}
	if (line.size() > max_line || line.find('\0') != std::string::npos) {
		s->bad++;
		fail("line %lu is %s, so it was not sent.", n,
		     line.size() > max_line ? "longer than console accepts (32766 bytes)" : "holding a NUL byte");
		return;
	}
	if (line.find("\"requestId\"") == std::string::npos) {
		size_t after = line.find_first_not_of(" \t", first + 1);
		int empty = after != std::string::npos && line[after] == '}';
		line.insert(first + 1, "\"requestId\":\"line-" + std::to_string(n) + "\"" + (empty ? "" : ","));
	}
	send_line(&s->c, line);
}

// Prints the user's acknowledgements; notes the end of the session.
void answers(Session* s)
{
	std::string line;
	while (read_line(&s->c, 0, &line) == 1) {
		if (own_ack(*s, line, "end") >= 0) {
			s->done = 1;
			continue;
		}
		if (own_ack(*s, line, "enable") >= 0)
			continue;
		std::printf("%s\n", line.c_str());
		std::fflush(stdout);
	}
}

// Throws frames away: a "capture-start" among the lines must not leave
// console blocked on a full video pipe.
void drain(int fd)
{
	char buf[65536];
	while (read(fd, buf, sizeof buf) > 0) {
	}
}

int cmd_send(const Args& a)
{
	int in = 0;
	if (a.file && (in = open(a.file, O_RDONLY | O_CLOEXEC)) < 0)
		return fail("cannot read the request file %s: %s.", a.file, std::strerror(errno));
	Session s;
	s.own = "host-" + std::to_string(getpid()) + "-";
	Ready r;
	if (int st = start(a, &s.c, &r))
		return st;
	fcntl(s.c.video, F_SETFL, fcntl(s.c.video, F_GETFL) | O_NONBLOCK);
	send_line(&s.c, "{\"action\":\"enable\",\"requestId\":\"" + s.own + "enable\"}");
	std::string line;
	if (read_line(&s.c, ack_timeout_ms, &line) != 1 || own_ack(s, line, "enable") != 1) {
		int status = finish(&s.c);
		return fail("console did not grant the input lease (it answered \"%s\", status %d).", line.c_str(),
		            status);
	}
	std::string pending;
	unsigned long n = 0;
	int input_open = 1;
	double alive = now_ms(), ended = 0;
	while (!s.done) {
		double t = now_ms();
		if (t - alive >= alive_ms) {
			send_line(&s.c, "{\"action\":\"alive\"}");
			alive = t;
		}
		if (!input_open && t - ended > ack_timeout_ms) {
			finish(&s.c);
			return fail("console did not answer within %d s.", ack_timeout_ms / 1000);
		}
		pollfd p[3] = {{s.c.out, POLLIN, 0}, {s.c.video, POLLIN, 0}, {input_open ? in : -1, POLLIN, 0}};
		int wait = (int)std::max(1.0, alive + alive_ms - now_ms());
		if (poll(p, 3, wait) < 0 && errno != EINTR)
			break;
		if (p[1].revents)
			drain(s.c.video);
		if (p[0].revents) {
			char buf[4096];
			ssize_t got = read(s.c.out, buf, sizeof buf);
			if (got <= 0) {
				int status = finish(&s.c);
				return fail("console ended (status %d) before it had answered every request.", status);
			}
			s.c.pending.append(buf, (size_t)got);
			answers(&s);
		}
		if (!input_open || !p[2].revents)
			continue;
		char buf[65536];
		ssize_t got = read(in, buf, sizeof buf);
		if (got > 0) {
			pending.append(buf, (size_t)got);
			for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
				forward(&s, pending.substr(0, nl), ++n);
				pending.erase(0, nl + 1);
			}
			continue;
		}
		// The input has ended: a last line without a newline counts too.  The
		// closing request's answer comes after every earlier one, since
		// console answers in order.
		if (!pending.empty())
			forward(&s, pending, ++n);
		input_open = 0;
		ended = now_ms();
		send_line(&s.c, "{\"action\":\"alive\",\"requestId\":\"" + s.own + "end\"}");
	}
	finish(&s.c);
	if (in > 0)
		close(in);
	return s.bad ? 1 : 0; // each unsent line has had its sentence
}

// ---- drm ---------------------------------------------------------------------------

const struct {
	const char* name;
	uint32_t fourcc;
} formats[] = {
	{"XR24", RIVO_FORMAT_XR24},
	{"AR24", RIVO_FORMAT_AR24},
	{"XB24", RIVO_FORMAT_XB24},
	{"AB24", RIVO_FORMAT_AB24},
};

struct Drm {
	std::vector<uint8_t> src, cursor;
	uint32_t width = 0, height = 0, stride = 0, format = 0, ow = 0, oh = 0, cw = 0, ch = 0;
	int32_t cx = 0, cy = 0;
	int fitted = 0; // the output size was chosen, not given
};

// Output size under console's frame bounds: long side at most 1920, short
// side at most 1200, never enlarged, truncated toward zero.
void fit(uint32_t w, uint32_t h, uint32_t* ow, uint32_t* oh)
{
	double by_long = 1920.0 / std::max(w, h);
	double by_short = 1200.0 / std::min(w, h);
	double scale = std::min(std::min(by_long, by_short), 1.0);
	*ow = (uint32_t)(scale * w);
	*oh = (uint32_t)(scale * h);
}

int drm_args(const Args& a, Drm* d)
{
	if (!a.format || !a.size)
		return misuse("drm needs --format and --size (see host drm --help).");
	for (const auto& f : formats)
		if (!std::strcmp(f.name, a.format))
			d->format = f.fourcc;
	if (!d->format)
		return misuse("--format takes XR24, AR24, XB24 or AB24, not \"%s\".", a.format);
	if (!parse_size(a.size, UINT32_MAX, &d->width, &d->height))
		return misuse("--size takes WxH with whole numbers above 0, not \"%s\".", a.size);
	uint64_t stride = (uint64_t)d->width * 4;
	if (a.stride && !parse_uint(a.stride, 1, UINT32_MAX, &stride))
		return misuse("--stride takes a whole number of bytes above 0, not \"%s\".", a.stride);
	d->stride = (uint32_t)std::min<uint64_t>(stride, UINT32_MAX);
	if (a.out_size && !parse_size(a.out_size, UINT32_MAX, &d->ow, &d->oh))
		return misuse("--out-size takes WxH with whole numbers above 0, not \"%s\".", a.out_size);
	if (!a.out_size) {
		fit(d->width, d->height, &d->ow, &d->oh);
		d->fitted = 1;
	}
	if (!a.cursor && !a.cursor_size && !a.at)
		return 0;
	if (!a.cursor || !a.cursor_size)
		return misuse("a cursor needs both --cursor CUR.raw and --cursor-size WxH.");
	if (!parse_size(a.cursor_size, UINT32_MAX, &d->cw, &d->ch))
		return misuse("--cursor-size takes WxH with whole numbers above 0, not \"%s\".", a.cursor_size);
	if (a.at && !parse_point(a.at, &d->cx, &d->cy))
		return misuse("--at takes X,Y with whole numbers, not \"%s\".", a.at);
	return 0;
}

// Why rivo_drm_rgba refused: its rules, in the order it checks them.
int refused(const Drm& d, const char* in)
{
	uint64_t need = (uint64_t)d.stride * d.height;
	char out[64];
	std::snprintf(out, sizeof out, "%ux%u%s", d.ow, d.oh, d.fitted ? " (fitted to 1920x1200)" : "");
	if (d.width < 2 || d.width > 16384 || d.height < 2 || d.height > 16384)
		return fail("rivo_drm_rgba refused the call: the framebuffer size %ux%u is outside 2 to 16384 "
		            "pixels a side.",
		            d.width, d.height);
	if (d.ow < 2 || d.ow > RIVO_MAX_SIDE || d.oh < 2 || d.oh > RIVO_MAX_SIDE)
		return fail("rivo_drm_rgba refused the call: the output size %s is outside 2 to 1920 pixels a side.",
		            out);
	if ((uint64_t)d.ow * d.oh > RIVO_MAX_PIXELS)
		return fail("rivo_drm_rgba refused the call: the output size %s has more than 2304000 pixels "
		            "(1920x1200).",
		            out);
	if (d.stride < (uint64_t)d.width * 4)
		return fail("rivo_drm_rgba refused the call: the stride %u is less than 4 bytes times the width %u.",
		            d.stride, d.width);
	if (need > d.src.size())
		return fail("rivo_drm_rgba refused the call: %s holds %zu bytes, but %u rows of stride %u need "
		            "%llu.",
		            in, d.src.size(), d.height, d.stride, (unsigned long long)need);
	if (d.cw > RIVO_MAX_CURSOR || d.ch > RIVO_MAX_CURSOR)
		return fail("rivo_drm_rgba refused the call: the cursor %ux%u is larger than 128 pixels a side.",
		            d.cw, d.ch);
	if (d.src.size() > ((uint64_t)256 << 20))
		return fail("rivo_drm_rgba refused the call: %s is larger than 256 MiB.", in);
	return fail("rivo_drm_rgba refused the call.");
}

// libscanout.so: named, next to host, installed relative to it, or wherever
// the dynamic loader finds it.
void* load_scanout(const Args& a, std::string* tried)
{
	const char* named = a.scanout ? a.scanout : std::getenv("RIVO_SCANOUT");
	if (named && *named) {
		*tried = named;
		return dlopen(named, RTLD_NOW | RTLD_LOCAL);
	}
	std::string dir = self_dir();
	for (const char* rel : {"libscanout.so", INSTALLED_SCANOUT}) {
		std::string p = dir + "/" + rel;
		if (!access(p.c_str(), R_OK)) {
			*tried = p;
			return dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
		}
	}
	*tried = SCANOUT_SONAME;
	return dlopen(SCANOUT_SONAME, RTLD_NOW | RTLD_LOCAL);
}

int cmd_drm(const Args& a)
{
	const char* in = a.pos[0];
	const char* out = a.pos[1];
	Drm d;
	if (int s = drm_args(a, &d))
		return s;
	if (int s = read_file(in, "framebuffer", &d.src))
		return s;
	if (a.cursor) {
		if (int s = read_file(a.cursor, "cursor", &d.cursor))
			return s;
		// The library takes the cursor's length on trust: it must hold the
		// whole image it is said to be.
		uint64_t need = (uint64_t)d.cw * d.ch * 4;
		if (d.cw <= RIVO_MAX_CURSOR && d.ch <= RIVO_MAX_CURSOR && d.cursor.size() != need)
			return fail("the cursor %s holds %zu bytes, but a %ux%u cursor has %llu.", a.cursor,
			            d.cursor.size(), d.cw, d.ch, (unsigned long long)need);
	}
	std::string tried;
	void* lib = load_scanout(a, &tried);
	if (!lib)
		return fail("cannot load %s: %s.", tried.c_str(), dlerror());
	rivo_drm_rgba_fn convert;
	void* sym = dlsym(lib, "rivo_drm_rgba");
	std::memcpy(&convert, &sym, sizeof sym);
	if (!convert)
		return fail("%s has no function rivo_drm_rgba.", tried.c_str());
	// An output side above 1920 is refused by the library; the buffer never
	// needs to be larger than the bounds.
	std::vector<uint8_t> rgba((size_t)std::min(d.ow, RIVO_MAX_SIDE) * std::min(d.oh, RIVO_MAX_SIDE) * 4);
	double t0 = now_ms();
	int ok = convert(d.src.data(), d.src.size(), d.width, d.height, d.stride, d.format, rgba.data(), rgba.size(),
	                 d.ow, d.oh, a.cursor ? d.cursor.data() : nullptr, d.cw, d.ch, d.cx, d.cy);
	double t1 = now_ms();
	if (!ok)
		return refused(d, in);
	if (int s = write_png(out, rgba.data(), d.ow, d.oh))
		return s;
	std::printf("wrote %s: %ux%u pixels from a %ux%u %s framebuffer", out, d.ow, d.oh, d.width, d.height,
	            a.format);
	if (a.cursor)
		std::printf(" with a %ux%u cursor at %d,%d", d.cw, d.ch, d.cx, d.cy);
	std::printf("; rivo_drm_rgba took %.2f ms\n", t1 - t0);
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 2) {
		print_usage(stderr);
		return usage_status;
	}
	if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
		print_usage(stdout);
		return 0;
	}
	for (const Command& c : commands) {
		if (std::strcmp(c.name, argv[1]))
			continue;
		Args a;
		if (int s = parse(c, argc - 2, argv + 2, &a))
			return s;
		if (a.help) {
			print_help(c);
			return 0;
		}
		return c.run(a);
	}
	return misuse("there is no command \"%s\"; the commands are layout, snapshot, record, send, view and drm.",
	              argv[1]);
}
