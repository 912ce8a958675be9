// host: drives console and scanout exactly as a host application does, one
// subcommand per job.  console is started with pipes on its standard input
// and output and the video pipe on descriptor 3; scanout is loaded with
// dlopen and rivo_drm_rgba looked up by name.
//
//   host layout [--json]
//   host snapshot OUT.png [--monitor KEY] [--cursor]
//   host record DIR --frames N [--fps F] [--cursor]
//   host send [--file F]
//   host view [--monitor KEY] [--listen ADDR:PORT] [--tls] [--cert FILE --key FILE] [--cursor] [--fps F]
//   host clipboard get | set [TEXT] | watch
//   host drm IN.raw --format XR24|AR24|XB24|AB24 --size WxH [--stride S]
//            [--out-size WxH] [--cursor CUR.raw --cursor-size WxH --at X,Y] OUT.png
//
// console and libscanout.so are looked for next to this program (the build
// tree), then where an installation puts them, unless --console, --scanout,
// RIVO_CONSOLE or RIVO_SCANOUT name them.  console refuses the superuser, so
// as root it is started as the user nobody from a copy that user can run.
// Every misuse and failure ends in one sentence on standard error and a
// non-zero status: 2 for a wrong command line, 1 for everything else.
//
// This file is the command line: its options, the subcommands and their
// help, and the messages every subcommand ends with, with the little they
// all use (the clock, the program's folder).  Console as host's child is
// child.cpp's; each subcommand has a file of its own: layout in child.cpp,
// snapshot and record in frames.cpp, send in send.cpp, view in view.cpp,
// clipboard in clipboard.cpp and drm in drm.cpp.
#include "host.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

void sleep_ms(double ms)
{
	if (ms <= 0)
		return;
	timespec t = {(time_t)(ms / 1000), (long)(std::fmod(ms, 1000.0) * 1000000.0)};
	while (nanosleep(&t, &t) && errno == EINTR) {
	}
}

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
	{"--tls", nullptr, &Args::tls},
	{"--cert", &Args::cert, nullptr},
	{"--key", &Args::key, nullptr},
	{"--help", nullptr, &Args::help},
	{"-h", nullptr, &Args::help},
};

struct Command {
	const char* name;
	int (*run)(const Args&);
	size_t positional;   // how many operands it takes
	const char* allowed; // its options, each followed by a space
	const char* usage;
	const char* help;
	size_t optional = 0; // operands it may take beyond those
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
	 "Grants frame credits at F a second (default 10; above 10 console is asked\n"
	 "for frames that often, at most 60 a second),\n"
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
	{"view", cmd_view, 0, "--monitor --listen --allow-remote --tls --cert --key --cursor --fps --console --keep-root ",
	 "host view [--monitor KEY] [--listen ADDR:PORT] [--tls] [--cert FILE --key FILE] [--cursor] [--fps F]",
	 "Serves a page that shows the monitor live and drives its pointer and keyboard,\n"
	 "prints the page's address once and runs until interrupted.  The address holds\n"
	 "a random token that the page needs; one page controls at a time.  Changes go\n"
	 "to the page as pictures of the tiles that changed; while much of the screen\n"
	 "keeps moving, as H.264 video that the browser decodes (WebCodecs), where it\n"
	 "can; what holds still is sent again exact.  An address other machines reach\n"
	 "is served over HTTPS only; the certificate's SHA-256 fingerprint is printed\n"
	 "under the address, to compare with the one the browser shows.\n"
	 "  --monitor KEY   the monitor to show and drive\n"
	 "  --fps F         frames a second at most, 1 to 60 (default 30); the page's pace\n"
	 "                  of drawing them lowers the rate where it cannot keep up\n"
	 "  --listen A:P    the address and port to listen on (default 127.0.0.1 and a\n"
	 "                  free port); one that is not a loopback address gets TLS\n"
	 "  --tls           HTTPS on a loopback address too\n"
	 "  --cert FILE     the certificate to serve (PEM, a chain whole) instead of the\n"
	 "                  one kept in ~/.config/rivo; read again on SIGHUP\n"
	 "  --key FILE      its private key (PEM)\n"
	 "  --cursor        draw the pointer into the frames rather than the page's own\n"},
	{"clipboard", cmd_clipboard, 1, "--console --keep-root ",
	 "host clipboard get | set [TEXT] | watch",
	 "The desktop's clipboard (CLIPBOARD, and PRIMARY for set) as text.\n"
	 "  get             print the text on the clipboard as it is, nothing added; nothing\n"
	 "                  when it is empty\n"
	 "  set [TEXT]      put TEXT (else all of standard input: UTF-8 without NUL, at most\n"
	 "                  16 MiB) on the clipboard and return once it is there; a process\n"
	 "                  stays in the background to hand it to the programs that paste,\n"
	 "                  until another program copies something or it gets SIGTERM\n"
	 "  watch           print the text on the clipboard, then every text copied, each\n"
	 "                  a JSON string on a line of its own, until ended\n",
	 1},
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
	size_t most = c.positional + c.optional;
	if (a->pos.size() > most)
		return misuse("%s takes %s%zu operand%s, but \"%s\" is one too many (see host %s --help).", c.name,
		              c.optional ? "at most " : "", most, most == 1 ? "" : "s", a->pos[most], c.name);
	if (a->pos.size() < c.positional)
		return misuse("%s needs %zu operand%s (see host %s --help).", c.name, c.positional,
		              c.positional == 1 ? "" : "s", c.name);
	return 0;
}

} // namespace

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

namespace {

int parse_int(const char* s, int32_t* out)
{
	int neg = *s == '-';
	uint64_t v;
	if (!parse_uint(s + neg, 0, (uint64_t)INT32_MAX + neg, &v))
		return 0;
	*out = (int32_t)(neg ? -(int64_t)v : (int64_t)v);
	return 1;
}

} // namespace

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
	return misuse("there is no command \"%s\"; the commands are layout, snapshot, record, send, view, clipboard and "
	              "drm.",
	              argv[1]);
}
