// child: console as host's child.  Finds console and starts it on its
// pipes, as the user nobody from a copy when host runs as root; reads its
// answers (the ready event, acknowledgements); says why a start-up failed;
// ends it.  host layout, which prints console's first answer, is here too.
#include "host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int ready_timeout_ms = 20000; // generous: console may run under an emulator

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
void place_fds(int in, int out, int video)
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
		if (c->err >= 0)
			dup2(c->err, 2);
		place_fds(i[0], o[1], v[1]);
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

} // namespace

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

namespace {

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

// Closes console's input, which ends it, and returns its status.  A
// console that was stopped is let go on, so that it sees the end of its
// input and releases what it holds; one that has not ended within wait_ms
// is killed, holding whatever it held: a console that stays stopped (as
// under a debugger) cannot release anything.
int finish_within(Child* c, int wait_ms)
{
	for (int* fd : {&c->in, &c->out, &c->video, &c->err})
		if (*fd >= 0) {
			close(*fd);
			*fd = -1;
		}
	if (c->pid > 0)
		kill(c->pid, SIGCONT);
	int status = reap(c, wait_ms);
	unstage(c);
	return status;
}

int finish(Child* c)
{
	return finish_within(c, 5000);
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

} // namespace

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

namespace {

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
