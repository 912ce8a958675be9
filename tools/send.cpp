// send: host send.  Holds the input lease while it forwards request lines
// from standard input or a file to console, giving those without a
// requestId one, and prints every acknowledgement.
#include "host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const double alive_ms = 500;
const size_t max_line = 32766; // console ends its service on a longer line

struct Session {
	Child c;
	std::string own; // prefix of the identifiers host gives its own requests
	int bad = 0;     // lines that were not sent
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

} // namespace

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
