// clipboard: host clipboard get | set [TEXT] | watch.  The desktop's
// clipboard for scripts, through console's clipboard-watch and
// clipboard-set.
//
// get turns the watch on and prints the text it reports first, which is
// the text on the clipboard then.  watch prints that and every later one,
// a JSON string a line.  set gives console the text in pieces under the
// lease; console owns the selections only while it runs, so set forks: the
// forked host starts console, sets the text, tells the waiting command line
// how it went and stays in the background, its standard descriptors on
// /dev/null, until the watch reports that another program owns CLIPBOARD or
// a signal ends it.
#include "host.hpp"
#include "message.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Last: it brings Xlib's macros, which no header after it may meet.
#include "clipboard.hpp"

namespace {

const double alive_ms = 500;
// Bytes of UTF-8 a clipboard-set piece holds: escaped for JSON a byte
// takes 6 at most, so a piece's line stays within console's 32766.
const size_t piece_bytes = 5000;

const char* const watch_on = "{\"action\":\"clipboard-watch\",\"on\":true,\"requestId\":\"watch\"}";

// Bytes of s from `from` on that make at most `most` bytes, ending between
// characters.
size_t cut(const std::string& s, size_t from, size_t most)
{
	size_t n = std::min(most, s.size() - from);
	while (from + n < s.size() && n > 0 && ((unsigned char)s[from + n] & 0xc0) == 0x80)
		n--;
	return n;
}

// Waits for the answer to requestId id, other lines passing by: 1 for ok
// true, 0 for false, -1 when console ended or did not answer in time.
int answer(Child* c, const std::string& id)
{
	std::string line, got;
	int ok;
	for (;;) {
		if (read_line(c, ack_timeout_ms, &line) != 1)
			return -1;
		if (parse_ack(line, &got, &ok) && got == id)
			return ok;
	}
}

// One line of console's: the piece of a clipboard event's text appended to
// *text; 1 when the text is whole, 0 when more follows, -1 when the line is
// no clipboard event.
int event_piece(const std::string& line, std::string* text)
{
	nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
	if (!j.is_object() || j.value("event", "") != "clipboard")
		return -1;
	auto t = j.find("text");
	if (t == j.end() || !t->is_string())
		return -1;
	text->append(t->get_ref<const std::string&>());
	return j.value("more", false) ? 0 : 1;
}

// The next whole text console reports, waiting at most wait_ms for each of
// its lines: 1 with it, 0 when console ended, -1 on timeout.
int next_text(Child* c, int wait_ms, std::string* text)
{
	std::string line;
	text->clear();
	for (;;) {
		int got = read_line(c, wait_ms, &line);
		if (got != 1)
			return got;
		if (event_piece(line, text) == 1)
			return 1;
	}
}

// Starts console with the watch on; on failure says why.
int start_watch(const Args& a, Child* c)
{
	Ready r;
	if (int s = start(a, c, &r))
		return s;
	send_line(c, watch_on);
	int ok = answer(c, "watch");
	if (ok == 1)
		return 0;
	finish(c);
	if (ok == 0)
		return fail("console cannot follow the clipboard: the X server lacks the XFixes extension or "
		            "libXfixes.so.3 is missing.");
	return fail("console did not answer the clipboard watch within %d s.", ack_timeout_ms / 1000);
}

int clip_get(const Args& a)
{
	Child c;
	if (int s = start_watch(a, &c))
		return s;
	std::string text;
	int got = next_text(&c, ack_timeout_ms, &text);
	int status = finish(&c);
	if (got == 0)
		return fail("console ended (status %d) before it reported the clipboard's text.", status);
	if (got < 0)
		return fail("the program that owns the clipboard gave no text within %d s (it does not answer, offers "
		            "no text, or marks it secret).",
		            ack_timeout_ms / 1000);
	if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout))
		return fail("cannot write the clipboard's text to standard output: %s.", std::strerror(errno));
	return 0;
}

// Each text a line, as a JSON string; the end of the output (a reader
// that has had enough) ends the watch too.
int clip_watch(const Args& a)
{
	Child c;
	if (int s = start_watch(a, &c))
		return s;
	std::string text;
	int got;
	while ((got = next_text(&c, 60000, &text)) != 0) {
		if (got < 0)
			continue;
		std::string line = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
		line += '\n';
		if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout)) {
			finish(&c);
			return 0;
		}
	}
	int status = finish(&c);
	return fail("console ended (status %d) while it watched the clipboard.", status);
}

// ---- set ---------------------------------------------------------------------------

// The text to set: the operand, else all of standard input; on a wrong
// one says why.
int text_to_set(const Args& a, std::string* text)
{
	if (a.pos.size() > 1) {
		*text = a.pos[1];
		if (text->size() > max_clipboard)
			return misuse("the text is %zu bytes; the clipboard takes 16 MiB (16777216 bytes) at most.",
			              text->size());
		if (!clipboard_text(*text))
			return misuse("the text is not UTF-8.");
		return 0;
	}
	char buf[65536];
	ssize_t n;
	while ((n = read(0, buf, sizeof buf)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return fail("cannot read standard input: %s.", std::strerror(errno));
		text->append(buf, (size_t)n);
		if (text->size() > max_clipboard)
			return fail("standard input holds more than the 16 MiB (16777216 bytes) the clipboard takes.");
	}
	if (!clipboard_text(*text))
		return fail("standard input is not UTF-8 text without NUL bytes, which is all the clipboard takes.");
	return 0;
}

// clipboard-set in pieces, each answered before the next goes, the lease
// renewed on the way; the last answer comes once console owns both
// selections.
int set_pieces(Child* c, const std::string& text)
{
	send_line(c, "{\"action\":\"enable\",\"requestId\":\"enable\"}");
	if (answer(c, "enable") != 1)
		return fail("console did not grant the input lease.");
	double alive = now_ms();
	size_t done = 0;
	for (unsigned long n = 0;; n++) {
		if (now_ms() - alive >= alive_ms) {
			send_line(c, "{\"action\":\"alive\"}");
			alive = now_ms();
		}
		size_t k = cut(text, done, piece_bytes);
		int more = done + k < text.size();
		std::string id = "piece-" + std::to_string(n);
		send_line(c, "{\"action\":\"clipboard-set\",\"text\":" + nlohmann::json(text.substr(done, k)).dump() +
		                 (more ? ",\"more\":true" : "") + ",\"requestId\":\"" + id + "\"}");
		int ok = answer(c, id);
		if (ok < 0)
			return fail("console did not answer the clipboard's text within %d s.", ack_timeout_ms / 1000);
		if (!ok)
			return fail("console refused the clipboard's text (it could not own the selections).");
		done += k;
		if (!more)
			break;
	}
	send_line(c, "{\"action\":\"disable\"}");
	return 0;
}

volatile sig_atomic_t ended;

void end_background(int)
{
	ended = 1;
}

// Until the watch reports another owner of CLIPBOARD, console ends, or a
// signal comes.  The signals are blocked but while the wait runs, so none
// slips in between a look at `ended` and the wait.
void stay(Child* c)
{
	sigset_t block, during;
	sigemptyset(&block);
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		sigaddset(&block, sig);
		struct sigaction sa = {};
		sa.sa_handler = end_background;
		sigaction(sig, &sa, nullptr);
	}
	sigprocmask(SIG_BLOCK, &block, &during);
	send_line(c, watch_on);
	std::string line, text;
	while (!ended) {
		if (read_line(c, 0, &line) == 1) {
			if (event_piece(line, &text) >= 0)
				return;
			continue;
		}
		pollfd p = {c->out, POLLIN, 0};
		if (ppoll(&p, 1, nullptr, &during) < 0)
			continue;
		char buf[4096];
		ssize_t n = read(c->out, buf, sizeof buf);
		if (n <= 0)
			return; // console has ended
		c->pending.append(buf, (size_t)n);
	}
}

void to_null()
{
	int null = open("/dev/null", O_RDWR | O_CLOEXEC);
	for (int fd = 0; fd < 3; fd++)
		dup2(null, fd);
	if (null > 2)
		close(null);
}

// The forked host: sets the text, says how it went through `told` (one
// byte, the command line's status) and, when set, stays in the background.
int background(const Args& a, const std::string& text, int told)
{
	setsid();
	Child c;
	c.err = open("/dev/null", O_WRONLY | O_CLOEXEC);
	Ready r;
	int status = start(a, &c, &r);
	if (!status && (status = set_pieces(&c, text)) != 0)
		finish(&c);
	if (!status)
		to_null();
	unsigned char byte = (unsigned char)status;
	ssize_t n = write(told, &byte, 1);
	close(told);
	if (status || n != 1)
		return status;
	stay(&c);
	finish(&c);
	return 0;
}

int clip_set(const Args& a)
{
	std::string text;
	if (int s = text_to_set(a, &text))
		return s;
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		return fail("cannot make a pipe for the background process: %s.", std::strerror(errno));
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		return fail("cannot start the background process: %s.", std::strerror(errno));
	if (pid == 0) {
		close(p[0]);
		_exit(background(a, text, p[1]));
	}
	close(p[1]);
	unsigned char byte;
	ssize_t n;
	while ((n = read(p[0], &byte, 1)) < 0 && errno == EINTR) {
	}
	close(p[0]);
	if (n != 1)
		return fail("the background process ended before the text was set.");
	return byte;
}

struct Clip {
	const char* name;
	int (*run)(const Args&);
	size_t operands; // at most, after its name
};

const Clip clips[] = {
	{"get", clip_get, 0},
	{"set", clip_set, 1},
	{"watch", clip_watch, 0},
};

} // namespace

int cmd_clipboard(const Args& a)
{
	for (const Clip& c : clips) {
		if (std::strcmp(c.name, a.pos[0]))
			continue;
		if (a.pos.size() > c.operands + 1)
			return misuse("clipboard %s takes %s, but \"%s\" is one too many (see host clipboard --help).", c.name,
			              c.operands ? "one operand" : "no operand", a.pos[c.operands + 1]);
		return c.run(a);
	}
	return misuse("clipboard takes get, set or watch, not \"%s\" (see host clipboard --help).", a.pos[0]);
}
