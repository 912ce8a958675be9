#include "harness.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

const uid_t nobody = 65534;

[[noreturn]] void fail(const std::string& what)
{
	throw std::runtime_error(what + ": " + std::strerror(errno));
}

long long ms_since(std::chrono::steady_clock::time_point t)
{
	using namespace std::chrono;
	return duration_cast<milliseconds>(steady_clock::now() - t).count();
}

// Waits until fd is readable; false on timeout.
bool readable(int fd, int timeout_ms)
{
	pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, timeout_ms) > 0;
}

// The console binary and the stub libraries, copied once into a folder that
// the unprivileged user can read (the build tree may sit under /root).
struct Stage {
	fs::path dir;
	Stage()
	{
		char tmpl[] = "/tmp/rivo-console-XXXXXX";
		if (!mkdtemp(tmpl))
			fail("mkdtemp");
		dir = tmpl;
		// RIVO_TEST_CONSOLE runs the tests against another build, such as a
		// wrapper that starts the AArch64 binary under qemu.
		const char* console = std::getenv("RIVO_TEST_CONSOLE");
		fs::copy_file(console ? console : CONSOLE_PATH, dir / "console");
		fs::copy(STUB_DIR, dir / "stubs", fs::copy_options::recursive);
		for (auto& e : fs::recursive_directory_iterator(dir))
			chmod(e.path().c_str(), e.is_directory() ? 0755 : 0755);
		chmod(dir.c_str(), 0755);
	}
	~Stage() { fs::remove_all(dir); }
};

const Stage& stage()
{
	static Stage s;
	return s;
}

bool dropped_env(const char* kv)
{
	static const char* const drop[] = {"DISPLAY=", "RIVO_", "LD_LIBRARY_PATH=", "XAUTHORITY="};
	for (const char* d : drop)
		if (!std::strncmp(kv, d, std::strlen(d)))
			return true;
	return false;
}

std::vector<std::string> child_env(const Launch& run)
{
	std::vector<std::string> env;
	for (char** e = environ; *e; e++)
		if (!dropped_env(*e))
			env.push_back(*e);
	if (!run.display.empty())
		env.push_back("DISPLAY=" + run.display);
	if (!run.libs.empty())
		env.push_back("LD_LIBRARY_PATH=" + run.libs);
	for (auto& [k, v] : run.env)
		env.push_back(k + "=" + v);
	return env;
}

std::vector<char*> pointers(std::vector<std::string>& v)
{
	std::vector<char*> p;
	for (auto& s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// In the child: put the pipe ends on 0, 1, 2 and the video descriptor and
// close everything else, so console sees exactly what a host gives it.
void place_descriptors(int in, int out, int err, int video_src, int video)
{
	int a = fcntl(in, F_DUPFD, 1000), b = fcntl(out, F_DUPFD, 1000), c = fcntl(err, F_DUPFD, 1000);
	int v = fcntl(video_src, F_DUPFD, 1000);
	dup2(a, 0);
	dup2(b, 1);
	dup2(c, 2);
	if (video < 0) {
		close_range(3, ~0U, 0);
		return;
	}
	rlimit r;
	getrlimit(RLIMIT_NOFILE, &r);
	if (r.rlim_cur <= (rlim_t)video) { // only the superuser may raise the hard limit
		r.rlim_cur = video + 1;
		if (r.rlim_max < r.rlim_cur)
			r.rlim_max = r.rlim_cur;
		setrlimit(RLIMIT_NOFILE, &r);
	}
	dup2(v, video);
	if (video > 3)
		close_range(3, video - 1, 0);
	close_range(video + 1, ~0U, 0);
}

void drop_root()
{
	if (setgroups(0, nullptr) || setresgid(nobody, nobody, nobody) || setresuid(nobody, nobody, nobody))
		_exit(120);
}

} // namespace

// ---- Xvfb ------------------------------------------------------------------------

Xvfb::Xvfb(const std::string& screen) : Xvfb(screen, {})
{
}

// A server started with -shmem leaves its framebuffer's segment behind when
// it ends; it is removed here, so that no segment outlives the test (a
// later process given the same pid would seem to own it).
Xvfb::~Xvfb()
{
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
		for (int id : segments_of(pid_))
			shmctl(id, IPC_RMID, nullptr);
	}
	if (!dir_.empty())
		fs::remove_all(dir_);
}

Display* Xvfb::open() const
{
	Display* d = XOpenDisplay(name_.c_str());
	if (!d)
		throw std::runtime_error("cannot open " + name_);
	return d;
}

// ---- console ---------------------------------------------------------------------

Console::Console(const Launch& run)
{
	int in[2], out[2], err[2], vid[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		fail("pipe2");
	if (!run.video_file.empty()) {
		vid[0] = -1;
		vid[1] = open(run.video_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (vid[1] < 0)
			fail("open " + run.video_file);
	} else if (run.video_socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, vid) : pipe2(vid, O_CLOEXEC))
		fail("video descriptor");
	std::string path = (stage().dir / "console").string();
	if (!run.program.empty()) {
		// Another build of console, staged beside the first under a name of its own.
		fs::path other = stage().dir / ("console-" + std::to_string(std::hash<std::string>{}(run.program)));
		if (!fs::exists(other)) {
			fs::copy_file(run.program, other);
			chmod(other.c_str(), 0755);
		}
		path = other.string();
	}
	std::vector<std::string> args = {path};
	args.insert(args.end(), run.args.begin(), run.args.end());
	std::vector<std::string> env = child_env(run);
	auto argv = pointers(args);
	auto envp = pointers(env);

	pid_ = fork();
	if (pid_ < 0)
		fail("fork");
	if (pid_ == 0) {
		place_descriptors(in[0], out[1], err[1], vid[1], run.video);
		for (int fd : run.closed)
			close(fd);
		if (run.nonblocking)
			for (int fd : {1, run.video})
				if (fd >= 0)
					fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
		if (geteuid() == 0 && !run.as_root)
			drop_root();
		execve(path.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	close(vid[1]);
	in_ = in[1];
	out_ = out[0];
	err_ = err[0];
	video_ = vid[0];
	signal(SIGPIPE, SIG_IGN);
}

Console::~Console()
{
	if (status_ == -2 && pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
	}
	for (int fd : {in_, out_, err_, video_})
		if (fd >= 0)
			close(fd);
}

void Console::send(const std::string& bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
		if (n <= 0)
			return;
		done += (size_t)n;
	}
}

bool Console::offer(const std::string& bytes)
{
	int flags = fcntl(in_, F_GETFL);
	fcntl(in_, F_SETFL, flags | O_NONBLOCK);
	ssize_t n = write(in_, bytes.data(), bytes.size());
	fcntl(in_, F_SETFL, flags);
	return n == (ssize_t)bytes.size();
}

void Console::close_input()
{
	close(in_);
	in_ = -1;
}

void Console::close_video()
{
	close(video_);
	video_ = -1;
}

void Console::close_output()
{
	close(out_);
	out_ = -1;
	eof_ = true;
}

std::string Console::line(int timeout_ms)
{
	auto start = std::chrono::steady_clock::now();
	for (;;) {
		size_t nl = pending_.find('\n');
		if (nl != std::string::npos) {
			std::string l = pending_.substr(0, nl);
			pending_.erase(0, nl + 1);
			return l;
		}
		long long left = timeout_ms - ms_since(start);
		if (eof_ || left <= 0 || !readable(out_, (int)left))
			return "";
		char buf[4096];
		ssize_t n = read(out_, buf, sizeof buf);
		if (n <= 0) {
			eof_ = true;
			return "";
		}
		pending_.append(buf, (size_t)n);
	}
}

std::string Console::rest(int timeout_ms)
{
	auto start = std::chrono::steady_clock::now();
	while (!eof_) {
		long long left = timeout_ms - ms_since(start);
		if (left <= 0 || !readable(out_, (int)left))
			break;
		char buf[4096];
		ssize_t n = read(out_, buf, sizeof buf);
		if (n <= 0)
			eof_ = true;
		else
			pending_.append(buf, (size_t)n);
	}
	std::string all;
	all.swap(pending_);
	return all;
}

bool Console::video(void* buf, size_t n, int timeout_ms)
{
	auto start = std::chrono::steady_clock::now();
	char* p = (char*)buf;
	while (n) {
		long long left = timeout_ms - ms_since(start);
		if (left <= 0 || !readable(video_, (int)left))
			return false;
		ssize_t got = read(video_, p, n);
		if (got <= 0)
			return false;
		p += got;
		n -= (size_t)got;
	}
	return true;
}

std::string Console::errors()
{
	std::string all;
	char buf[4096];
	while (readable(err_, 1000)) {
		ssize_t n = read(err_, buf, sizeof buf);
		if (n <= 0)
			break;
		all.append(buf, (size_t)n);
	}
	return all;
}

int Console::wait(int timeout_ms)
{
	if (status_ != -2)
		return status_;
	auto start = std::chrono::steady_clock::now();
	int ws = 0;
	while (waitpid(pid_, &ws, WNOHANG) == 0) {
		if (ms_since(start) > timeout_ms) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
			return status_ = -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
	return status_;
}

Outcome run_to_end(const Launch& run)
{
	Console c(run);
	c.close_input();
	std::string out = c.rest();
	int status = c.wait();
	return {status, out, c.errors()};
}

std::string stub(const std::string& name)
{
	return (stage().dir / "stubs" / name).string();
}

// ---- RandR -----------------------------------------------------------------------

unsigned long atom(Display* d, const char* name)
{
	return XInternAtom(d, name, False);
}

void set_monitor(Display* d, const char* name, int primary, int x, int y, int w, int h)
{
	XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
	m->name = atom(d, name);
	m->primary = primary;
	m->automatic = False;
	m->x = x;
	m->y = y;
	m->width = w;
	m->height = h;
	m->mwidth = w / 4;
	m->mheight = h / 4;
	XRRSetMonitor(d, DefaultRootWindow(d), m);
	XRRFreeMonitors(m);
	XSync(d, False);
}

// ---- servers with more arguments, shared memory ----------------------------------

Xvfb::Xvfb(const std::string& screen, const std::vector<std::string>& extra, unsigned user)
{
	std::vector<std::string> args = {"Xvfb", "-nolisten", "tcp", "-noreset", "-screen", "0", screen};
	args.insert(args.end(), extra.begin(), extra.end());
	name_ = spawn(args, user);
	if (name_.empty())
		throw std::runtime_error("Xvfb did not start");
}

// Starts the server of args with -displayfd as `user` (when not 0 and the
// tests run as root); its display name, empty when it did not start.
std::string Xvfb::spawn(std::vector<std::string> args, unsigned user)
{
	int fds[2];
	if (pipe(fds))
		fail("pipe");
	args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
	auto argv = pointers(args);
	pid_ = fork();
	if (pid_ < 0)
		fail("fork");
	if (pid_ == 0) {
		int quiet = ::open("/dev/null", O_RDWR);
		dup2(quiet, 0);
		dup2(quiet, 1);
		dup2(quiet, 2);
		close(fds[0]);
		if (user && geteuid() == 0 && (setgroups(0, nullptr) || setresgid(user, user, user) ||
		                               setresuid(user, user, user)))
			_exit(120);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	close(fds[1]);
	std::string number;
	char c;
	auto start = std::chrono::steady_clock::now();
	while (ms_since(start) < 20000 && readable(fds[0], 20000) && read(fds[0], &c, 1) == 1 && c != '\n')
		number += c;
	close(fds[0]);
	return number.empty() ? "" : ":" + number;
}

// ---- Xorg with the dummy video driver ----------------------------------------------

namespace {

// A mode line for w x h at 60 Hz with short blanking; the dummy driver takes
// any timing within the monitor's ranges below.
std::string mode_line(const std::string& mode)
{
	int w = 0, h = 0;
	if (std::sscanf(mode.c_str(), "%dx%d", &w, &h) != 2)
		throw std::invalid_argument("mode " + mode);
	int ht = w + 160, vt = h + 30;
	char line[200];
	std::snprintf(line, sizeof line, "  Modeline \"%s\" %.2f %d %d %d %d %d %d %d %d\n", mode.c_str(),
	              ht * vt * 60 / 1e6, w, w + 48, w + 80, ht, h, h + 3, h + 8, vt);
	return line;
}

// No input devices of its own (XTest's are enough), no VT switching.
std::string dummy_config(const std::vector<std::string>& modes)
{
	int vw = 0, vh = 0;
	std::string lines, names;
	for (const std::string& m : modes) {
		int w = 0, h = 0;
		std::sscanf(m.c_str(), "%dx%d", &w, &h);
		vw = std::max(vw, w);
		vh = std::max(vh, h);
		lines += mode_line(m);
		names += " \"" + m + "\"";
	}
	return "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n"
	       "  Option \"AutoEnableDevices\" \"false\"\n  Option \"DontVTSwitch\" \"true\"\nEndSection\n"
	       "Section \"Device\"\n  Identifier \"card\"\n  Driver \"dummy\"\n  VideoRam 256000\nEndSection\n"
	       "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\n"
	       "  Option \"ReducedBlanking\" \"true\"\n" +
	       lines +
	       "EndSection\n"
	       "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"card\"\n  Monitor \"monitor\"\n"
	       "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Modes" +
	       names + "\n    Virtual " + std::to_string(vw) + " " + std::to_string(vh) +
	       "\n  EndSubSection\nEndSection\n";
}

} // namespace

Xvfb::Xvfb(const Dummy& screen)
{
	// Xorg takes a configuration file by absolute path only from root.
	if (geteuid() != 0)
		throw NoServer("Xorg with the dummy driver needs root to start with its own configuration");
	char tmpl[] = "/tmp/rivo-xorg-XXXXXX";
	if (!mkdtemp(tmpl))
		fail("mkdtemp");
	dir_ = tmpl;
	fs::create_directory(dir_ + "/conf.d");
	std::ofstream(dir_ + "/xorg.conf") << dummy_config(screen.modes);
	name_ = spawn({"Xorg", "-nolisten", "tcp", "-noreset", "-novtswitch", "-sharevts", "-config",
	               dir_ + "/xorg.conf", "-configdir", dir_ + "/conf.d", "-logfile", dir_ + "/log"},
	              0);
	if (!name_.empty())
		return;
	std::ifstream log(dir_ + "/log");
	std::string line, errors;
	while (std::getline(log, line))
		if (line.find("(EE)") != std::string::npos)
			errors += "\n  " + line;
	fs::remove_all(dir_);
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		waitpid(pid_, nullptr, 0);
	}
	pid_ = -1;
	throw NoServer("Xorg with the dummy driver did not start" + (errors.empty() ? "" : ":" + errors));
}

std::vector<int> segments_of(pid_t pid)
{
	std::vector<int> ids;
	std::ifstream in("/proc/sysvipc/shm");
	std::string line;
	std::getline(in, line); // column names
	while (std::getline(in, line)) {
		std::istringstream f(line);
		long key, id, perms, size, cpid;
		if (f >> key >> id >> perms >> size >> cpid && cpid == pid)
			ids.push_back((int)id);
	}
	return ids;
}

std::string keymap(const std::string& name)
{
	std::string out;
	FILE* p = popen(("xkbcomp -xkb " + name + " - 2>/dev/null").c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	pclose(p);
	return out;
}

std::string json_string(const std::string& s)
{
	std::string out;
	for (char c : s) {
		unsigned char b = (unsigned char)c;
		if (c == '"' || c == '\\')
			out += '\\';
		if (c == '\n')
			out += "\\n";
		else if (c == '\r')
			out += "\\r";
		else if (c == '\t')
			out += "\\t";
		else if (b < 0x20) {
			char e[8];
			std::snprintf(e, sizeof e, "\\u%04x", b);
			out += e;
		} else
			out += c;
	}
	return out;
}

std::string from_json(const std::string& s)
{
	std::string out;
	auto put = [&](unsigned long c) {
		if (c < 0x80) {
			out += (char)c;
		} else if (c < 0x800) {
			out += (char)(0xc0 | (c >> 6));
			out += (char)(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			out += (char)(0xe0 | (c >> 12));
			out += (char)(0x80 | ((c >> 6) & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		} else {
			out += (char)(0xf0 | (c >> 18));
			out += (char)(0x80 | ((c >> 12) & 0x3f));
			out += (char)(0x80 | ((c >> 6) & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		}
	};
	static const char plain[] = "nrtbf";
	static const char meant[] = "\n\r\t\b\f";
	for (size_t i = 1; i + 1 < s.size(); i++) {
		if (s[i] != '\\') {
			out += s[i];
			continue;
		}
		char e = s[++i];
		if (e != 'u') {
			const char* k = std::strchr(plain, e);
			out += k && e ? meant[k - plain] : e;
			continue;
		}
		unsigned long c = std::stoul(s.substr(i + 1, 4), nullptr, 16);
		i += 4;
		if (c >= 0xd800 && c < 0xdc00 && i + 6 < s.size() && s[i + 1] == '\\') {
			unsigned long low = std::stoul(s.substr(i + 3, 4), nullptr, 16);
			c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
			i += 6;
		}
		put(c);
	}
	return out;
}

int xrandr(const std::string& display, std::vector<std::string> args)
{
	args.insert(args.begin(), {"xrandr", "-display", display});
	std::vector<char*> argv;
	for (auto& a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int quiet = open("/dev/null", O_WRONLY); // deleting a missing monitor is expected to fail
		dup2(quiet, 2);
		execvp("xrandr", argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

static void environment(const std::string& display)
{
	setenv("DISPLAY", display.c_str(), 1);
	setenv("LANG", "C.UTF-8", 1);
	setenv("LC_ALL", "C.UTF-8", 1);
	setenv("QT_QPA_PLATFORM", "xcb", 1);
	setenv("NO_AT_BRIDGE", "1", 1);
	setenv("XDG_RUNTIME_DIR", "/tmp", 1);
	setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
	unsetenv("XMODIFIERS");
}

pid_t launch_program(const std::vector<std::string>& args, const std::string& display, int in, int out)
{
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(in >= 0 ? in : null, 0);
		dup2(out >= 0 ? out : null, 1);
		dup2(null, 2);
		for (int fd = 3; fd < 1024; fd++)
			close(fd); // the other ends of its pipes, so that its input ends
		environment(display);
		std::vector<char*> argv;
		for (const std::string& a : args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	return pid;
}

Ran run_program(const std::vector<std::string>& args, const std::string& display, const std::string& input,
                bool out)
{
	int in[2], o[2];
	if (pipe(in) || pipe(o))
		throw std::runtime_error("pipe");
	pid_t pid = launch_program(args, display, in[0], out ? o[1] : -1);
	close(in[0]);
	close(o[1]);
	signal(SIGPIPE, SIG_IGN);
	for (size_t k = 0; k < input.size();) {
		ssize_t n = write(in[1], input.data() + k, input.size() - k);
		if (n <= 0)
			break;
		k += (size_t)n;
	}
	close(in[1]);
	Ran r = {-1, ""};
	char b[65536];
	ssize_t n;
	while (out && readable(o[0], 20000) && (n = read(o[0], b, sizeof b)) > 0)
		r.out.append(b, (size_t)n);
	close(o[0]);
	// A program that never ends (an xclip left waiting for a transfer that
	// was dropped) fails its case rather than hanging the test.
	int st = 0;
	pid_t got = 0;
	for (int i = 0; i < 2000 && (got = waitpid(pid, &st, WNOHANG)) == 0; i++)
		usleep(10000);
	if (got == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

bool event_piece(const std::string& line, std::string* text, bool* more)
{
	const std::string head = "{\"event\":\"clipboard\",\"text\":\"";
	if (line.rfind(head, 0) != 0)
		return false;
	size_t end = head.size();
	while (end < line.size() && line[end] != '"')
		end += line[end] == '\\' ? 2 : 1;
	if (end >= line.size())
		return false;
	std::string tail = line.substr(end);
	*more = tail == "\",\"more\":true}";
	*text = from_json(line.substr(head.size() - 1, end - head.size() + 2));
	return *more || tail == "\"}";
}

Piped::Piped(const std::vector<std::string>& args, const std::string& display)
{
	int in[2], out[2];
	if (pipe(in) || pipe(out))
		throw std::runtime_error("pipe");
	pid_ = launch_program(args, display, in[0], out[1]);
	close(in[0]);
	close(out[1]);
	to_ = in[1];
	from_ = out[0];
}

Piped::~Piped()
{
	close(to_);
	close(from_);
	kill(pid_, SIGTERM);
	waitpid(pid_, nullptr, 0);
}

void Piped::say(const std::string& bytes)
{
	signal(SIGPIPE, SIG_IGN);
	for (size_t k = 0; k < bytes.size();) {
		ssize_t n = write(to_, bytes.data() + k, bytes.size() - k);
		if (n <= 0)
			return;
		k += (size_t)n;
	}
}

std::string Piped::line(int timeout_ms)
{
	for (;;) {
		size_t nl = buf_.find('\n');
		if (nl != std::string::npos) {
			std::string l = buf_.substr(0, nl);
			buf_.erase(0, nl + 1);
			return l;
		}
		char b[65536];
		ssize_t n;
		if (!readable(from_, timeout_ms) || (n = read(from_, b, sizeof b)) <= 0)
			return "";
		buf_.append(b, (size_t)n);
	}
}
