// host view: the monitor in a browser.  One page (index.html, view.js,
// view.css) is served over HTTP and talks over one WebSocket: frames go to
// it as pictures of the tiles that changed (tiles.cpp, jpeg.cpp) or, while
// much of the screen keeps moving, as H.264 video drawn inside the tiles
// that changed (video.cpp), and tiles that hold still go again exact
// (webp.cpp), all in one message a frame (packet.cpp); its pointer, keys
// and pasted text come back as console's own requests, checked and written
// anew (message.cpp).  This file is the HTTP server, the WebSocket and the
// page's session with console; TLS under them is tls.cpp's, and the
// certificate kept for it certificate.cpp's.
//
// Everything runs on one thread in one asio loop, and nothing in it waits:
// the listener, the page's connections and console's three pipes (video,
// output and input, written from a bounded queue as console reads).  The
// page's credit paces console: console is asked for changed frames at most
// --fps a second, and a frame is asked for only while fewer than
// max_unseen frames sent are not yet drawn at the page, by their numbers,
// so a slow page or network lowers the rate instead of building a queue.
// console's answers to the page's requests go back to the page, so it can
// say what console refused.  While a page has control, console's clipboard
// watch is on and the texts copied on the desktop go to the page as console
// reports them.
//
// Safety: the address printed holds a random token; the first answer
// through it sets a cookie with a secret of this start's, and the page then
// takes the token out of its address, so that neither the address bar, the
// tab's history nor a picture of the screen holds it (the browser's list of
// pages visited keeps the address as it was opened).  Every request must carry
// the token or the cookie (403 otherwise); the WebSocket also checks its
// Origin; one page controls at a time, a second one is refused unless it
// asks to take control, and then the first is told so and closed.  A
// listener other machines can reach is served over TLS only (tls.cpp), and
// a loopback one with --tls.  Whatever comes from outside has a bound:
// connections without the token or the cookie (max_strangers, head_time,
// the TLS handshake included), lines for console (max_lines), messages and
// frames for the page (max_notes, max_unseen, max_copied).
#include "certificate.hpp"
#include "host.hpp"
#include "jpeg.hpp"
#include "message.hpp"
#include "origin.hpp"
#include "packet.hpp"
#include "scanout.h"
#include "tiles.hpp"
#include "tls.hpp"
#include "video.hpp"
#include "webp.hpp"

// Before asio: Boost 1.74 uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// ---- the page's files ------------------------------------------------------------

struct File {
	const char* name;
	const char* type;
	std::string body;
};

File files[] = {
	{"index.html", "text/html; charset=utf-8", {}},
	{"view.js", "text/javascript; charset=utf-8", {}},
	{"view.css", "text/css; charset=utf-8", {}},
};

int slurp(const std::string& path, std::string* out)
{
	FILE* f = std::fopen(path.c_str(), "rb");
	if (!f)
		return 0;
	char buf[65536];
	size_t n;
	out->clear();
	while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
		out->append(buf, n);
	int ok = !std::ferror(f);
	std::fclose(f);
	return ok;
}

// The file a path after the token names; the bare address is the page.
const File* find_file(const std::string& rest)
{
	std::string name = rest.empty() ? "index.html" : rest;
	for (const File& f : files)
		if (name == f.name)
			return &f;
	return nullptr;
}

// The page beside the program (the build tree) or where an installation
// puts it.
int load_page()
{
	std::string dir = self_dir();
	for (const char* rel : {"view", INSTALLED_VIEW}) {
		std::string at = dir + "/" + rel + "/";
		int all = 1;
		for (File& f : files)
			all = all && slurp(at + f.name, &f.body);
		if (all)
			return 0;
	}
	return fail("found the page's files neither in %s/view nor in %s/%s.", dir.c_str(), dir.c_str(),
	            INSTALLED_VIEW);
}

// ---- the token and the cookie ----------------------------------------------------

// Both are 128 bits from the kernel's random source, as hex, new every
// start; the cookie's name has the port, as a browser sends cookies to
// every port of a host.
std::string token;
std::string cookie_name;
std::string cookie_secret;

int make_secret(std::string* out)
{
	unsigned char raw[16];
	ssize_t got = getrandom(raw, sizeof raw, 0);
	if (got != (ssize_t)sizeof raw) {
		int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
		got = fd >= 0 ? read(fd, raw, sizeof raw) : -1;
		if (fd >= 0)
			close(fd);
		if (got != (ssize_t)sizeof raw)
			return fail("cannot read the system's random source for the page's token.");
	}
	static const char hex[] = "0123456789abcdef";
	out->clear();
	for (unsigned char b : raw) {
		*out += hex[b >> 4];
		*out += hex[b & 15];
	}
	OPENSSL_cleanse(raw, sizeof raw);
	return 0;
}

// Whether text is the secret, in a time that does not depend on where they
// differ.
int same_secret(beast::string_view text, const std::string& secret)
{
	return text.size() == secret.size() && CRYPTO_memcmp(text.data(), secret.data(), secret.size()) == 0;
}

// The rest of a request path after "/TOKEN/"; 0 when the token is not there.
int after_token(beast::string_view target, std::string* rest)
{
	size_t n = token.size();
	if (target.size() < n + 2 || target[0] != '/' || target[n + 1] != '/')
		return 0;
	if (!same_secret(target.substr(1, n), token))
		return 0;
	*rest = std::string(target.substr(n + 2));
	return 1;
}

// Whether a Cookie header ("a=1; b=2") holds this start's cookie.
int has_cookie(beast::string_view cookies)
{
	while (!cookies.empty()) {
		size_t end = cookies.find(';');
		beast::string_view pair = cookies.substr(0, end);
		cookies = end == beast::string_view::npos ? beast::string_view() : cookies.substr(end + 1);
		while (!pair.empty() && pair.front() == ' ')
			pair.remove_prefix(1);
		size_t eq = pair.find('=');
		if (eq != beast::string_view::npos && pair.substr(0, eq) == cookie_name &&
		    same_secret(pair.substr(eq + 1), cookie_secret))
			return 1;
	}
	return 0;
}

// The cookie the first answer through the token sets: for this host's
// pages only (no script reads it, no other site's request carries it),
// ending with the browser, and under TLS sent over TLS only.
std::string set_cookie(int secure)
{
	return cookie_name + "=" + cookie_secret + "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

// ---- state -----------------------------------------------------------------------

// A page connected over the WebSocket, plain or under TLS: what the rest
// of the host tells it (Viewer below).
class Page : public std::enable_shared_from_this<Page> {
public:
	virtual ~Page() = default;
	virtual void note(std::string msg) = 0;
	virtual void frame(std::string msg) = 0;
	virtual void copied(std::string line) = 0;
	virtual void displaced() = 0;
};

Child console;
int loopback = 1;
int tls = 0;          // HTTPS and WSS
int pointer = 0;      // the pointer is drawn into the frames
int status = 0;       // the exit status once the loop ends
asio::io_context* io; // the one loop

std::shared_ptr<Page> controller; // the page in control, if any

// Frames: the one read last, the one sent last, and the credit.  header
// and pixels hold the frame being read and the frame being offered alike,
// which one buffer can do because one credit at most is outstanding: console
// sends no next frame until the host grants a credit, and the host grants
// one only while the frame read last is being offered (the offer runs to
// its end before the loop reads again) or once it has been offered, found
// unchanged or failed to encode, so the buffer being read is never the one
// being offered: the next header's read waits meanwhile, with no byte to
// take.  Once offered, the frame becomes the one sent last (have, swapped
// in), which a page that comes anew is sent whole, console sending nothing
// while the screen holds still.
uint32_t header[3];
std::vector<uint8_t> pixels;
std::vector<uint8_t> have;
uint32_t have_w, have_h;
int fps = 30;
int owed;          // console holds a credit: a frame is on its way
int unoffered;     // pixels hold a frame the page has not been offered
double arrived;    // when the frame read last was complete
uint32_t numbered; // the number of the last frame sent
int unseen;        // frames sent that the page has not drawn yet
int blank;         // the page has no picture yet: the next frame goes whole

// Frames sent and not yet drawn, at most: three keep console capturing the
// next frame while the page decodes one and draws the one before (two
// gave 15 to 20 frames a second where three give 24 to 26, on a loaded
// 2-core machine with the page in headless chromium).
const int max_unseen = 3;

// Tiles sent exact in one message at most: the rest go with the next, so
// one message never holds the loop for long.
const size_t max_exact = 160;

// Tiles due to go out exact go with the next frame while frames come; a
// message of their own only once none has come for this long, so that they
// never take a frame's place at the page.
const double quiet_ms = 100;

Blurred blurred; // tiles the page has only approximately (tiles.hpp)
Motion motion;   // whether frames go as video (tiles.hpp)
int decodes;     // the page decodes the video
int streaming;   // the last frame went as video: the page's decoder follows the stream
int key_due;     // the page asked for a key frame: it lost a picture of the video

std::unique_ptr<asio::steady_timer> settling; // for the next tile due to go out exact

// ---- console's input -------------------------------------------------------------

// Lines go to console from the loop, never waiting: a queue written as
// console reads.  The page's requests are taken while fewer than max_lines
// wait; one that lets go (a key or button up, release-all, disable) is taken
// up to twice that, so that whatever a page pressed is let go even while
// console is slow.  The host's own lines (capture, and the disable when a
// page goes) are always taken: a credit is asked for once at a time, and a
// line the same as the last one waiting is not queued twice, so a page's
// comings and goings add one disable at most between its own requests.
std::unique_ptr<asio::posix::stream_descriptor> input;
std::deque<std::string> lines; // each with its line feed; the first is being written
int writing;
const size_t max_lines = 64;

void write_line()
{
	if (writing || lines.empty() || !input)
		return;
	writing = 1;
	asio::async_write(*input, asio::buffer(lines.front()), [](error_code ec, size_t) {
		writing = 0;
		if (ec) {
			// console has gone: its end shows when its output closes
			lines.clear();
			return;
		}
		lines.pop_front();
		write_line();
	});
}

void queue_line(const std::string& line)
{
	lines.push_back(line + "\n");
	write_line();
}

// One of the host's own lines.
void to_console(const std::string& line)
{
	if (lines.size() > (size_t)writing && lines.back() == line + "\n")
		return;
	queue_line(line);
}

// A page's request: 0 when it is refused, console being too far behind.
int page_to_console(const Message& m)
{
	if (lines.size() >= (m.releases ? 2 * max_lines : max_lines))
		return 0;
	queue_line(m.line);
	return 1;
}

void credit()
{
	if (owed)
		return;
	owed = 1;
	to_console("{\"action\":\"capture-credit\"}");
}

// ---- the page's WebSocket --------------------------------------------------------

void offer();
void fresh_page();
void drawn(uint32_t n);
void can_decode(int yes);

// Close codes of the page's own: refused while another page is in control,
// and control taken by another page.
const websocket::close_code refused_code = static_cast<websocket::close_code>(4409);
const websocket::close_code displaced_code = static_cast<websocket::close_code>(4410);

// Text messages waiting to go to a page that does not read: more closes it.
const size_t max_notes = 256;

// Bytes of clipboard lines waiting to go to a page: a 16 MiB text of the
// plainest characters is 17 MiB of lines, one escaped throughout six times
// that; this bound takes four times the text.
const size_t max_copied = 64 << 20;

// ---- the desktop's clipboard -----------------------------------------------------

// console's clipboard event lines are the page's messages as they stand.
// A page that takes control gets the text on the clipboard then (console
// reports it when the watch is turned on), so the rest of a text that was
// going to the page before it is not for it: skipped to its last line.
int copy_open; // the last clipboard line seen had more after it
int copy_skip; // the lines up to the end of the text under way go to no page

void watch_clipboard(int on)
{
	copy_skip = on && copy_open;
	to_console(on ? "{\"action\":\"clipboard-watch\",\"on\":true}" : "{\"action\":\"clipboard-watch\",\"on\":false}");
}

// Stream: beast::tcp_stream, or tls_stream under TLS.
template <class Stream> class Viewer : public Page {
public:
	Viewer(Stream&& s, int take) : ws(std::move(s)), taking(take) {}

	// Takes the upgrade request; control goes to this page unless another
	// has it and this one does not ask to take it.
	void accept(http::request<http::string_body> req)
	{
		ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(10), true});
		ws.read_message_max(max_message);
		ws.async_accept(req, [self = me()](error_code ec) { self->accepted(ec); });
	}

	// A text message, in order after the others.
	void note(std::string msg) override
	{
		if (notes.size() >= max_notes) {
			gone();
			shut(websocket::close_reason(websocket::close_code::policy_error, "messages not read"));
			return;
		}
		notes.push_back(std::move(msg));
		write_next();
	}

	// A frame: at most max_unseen wait, which the credit keeps to; a page
	// that says it drew frames it never read finds the newest in place of
	// the last one waiting, so it holds max_unseen at most all the same.
	void frame(std::string msg) override
	{
		if (waiting.size() >= (size_t)max_unseen)
			waiting.pop_back();
		waiting.push_back(std::make_shared<std::string>(std::move(msg)));
		write_next();
	}

	// A line of a text copied on the desktop, in order after the others.
	// They have a queue of their own, as a large text has thousands; past
	// max_copied bytes waiting the page does not read, and is closed.
	void copied(std::string line) override
	{
		if (copied_bytes + line.size() > max_copied) {
			gone();
			shut(websocket::close_reason(websocket::close_code::policy_error, "messages not read"));
			return;
		}
		copied_bytes += line.size();
		copies.push_back(std::move(line));
		write_next();
	}

	// Another page has taken control: this one is told so and closed.
	void displaced() override
	{
		shut(websocket::close_reason(displaced_code, "another page took control"));
	}

private:
	websocket::stream<Stream> ws;
	beast::flat_buffer in;
	std::deque<std::string> notes;
	std::deque<std::string> copies;
	size_t copied_bytes = 0;
	std::deque<std::shared_ptr<std::string>> waiting; // frames
	std::shared_ptr<std::string> out;
	int taking;
	int closing = 0;

	std::shared_ptr<Viewer> me() { return std::static_pointer_cast<Viewer>(shared_from_this()); }

	void accepted(error_code ec)
	{
		if (ec)
			return;
		if (controller && !taking) {
			shut(websocket::close_reason(refused_code, "another page is in control"));
			return;
		}
		if (controller) {
			// Whatever the other page held is let go before this one leads.
			controller->displaced();
			to_console("{\"action\":\"disable\"}");
		}
		controller = shared_from_this();
		watch_clipboard(1);
		fresh_page();
		// How the pointer shows, the longest text a request takes and the
		// longest message: the page cuts what it types into pieces of both.
		note(std::string("{\"cursor\":") + (pointer ? "true" : "false") + ",\"maxText\":" +
		     std::to_string(max_text) + ",\"maxMessage\":" + std::to_string(max_message) + "}");
		offer();
		read_next();
	}

	void shut(websocket::close_reason why)
	{
		if (closing)
			return;
		closing = 1;
		ws.async_close(why, [self = me()](error_code) {});
	}

	void read_next()
	{
		ws.async_read(in, [self = me()](error_code ec, size_t) { self->got(ec); });
	}

	void got(error_code ec)
	{
		if (ec) {
			gone();
			return;
		}
		std::string msg = beast::buffers_to_string(in.data());
		in.consume(in.size());
		Message m;
		int kind = ws.got_text() ? parse_message(msg.data(), msg.size(), &m) : msg_bad;
		if (kind == msg_bad) {
			// Not a message the page sends: nothing of it reaches console.
			gone();
			shut(websocket::close_reason(websocket::close_code::policy_error));
			return;
		}
		if (controller.get() != this) {
			read_next(); // taken over: the close is on its way
			return;
		}
		if (kind == msg_request)
			request(m);
		else if (kind == msg_drawn)
			drawn(m.frame);
		else if (kind == msg_video)
			can_decode(m.decodes);
		else if (kind == msg_key)
			key_due = 1;
		read_next();
	}

	// A request console is too far behind to take is answered here: the
	// page slows down.  One that lets go cannot be refused: the page loses
	// control, and everything is let go at once.
	void request(const Message& m)
	{
		if (page_to_console(m))
			return;
		if (m.releases) {
			gone();
			shut(websocket::close_reason(websocket::close_code::try_again_later, "console is not keeping up"));
			return;
		}
		note(m.id.empty() ? std::string("{\"busy\":true}")
		                  : "{\"answer\":\"" + m.id + "\",\"ok\":false,\"busy\":true}");
	}

	// The page has gone: everything it held is let go at once.
	void gone()
	{
		if (controller.get() != this)
			return;
		controller.reset();
		unseen = 0;
		to_console("{\"action\":\"disable\"}");
		watch_clipboard(0);
	}

	void write_next()
	{
		if (out || closing)
			return;
		if (!notes.empty()) {
			out = std::make_shared<std::string>(std::move(notes.front()));
			notes.pop_front();
			ws.binary(false);
		} else if (!copies.empty()) {
			copied_bytes -= copies.front().size();
			out = std::make_shared<std::string>(std::move(copies.front()));
			copies.pop_front();
			ws.binary(false);
		} else if (!waiting.empty()) {
			out = std::move(waiting.front());
			waiting.pop_front();
			ws.binary(true);
		} else {
			return;
		}
		ws.async_write(asio::buffer(*out), [self = me()](error_code ec, size_t) {
			self->out.reset();
			if (ec) {
				self->notes.clear();
				self->copies.clear();
				self->copied_bytes = 0;
				self->waiting.clear();
				return;
			}
			self->write_next();
		});
	}
};

uint64_t area(const std::vector<Rect>& rects)
{
	uint64_t a = 0;
	for (const Rect& r : rects)
		a += (uint64_t)r.w * r.h;
	return a;
}

// A page that comes anew has nothing: the frame sent last goes to it whole,
// and its video starts with a key frame once it says it decodes it.
void fresh_page()
{
	blurred = Blurred();
	motion = Motion();
	unseen = 0;
	blank = 1;
	decodes = 0;
	streaming = 0;
	key_due = 0;
}

// The page drew frame n, and every frame before it.
void drawn(uint32_t n)
{
	uint32_t after = numbered - n; // frames sent after n
	if (after >= (uint32_t)unseen)
		return;
	unseen = (int)after;
	offer();
}

void can_decode(int yes)
{
	decodes = yes;
	streaming = 0;
}

// The changed tiles of f as one access unit of the video, drawn inside
// them; a fresh stream, starting with a key frame, when frames went as
// tiles before or the page asked for one.  0 when the encoder fails: the
// frame then goes as tiles, and the next video frame is a key frame.
int put_video(const Shot& f, const std::vector<Rect>& rects, std::string* msg)
{
	std::string unit;
	int keyed;
	if (!video_encode(f.pixels, f.w, f.h, fps, f.arrived, !streaming || key_due, &unit, &keyed)) {
		streaming = 0;
		return 0;
	}
	packet_video(rects, unit, keyed, msg);
	streaming = 1;
	key_due = 0;
	return 1;
}

// The changed tiles of f as JPEGs: quick when they cover over a quarter of
// the frame, sharp otherwise.
int put_tiles(const Shot& f, const std::vector<Rect>& rects, std::string* msg)
{
	Grade g = area(rects) * 4 > (uint64_t)f.w * f.h ? quick : sharp;
	std::string bytes;
	for (const Rect& r : rects) {
		if (!jpeg_tile(f, r, g, &bytes))
			return 0;
		packet_picture(r, bytes, msg);
	}
	return 1;
}

// The tiles of f due to go out exact, as lossless pictures.
int put_exact(const Shot& f, double now, std::string* msg)
{
	std::vector<Rect> exact;
	settle(&blurred, f.w, f.h, now, max_exact, &exact);
	std::string bytes;
	for (const Rect& r : exact) {
		if (!webp_tile(f, r, &bytes))
			return 0;
		packet_picture(r, bytes, msg);
	}
	return !exact.empty();
}

// The message for frame f: the tiles that changed since prev, the frame
// the page has (all of them without one), as video or as JPEGs, and the
// approximate tiles that have held still long enough, exact.  0 when
// there is nothing to send or a picture cannot be made.
int frame_message(const Shot& f, const uint8_t* prev, std::string* msg)
{
	std::vector<Rect> rects;
	changed_tiles(prev, f.pixels, f.w, f.h, &rects);
	size_t all = (size_t)((f.w + tile_side - 1) / tile_side) * ((f.h + tile_side - 1) / tile_side);
	int video = moving(&motion, tile_count(rects), all) && decodes;
	double now = now_ms();
	packet_start(f, msg);
	if (!rects.empty() && !(video && put_video(f, rects, msg))) {
		streaming = 0;
		if (!put_tiles(f, rects, msg))
			return 0;
	}
	blur(&blurred, f.w, f.h, rects, now);
	put_exact(f, now, msg);
	if (msg->size() == packet_header)
		return 0;
	packet_finish(f, now_ms(), msg);
	return 1;
}

// The frame read last, new to the page; sent, it becomes the frame sent
// last.
int new_message(std::string* msg)
{
	unoffered = 0;
	Shot f = {pixels.data(), header[1], header[2], arrived, numbered + 1};
	// A page that asked for a key frame lost a picture: every tile goes.
	int same = !blank && !key_due && have_w == f.w && have_h == f.h && have.size() == pixels.size();
	if (!frame_message(f, same ? have.data() : nullptr, msg))
		return 0;
	key_due = 0; // every tile went, as video from a key frame or as pictures
	have.swap(pixels);
	have_w = f.w;
	have_h = f.h;
	return 1;
}

// The frame sent last, to a page that has nothing yet: all of it.
int whole_message(std::string* msg)
{
	Shot f = {have.data(), have_w, have_h, now_ms(), numbered + 1};
	return frame_message(f, nullptr, msg);
}

// The tiles of the frame sent last that have held still long enough, exact.
int settled_message(std::string* msg)
{
	double now = now_ms();
	Shot f = {have.data(), have_w, have_h, now, numbered + 1};
	if (have.empty())
		return 0;
	packet_start(f, msg);
	if (!put_exact(f, now, msg))
		return 0;
	packet_finish(f, now_ms(), msg);
	return 1;
}

// Wakes offer when the next approximate tile is due to go out exact and
// no frame has come for quiet_ms.
void settle_later()
{
	double due = settle_due(blurred);
	if (!due || !controller)
		return;
	if (due < arrived + quiet_ms)
		due = arrived + quiet_ms;
	double wait = due - now_ms();
	settling->expires_after(std::chrono::microseconds((long long)((wait > 0 ? wait : 0) * 1000)));
	settling->async_wait([](error_code ec) {
		if (!ec)
			offer();
	});
}

// Sends the page what it lacks, while it has fewer than max_unseen frames
// to draw: the frame read last, the whole picture to a page that has none,
// or tiles due to go out exact.  With nothing to send, or fewer frames at
// the page than it may have, console is granted a credit.
void offer()
{
	if (!controller || unseen >= max_unseen)
		return;
	std::string msg;
	int sent;
	// console captures the next frame while this one is encoded, where the
	// page has room for both: the read of it waits for the loop, by which
	// time this one is out of pixels.
	if (unoffered && unseen + 1 < max_unseen)
		credit();
	if (unoffered)
		sent = new_message(&msg);
	else if (blank && !have.empty())
		sent = whole_message(&msg);
	else
		sent = now_ms() - arrived >= quiet_ms && settled_message(&msg);
	if (sent) {
		blank = 0;
		unseen++;
		numbered++;
		controller->frame(std::move(msg));
	}
	if (!unoffered && unseen < max_unseen)
		credit();
	settle_later();
}

// ---- console's pipes -------------------------------------------------------------

std::unique_ptr<asio::posix::stream_descriptor> video, output;
asio::streambuf said(65536); // console's output: acknowledgement lines

void quit(int s)
{
	status = s;
	io->stop();
}

void read_header();

void read_pixels()
{
	pixels.resize(header[0]);
	asio::async_read(*video, asio::buffer(pixels), [](error_code ec, size_t) {
		if (ec) {
			quit(fail("console's video stream ended in the middle of a frame."));
			return;
		}
		owed = 0;
		unoffered = 1;
		arrived = now_ms();
		offer();
		read_header();
	});
}

void read_header()
{
	asio::async_read(*video, asio::buffer(header, sizeof header), [](error_code ec, size_t) {
		if (ec) {
			quit(fail("console's video stream ended."));
			return;
		}
		uint64_t want = (uint64_t)header[1] * header[2] * 4;
		if (header[0] != want || header[1] == 0 || header[2] == 0 || header[1] > RIVO_MAX_SIDE ||
		    header[2] > RIVO_MAX_SIDE || (uint64_t)header[1] * header[2] > RIVO_MAX_PIXELS) {
			quit(fail("console sent a frame header that does not fit its pixels."));
			return;
		}
		read_pixels();
	});
}

// A clipboard event line of console's goes to the page in control; 0 when
// the line is none.
int copied_line(const std::string& line)
{
	static const std::string head = "{\"event\":\"clipboard\",";
	if (line.compare(0, head.size(), head))
		return 0;
	int skip = copy_skip;
	copy_open = line.ends_with(",\"more\":true}");
	copy_skip = copy_skip && copy_open;
	if (controller && !skip)
		controller->copied(line);
	return 1;
}

// One line of console's: an answer to one of the page's requests goes back
// to the page; the host's own lines carry no requestId, and anything else
// is no concern of the page's.
void heard(const std::string& line)
{
	if (copied_line(line))
		return;
	std::string id, answer;
	int ok;
	if (controller && parse_ack(line, &id, &ok) && page_answer(id, ok, &answer))
		controller->note(std::move(answer));
}

// console's output ends only when console does.
void read_output()
{
	asio::async_read_until(*output, said, '\n', [](error_code ec, size_t n) {
		if (ec == asio::error::not_found) {
			said.consume(said.size()); // longer than any line console writes
		} else if (ec) {
			quit(fail("console ended."));
			return;
		} else {
			std::string line(asio::buffers_begin(said.data()), asio::buffers_begin(said.data()) + (long)n - 1);
			said.consume(n);
			heard(line);
		}
		read_output();
	});
}

// ---- HTTP ------------------------------------------------------------------------

const size_t max_header = 8192;

// How a request is admitted: by the token in its path (the rest after it
// in *rest), by the cookie (the whole path after its slash), or not.
enum { refused, by_token, by_cookie };

int admitted(const http::request<http::string_body>& req, std::string* rest)
{
	if (after_token(req.target(), rest))
		return by_token;
	beast::string_view t = req.target();
	if (t.empty() || t[0] != '/' || !has_cookie(req[http::field::cookie]))
		return refused;
	*rest = std::string(t.substr(1));
	return by_cookie;
}

// Without the token or the cookie nothing is there; with either, the
// page's files, read only.
http::status http_status(const http::request<http::string_body>& req, int known, const File* file)
{
	if (!known)
		return http::status::forbidden;
	if (!file)
		return http::status::not_found;
	if (req.method() != http::verb::get && req.method() != http::verb::head)
		return http::status::method_not_allowed;
	return http::status::ok;
}

// The headers of every answer: nothing of it kept, framed, sniffed or
// told where it came from; under TLS, HTTPS only from then on.
void set_headers(http::response<http::string_body>* res)
{
	res->set(http::field::server, "rivo-host");
	res->set(http::field::cache_control, "no-store");
	res->set("Referrer-Policy", "no-referrer");
	res->set("X-Content-Type-Options", "nosniff");
	res->set("X-Frame-Options", "DENY");
	res->set("Content-Security-Policy",
	         "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; "
	         "form-action 'none'");
	if (tls)
		res->set(http::field::strict_transport_security, "max-age=31536000");
}

// Connections that have not yet shown the token or the cookie, oldest
// first: at most max_strangers, each with head_time for the TLS handshake
// and as much for a request head.  A new one beyond the bound closes the
// oldest, so that a crowd of idle or stalled connections neither holds the
// host's descriptors nor keeps the page out for long.
class Stranger {
public:
	virtual ~Stranger() = default;
	// Closed to make room; the pending read ends, and with it the session.
	virtual void evict() = 0;
};

std::list<Stranger*> strangers;
const size_t max_strangers = 32;
const std::chrono::seconds head_time(5);

// Stream: beast::tcp_stream, or tls_stream under TLS.
template <class Stream> class HttpSession : public Stranger, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
	template <class... A> explicit HttpSession(A&&... a) : stream(std::forward<A>(a)...)
	{
		place = strangers.insert(strangers.end(), this);
	}

	~HttpSession() override { known(); }

	// Under TLS the handshake comes first: a stranger's, within head_time.
	void start()
	{
		beast::get_lowest_layer(stream).expires_after(head_time);
		if constexpr (under_tls)
			tls_handshake(stream, [self = me()](error_code ec) {
				if (!ec)
					self->run();
			});
		else
			run();
	}

	void evict() override
	{
		known();
		beast::get_lowest_layer(stream).close();
	}

private:
	static constexpr int under_tls = std::is_same_v<Stream, tls_stream>;
	Stream stream;
	beast::flat_buffer buf;
	std::optional<http::request_parser<http::string_body>> parser;
	http::response<http::string_body> res;
	std::list<Stranger*>::iterator place;
	int stranger = 1;

	std::shared_ptr<HttpSession> me() { return this->shared_from_this(); }

	void run()
	{
		parser.emplace();
		parser->header_limit(max_header);
		parser->body_limit(0);
		beast::get_lowest_layer(stream).expires_after(head_time);
		http::async_read(stream, buf, *parser, [self = me()](error_code ec, size_t) { self->got(ec); });
	}

	void known()
	{
		if (!stranger)
			return;
		strangers.erase(place);
		stranger = 0;
	}

	void got(error_code ec)
	{
		if (ec)
			return;
		http::request<http::string_body> req = parser->release();
		std::string rest;
		int how = admitted(req, &rest);
		if (how != refused)
			known();
		if (how != refused && (rest == "ws" || rest == "ws?take") && websocket::is_upgrade(req)) {
			if (same_origin(std::string(req[http::field::origin]), std::string(req[http::field::host]), loopback,
			                tls)) {
				beast::get_lowest_layer(stream).expires_never();
				std::make_shared<Viewer<Stream>>(std::move(stream), rest == "ws?take")->accept(std::move(req));
				return;
			}
			how = refused;
		}
		answer(req, how, rest);
	}

	// The page through the token also sets the cookie, which admits its
	// address without the token from then on.
	void answer(const http::request<http::string_body>& req, int how, const std::string& rest)
	{
		const File* file = find_file(rest);
		http::status st = http_status(req, how != refused, file);
		res = {st, req.version()};
		set_headers(&res);
		if (st == http::status::ok) {
			res.set(http::field::content_type, file->type);
			if (how == by_token)
				res.set(http::field::set_cookie, set_cookie(tls));
			res.body() = req.method() == http::verb::head ? std::string() : file->body;
		} else {
			res.set(http::field::content_type, "text/plain; charset=utf-8");
			res.body() = std::string(http::obsolete_reason(st)) + "\n";
		}
		res.keep_alive(req.keep_alive() && st == http::status::ok);
		res.prepare_payload();
		if (req.method() == http::verb::head && st == http::status::ok)
			res.content_length(file->body.size());
		http::async_write(stream, res, [self = me()](error_code ec, size_t) {
			if (ec)
				return;
			if (self->res.keep_alive())
				self->run();
			else
				self->end();
		});
	}

	// The last answer is written: the connection ends, under TLS with its
	// close_notify, within head_time.
	void end()
	{
		if constexpr (under_tls) {
			beast::get_lowest_layer(stream).expires_after(head_time);
			stream.async_shutdown([self = me()](error_code) {});
		} else {
			error_code ignored;
			stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
		}
	}
};

std::unique_ptr<asio::steady_timer> accept_pause; // between tries of accept when it failed

// How long console has to end once its input is closed: it lets go of
// everything and puts back the keys it bound, which waits for their last
// events to be a second old.
const int end_ms = 1500;

// Out of descriptors (EMFILE, ENFILE) the listener stays readable: trying
// again at once would spin.  The oldest stranger makes room if there is
// one; otherwise accepting waits a moment.
void accept_next(tcp::acceptor* a)
{
	a->async_accept([a](error_code ec, tcp::socket s) {
		if (ec == asio::error::operation_aborted)
			return;
		if (!ec) {
			if (strangers.size() >= max_strangers)
				strangers.front()->evict();
			if (tls)
				std::make_shared<HttpSession<tls_stream>>(std::move(s), tls_context())->start();
			else
				std::make_shared<HttpSession<beast::tcp_stream>>(std::move(s))->start();
		} else if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && !strangers.empty()) {
			strangers.front()->evict();
		} else {
			accept_pause->expires_after(std::chrono::milliseconds(100));
			accept_pause->async_wait([a](error_code e) {
				if (!e)
					accept_next(a);
			});
			return;
		}
		accept_next(a);
	});
}

// ---- the command -----------------------------------------------------------------

// "ADDR:PORT", the address in brackets when it is IPv6.
int parse_listen(const char* s, tcp::endpoint* at)
{
	std::string v = s;
	size_t colon = v.rfind(':');
	if (colon == std::string::npos)
		return 0;
	std::string addr = v.substr(0, colon), port = v.substr(colon + 1);
	if (addr.size() > 1 && addr.front() == '[' && addr.back() == ']')
		addr = addr.substr(1, addr.size() - 2);
	else if (addr.find(':') != std::string::npos)
		return 0; // an IPv6 address without brackets: where does it end?
	char* end;
	unsigned long p = std::strtoul(port.c_str(), &end, 10);
	if (port.empty() || *end || p > 65535)
		return 0;
	error_code ec;
	asio::ip::address a = asio::ip::make_address(addr, ec);
	if (ec)
		return 0;
	*at = tcp::endpoint(a, (unsigned short)p);
	return 1;
}

// The address a listener on all of them is reached at: this machine's
// first that the listener takes (the certificate names them all), else the
// loopback one.
asio::ip::address shown_address(const asio::ip::address& any)
{
	for (const std::string& m : machine_addresses()) {
		error_code ec;
		asio::ip::address a = asio::ip::make_address(m, ec);
		if (!ec && (a.is_v4() || any.is_v6()))
			return a;
	}
	return asio::ip::make_address(any.is_v4() ? "127.0.0.1" : "::1");
}

std::string url(const tcp::endpoint& at)
{
	asio::ip::address shown = at.address().is_unspecified() ? shown_address(at.address()) : at.address();
	std::string addr = shown.to_string();
	if (shown.is_v6())
		addr = "[" + addr + "]";
	return std::string(tls ? "https://" : "http://") + addr + ":" + std::to_string(at.port()) + "/" + token + "/";
}

int listen_on(const Args& a, tcp::acceptor* acc, tcp::endpoint* at)
{
	*at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
	if (a.listen && !parse_listen(a.listen, at))
		return misuse("--listen takes ADDR:PORT (an IP address and a port, IPv6 in brackets), not \"%s\".",
		              a.listen);
	loopback = at->address().is_loopback();
	error_code ec;
	acc->open(at->protocol(), ec);
	if (!ec)
		acc->set_option(asio::socket_base::reuse_address(true), ec);
	if (!ec)
		acc->bind(*at, ec);
	if (!ec)
		acc->listen(asio::socket_base::max_listen_connections, ec);
	if (ec)
		return fail("cannot listen on %s: %s.", a.listen ? a.listen : "127.0.0.1", ec.message().c_str());
	*at = acc->local_endpoint();
	return 0;
}

// SIGHUP under TLS: the certificate is read again for the connections
// that come next, and its fingerprint printed as at the start.
void reread_on_hup(asio::signal_set* hup)
{
	hup->async_wait([hup](error_code ec, int) {
		if (ec)
			return;
		if (tls_reload() == 0)
			std::printf("SHA-256 %s\n", tls_fingerprint().c_str());
		else
			std::fprintf(stderr, "host: the certificate served before is served still.\n");
		std::fflush(stdout);
		reread_on_hup(hup);
	});
}

} // namespace

int cmd_view(const Args& a)
{
	uint64_t rate = 30;
	if (a.fps && !parse_uint(a.fps, 1, 60, &rate))
		return misuse("--fps takes a whole number of frames a second from 1 to 60, not \"%s\".", a.fps);
	fps = (int)rate;
	if (int s = load_page())
		return s;
	if (int s = make_secret(&token))
		return s;
	if (int s = make_secret(&cookie_secret))
		return s;
	asio::io_context ctx;
	io = &ctx;
	tcp::acceptor acc(ctx);
	tcp::endpoint at;
	if (int s = listen_on(a, &acc, &at))
		return s;
	cookie_name = "rivo_" + std::to_string(at.port());
	// Away from loopback always TLS; the person's certificate means TLS too.
	tls = a.tls || a.cert || a.key || !loopback;
	// The context goes on every way out, before OpenSSL's own end at exit.
	struct TlsEnd {
		~TlsEnd() { tls_close(); }
	} tls_end;
	if (tls)
		if (int s = tls_open(a.cert, a.key, at.address()))
			return s;
	if (a.remote)
		std::fprintf(stderr, "host: --allow-remote is no longer needed: an address other machines reach is "
		                     "served over TLS.\n");
	if (int s = jpeg_open())
		return s;
	Ready r;
	if (int s = start(a, &console, &r))
		return s;
	pointer = a.pointer;
	video = std::make_unique<asio::posix::stream_descriptor>(ctx, console.video);
	output = std::make_unique<asio::posix::stream_descriptor>(ctx, console.out);
	input = std::make_unique<asio::posix::stream_descriptor>(ctx, console.in);
	console.video = console.out = console.in = -1; // asio closes them now
	std::ostream(&said) << console.pending;         // what followed the ready event
	accept_pause = std::make_unique<asio::steady_timer>(ctx);
	settling = std::make_unique<asio::steady_timer>(ctx);
	// Frames at most fps a second, and only those that changed.
	char start_line[120];
	std::snprintf(start_line, sizeof start_line,
	              "{\"action\":\"capture-start\",\"interval\":%.3f,\"changed-only\":true%s}", 1000.0 / fps,
	              pointer ? ",\"cursor\":true" : "");
	to_console(start_line);
	owed = 1;
	read_header();
	read_output();
	accept_next(&acc);
	asio::signal_set stop(ctx, SIGINT, SIGTERM);
	asio::signal_set hup(ctx, SIGHUP);
	stop.async_wait([](error_code, int) { quit(0); });
	if (tls)
		reread_on_hup(&hup);
	else
		hup.async_wait([](error_code ec, int) {
			if (!ec)
				quit(0);
		});
	std::printf("open %s to view and drive the %dx%d monitor (Ctrl+C ends)\n", url(at).c_str(), r.width,
	            r.height);
	// The certificate's fingerprint on a line of its own, to compare with
	// what the browser shows before accepting the certificate.
	if (tls)
		std::printf("SHA-256 %s\n", tls_fingerprint().c_str());
	std::fflush(stdout);
	ctx.run();
	// Closing console's input ends console, which lets go of everything;
	// nothing here waits for the lines still queued or for console to read.
	controller.reset();
	input.reset();
	video.reset();
	output.reset();
	accept_pause.reset();
	settling.reset();
	int s = finish_within(&console, end_ms);
	jpeg_close();
	video_close();
	return status ? status : s;
}
