// The selections console owns and the ones it watches: transfers as small
// state machines driven by the loop (INCR included), never a blocking wait.
//
// Owning: the pieces of a clipboard-set are gathered; the last one makes
// console's unmapped window the owner of CLIPBOARD and PRIMARY, at a time
// the server gave (a property change on that window), so that clients that
// compare times honour it.  Other programs' requests arrive as
// SelectionRequest events and are answered at once; a text larger than the
// server takes in one request goes out in INCR chunks, each written when
// the reader has deleted the one before.  Every request on a reader's
// window runs guarded: the window may be gone, which must not end console.
//
// Watching: XFixes reports each new owner of CLIPBOARD; console asks it for
// TARGETS, the password manager hint when offered, then the text, each
// answer arriving as a SelectionNotify (and INCR chunks as property
// changes on console's window).  A finished text waits for standard output
// to have room and goes out as event lines between whole lines.
#include "clipboard.hpp"

#include "console.hpp"
#include "protocol.hpp"

#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

char* gathered;
size_t gathered_size;

namespace {

size_t gathered_room; // bytes allocated for `gathered`

Window (*create_window)(Display*, Window, int, int, unsigned int, unsigned int, unsigned int, unsigned long,
                        unsigned long);
int (*select_input)(Display*, Window, long);
Status (*intern_atoms)(Display*, char**, int, Bool, Atom*);
long (*max_request_size)(Display*);
int (*set_selection_owner)(Display*, Atom, Window, Time);
Window (*selection_owner)(Display*, Atom);
int (*convert_selection)(Display*, Atom, Atom, Atom, Window, Time);
int (*change_property)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int);
int (*get_property)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*, unsigned long*, unsigned long*,
                    unsigned char**);
int (*delete_property)(Display*, Window, Atom);
Status (*send_event)(Display*, Window, Bool, long, XEvent*);
Bool (*check_if_event)(Display*, XEvent*, Bool (*)(Display*, XEvent*, XPointer), XPointer);
Bool (*fixes_query)(Display*, int*, int*);
void (*select_selection)(Display*, Window, Atom, unsigned long);

const Binding x11_bindings[] = {
	{&create_window, "XCreateSimpleWindow", 0},
	{&select_input, "XSelectInput", 0},
	{&intern_atoms, "XInternAtoms", 0},
	{&max_request_size, "XMaxRequestSize", 0},
	{&set_selection_owner, "XSetSelectionOwner", 0},
	{&selection_owner, "XGetSelectionOwner", 0},
	{&convert_selection, "XConvertSelection", 0},
	{&change_property, "XChangeProperty", 0},
	{&get_property, "XGetWindowProperty", 0},
	{&delete_property, "XDeleteProperty", 0},
	{&send_event, "XSendEvent", 0},
	{&check_if_event, "XCheckIfEvent", 0},
};

const Binding fixes_bindings[] = {
	{&fixes_query, "XFixesQueryExtension", 0},
	{&select_selection, "XFixesSelectSelectionInput", 0},
};

// The atoms console needs beyond the predefined PRIMARY, STRING, ATOM and
// INTEGER.  STAMP is the property whose change gives a server time; the
// texts console asks for land in one of the RECEIVE properties, a new one
// for each new owner, so that chunks an abandoned owner still writes never
// mix with the next owner's text.
enum {
	CLIPBOARD,
	TARGETS,
	UTF8_STRING,
	TEXT,
	TIMESTAMP,
	INCR,
	MULTIPLE,
	HINT,
	STAMP,
	RECEIVE,
	atom_count = RECEIVE + 4,
};

const char* const atom_names[atom_count] = {
	"CLIPBOARD",        "TARGETS",     "UTF8_STRING", "TEXT",        "TIMESTAMP",   "INCR",
	"MULTIPLE",         "x-kde-passwordManagerHint", "RIVO_STAMP", "RIVO_RECEIVE_0", "RIVO_RECEIVE_1",
	"RIVO_RECEIVE_2",   "RIVO_RECEIVE_3",
};

const int max_sends = 8;            // INCR transfers to readers at once
const double transfer_ms = 5000.0;  // a reader or an owner silent this long is dropped
const int headroom = 1024;          // bytes of a request besides the property's data

int ready;       // the selection calls are bound and the window is made
int fixes_base;  // XFixes' first event number; 0: no watching
Window window;   // console's own, never mapped
Atom atoms[atom_count];
size_t chunk;    // bytes of a property that one request carries

// ---- owning ---------------------------------------------------------------------

// A text console owns or owned: the UTF-8 and, when Latin-1 holds every
// character, the same in Latin-1.  Transfers in flight keep the text they
// started with, also once a newer one is owned; the last user frees it.
struct Text {
	char* utf8;
	size_t size;
	char* latin1; // null beyond Latin-1
	size_t latin1_size;
	int users;
};

Text* current;       // what console's selections hold
int owns[2];         // CLIPBOARD, PRIMARY
Time owned_at;       // the server time console took them at
Time stamp;          // the last server time seen on STAMP
int stamped;

// An INCR transfer to a reader: `to` is 0 for a free slot.
struct Send {
	Window to;
	Atom property;
	Atom type;
	const char* data;
	size_t size;
	size_t done;
	Text* text;
	double last; // when the reader last took a chunk
};

Send sends[max_sends];

void release_text(Text* t)
{
	if (!t || --t->users > 0)
		return;
	std::free(t->utf8);
	std::free(t->latin1);
	std::free(t);
}

// Latin-1 form of a text, or null when a character lies beyond it.
char* to_latin1(const char* s, size_t n, size_t* size)
{
	char* out = (char*)std::malloc(n + 1);
	size_t k = 0;
	const unsigned char* p = (const unsigned char*)s;
	const unsigned char* end = p + n;
	while (out && p < end) {
		long c = utf8_next(&p);
		if (c < 0 || c > 0xff) {
			std::free(out);
			return nullptr;
		}
		out[k++] = (char)c;
	}
	*size = k;
	return out;
}

// Takes the gathered text over.
Text* make_text()
{
	Text* t = (Text*)std::calloc(1, sizeof(Text));
	if (!t)
		return nullptr;
	t->utf8 = gathered;
	t->size = gathered_size;
	t->latin1 = to_latin1(gathered, gathered_size, &t->latin1_size);
	t->users = 1;
	gathered = nullptr;
	gathered_size = 0;
	gathered_room = 0;
	return t;
}

int which(Atom selection)
{
	return selection == XA_PRIMARY ? 1 : selection == atoms[CLIPBOARD] ? 0 : -1;
}

// A time from the server: an empty append to a property of console's own
// window, whose PropertyNotify carries the time the server made the change.
// The round trip brings the event in; take_events() hands it over.
int server_time(Time* t)
{
	static const unsigned char none = 0;
	stamped = 0;
	change_property(display, window, atoms[STAMP], XA_INTEGER, 8, PropModeAppend, &none, 0);
	fn_XSync(display, False);
	take_events();
	*t = stamp;
	return stamped;
}

// Makes console the owner of both selections with the gathered text.
int own()
{
	Text* t = make_text();
	Time when;
	if (!t || !server_time(&when)) {
		release_text(t);
		return 0;
	}
	set_selection_owner(display, atoms[CLIPBOARD], window, when);
	set_selection_owner(display, XA_PRIMARY, window, when);
	owns[0] = selection_owner(display, atoms[CLIPBOARD]) == window;
	owns[1] = selection_owner(display, XA_PRIMARY) == window;
	release_text(current);
	current = t;
	owned_at = when;
	return owns[0] && owns[1];
}

// The requests below go to other programs' windows, which may be gone by
// the time the server sees them: each runs guarded and waits for its
// answer, 1 when the server took it.
int put_property(Window w, Atom property, Atom type, int format, const void* data, size_t count)
{
	guard(X_ChangeProperty, 0);
	change_property(display, w, property, type, format, PropModeReplace, (const unsigned char*)data, (int)count);
	return unguard();
}

int follow(Window w, long mask)
{
	guard(X_ChangeWindowAttributes, 0);
	select_input(display, w, mask);
	return unguard();
}

void notify(const XSelectionRequestEvent& r, Atom property)
{
	XEvent e = {};
	e.xselection.type = SelectionNotify;
	e.xselection.display = display;
	e.xselection.requestor = r.requestor;
	e.xselection.selection = r.selection;
	e.xselection.target = r.target;
	e.xselection.property = property;
	e.xselection.time = r.time;
	guard(X_SendEvent, 0);
	send_event(display, r.requestor, False, NoEventMask, &e);
	unguard();
}

int following(Window w)
{
	for (const Send& s : sends)
		if (s.to == w)
			return 1;
	return 0;
}

void end_send(Send& s)
{
	Window w = s.to;
	release_text(s.text);
	s = Send{};
	if (!following(w))
		follow(w, NoEventMask);
}

Send* free_send()
{
	for (Send& s : sends)
		if (!s.to)
			return &s;
	return nullptr;
}

// A text larger than one request announces its size as INCR and goes out
// in chunks as the reader deletes each (next_chunk()).  Beyond max_sends
// readers at once the request is refused.
int start_send(Window to, Atom property, Atom type, const char* data, size_t size)
{
	// A request into the property of a transfer still under way is a new
	// reader: the old one has given up on it, or has gone and the server
	// gave its window's id to a new program.  Its chunks must not go on in
	// the new transfer's place.
	for (Send& old : sends)
		if (old.to == to && old.property == property)
			end_send(old);
	Send* s = free_send();
	if (!s || !follow(to, PropertyChangeMask))
		return 0;
	long announced = (long)size;
	if (!put_property(to, property, atoms[INCR], 32, &announced, 1)) {
		if (!following(to))
			follow(to, NoEventMask);
		return 0;
	}
	*s = {to, property, type, data, size, 0, current, now()};
	current->users++;
	return 1;
}

// The reader deleted the last chunk: the next one, and after the last
// one an empty one, which ends the transfer.
void next_chunk(Send& s)
{
	size_t n = std::min(chunk, s.size - s.done);
	int ok = put_property(s.to, s.property, s.type, 8, s.data + s.done, n);
	s.done += n;
	s.last = now();
	if (!ok || n == 0)
		end_send(s);
}

int put_text(Window to, Atom property, Atom type, const char* data, size_t size)
{
	if (size > chunk)
		return start_send(to, property, type, data, size);
	return put_property(to, property, type, 8, data, size);
}

// What console offers: STRING only when Latin-1 holds the whole text.
// MULTIPLE is not offered and is refused.
int put_targets(Window to, Atom property)
{
	long list[5] = {(long)atoms[TARGETS], (long)atoms[TIMESTAMP], (long)atoms[UTF8_STRING], (long)atoms[TEXT],
	                (long)XA_STRING};
	return put_property(to, property, XA_ATOM, 32, list, current->latin1 ? 5 : 4);
}

int reply(Window to, Atom property, Atom target)
{
	if (target == atoms[TARGETS])
		return put_targets(to, property);
	if (target == atoms[TIMESTAMP]) {
		long t = (long)owned_at;
		return put_property(to, property, XA_INTEGER, 32, &t, 1);
	}
	if (target == atoms[UTF8_STRING] || target == atoms[TEXT])
		return put_text(to, property, atoms[UTF8_STRING], current->utf8, current->size);
	if (target == XA_STRING && current->latin1)
		return put_text(to, property, XA_STRING, current->latin1, current->latin1_size);
	return 0;
}

// A request for a selection console owns, from a time since it took it
// (or CurrentTime); a client that names no property gets the target's.
void answer(const XSelectionRequestEvent& r)
{
	int i = which(r.selection);
	Atom property = r.property ? r.property : r.target;
	int ok = i >= 0 && owns[i] && current && r.owner == window &&
	         (r.time == CurrentTime || r.time >= owned_at) && reply(r.requestor, property, r.target);
	notify(r, ok ? property : None);
}

// Another program took a selection; transfers in flight go on.
void lost(const XSelectionClearEvent& e)
{
	int i = which(e.selection);
	if (i < 0 || e.window != window)
		return;
	owns[i] = 0;
	if (!owns[0] && !owns[1]) {
		release_text(current);
		current = nullptr;
	}
}

void deleted(const XPropertyEvent& e)
{
	for (Send& s : sends)
		if (s.to && s.to == e.window && s.property == e.atom) {
			next_chunk(s);
			return;
		}
}

// ---- watching -------------------------------------------------------------------

enum Step { idle, asking_targets, asking_hint, asking_text, taking_chunks };

int watching;        // clipboard-watch is on
Step step;
Atom receive;        // the property this owner's answers land in
int ring;            // which RECEIVE property the next owner gets
Time asked_at;       // the owner's selection time, which its answers carry
Atom asked;          // the target asked for
double asked_when;   // when the owner last answered (or was asked)
int offers_utf8, offers_string;
int too_large;       // the text passed max_clipboard: taken to its end, then dropped

// The text being taken, as UTF-8 (STRING converted from Latin-1).
char* taken;
size_t taken_size, taken_room;

// Finished texts for standard output: the one whose lines are going out
// (its first line may have gone) and the newest one behind it, which a
// newer one replaces.
char* out_text;
size_t out_size, out_done;
int out_busy;
char* next_text;
size_t next_size;
int next_busy;

void forget_taken()
{
	std::free(taken);
	taken = nullptr;
	taken_size = taken_room = 0;
	too_large = 0;
}

// What was taken so far goes; the rest is still taken, to its end, and
// dropped too.
void drop_taken()
{
	forget_taken();
	too_large = 1;
}

void stop_taking()
{
	if (step != idle)
		delete_property(display, window, receive);
	step = idle;
	forget_taken();
}

// Appends n bytes, converted from Latin-1 when latin1 is set; past
// max_clipboard the text is marked too large and nothing more is kept.
void keep(const unsigned char* p, size_t n, int latin1)
{
	size_t grown = n;
	if (latin1)
		for (size_t i = 0; i < n; i++)
			grown += p[i] >= 0x80;
	if (too_large || grown > max_clipboard - taken_size) {
		drop_taken();
		return;
	}
	if (taken_size + grown + 1 > taken_room) {
		size_t room = std::min(std::max(taken_room * 2, taken_size + grown + 1), max_clipboard + 1);
		char* q = (char*)std::realloc(taken, room);
		if (!q) {
			drop_taken();
			return;
		}
		taken = q;
		taken_room = room;
	}
	for (size_t i = 0; i < n; i++) {
		unsigned char c = p[i];
		if (latin1 && c >= 0x80) {
			taken[taken_size++] = (char)(0xc0 | (c >> 6));
			taken[taken_size++] = (char)(0x80 | (c & 0x3f));
		} else {
			taken[taken_size++] = (char)c;
		}
	}
}

// A finished text joins the lines waiting for standard output.
void report()
{
	if (too_large) {
		forget_taken();
		return;
	}
	char* t = taken ? taken : (char*)std::malloc(1);
	size_t n = taken_size;
	taken = nullptr;
	taken_size = taken_room = 0;
	if (!t)
		return;
	if (!out_busy) {
		out_text = t;
		out_size = n;
		out_done = 0;
		out_busy = 1;
		return;
	}
	std::free(next_text);
	next_text = t;
	next_size = n;
	next_busy = 1;
}

void ask(Atom target)
{
	asked = target;
	asked_when = now();
	convert_selection(display, atoms[CLIPBOARD], target, receive, window, asked_at);
}

// The text itself: UTF8_STRING when offered, else STRING.
void ask_text()
{
	step = asking_text;
	if (offers_utf8)
		ask(atoms[UTF8_STRING]);
	else if (offers_string)
		ask(XA_STRING);
	else
		step = idle;
}

// Asks the owner of CLIPBOARD for its text, its answers carrying `when`.
void take_from(Time when)
{
	receive = atoms[RECEIVE + ring];
	ring = (ring + 1) % 4;
	asked_at = when;
	step = asking_targets;
	ask(atoms[TARGETS]);
}

void new_owner(const XFixesSelectionNotifyEvent& e)
{
	if (!watching || e.selection != atoms[CLIPBOARD])
		return;
	stop_taking();
	if (e.owner == window || e.owner == None)
		return;
	take_from(e.selection_timestamp);
}

// The text on CLIPBOARD when the watch starts is reported as if its owner
// had just taken it, asked for at a time the server gave (later than the
// owner took it, which owners that compare times want); no owner at all is
// an empty text, since to a person no clipboard and an empty one are the
// same.  console's own text is not reported, as its own clipboard-set is
// not: its host put it there.
void current_owner()
{
	stop_taking();
	Window w = selection_owner(display, atoms[CLIPBOARD]);
	Time when;
	if (w == window)
		return;
	if (w == None)
		report();
	else
		take_from(server_time(&when) ? when : CurrentTime);
}

// The property the owner wrote, read whole and deleted: 1 with *type and
// the data (freed by the caller), 0 when there is none, 2 when it is larger
// than what may still be kept (then it is deleted unread and the text
// marked too large).
int fetch(Atom* type, int* format, unsigned char** data, unsigned long* count)
{
	unsigned long after = 0;
	long words = (long)((max_clipboard - taken_size) / 4 + 1);
	*data = nullptr;
	*count = 0;
	if (get_property(display, window, receive, 0, words, True, AnyPropertyType, type, format, count, &after,
	                 data) != Success ||
	    *type == None)
		return 0;
	if (!after)
		return 1;
	delete_property(display, window, receive);
	fn_XFree(*data);
	*data = nullptr;
	*count = 0;
	drop_taken();
	return 2;
}

int has(const unsigned char* data, unsigned long count, Atom a)
{
	const long* list = (const long*)data;
	for (unsigned long i = 0; i < count; i++)
		if ((Atom)list[i] == a)
			return 1;
	return 0;
}

void targets_taken(Atom type, int format, const unsigned char* data, unsigned long count)
{
	int atoms_list = type == XA_ATOM && format == 32;
	offers_utf8 = atoms_list && has(data, count, atoms[UTF8_STRING]);
	offers_string = atoms_list && has(data, count, XA_STRING);
	if (atoms_list && has(data, count, atoms[HINT])) {
		step = asking_hint;
		ask(atoms[HINT]);
		return;
	}
	ask_text();
}

// A password manager marks a secret text with the hint "secret": it is
// not reported.
void hint_taken(int format, const unsigned char* data, unsigned long count)
{
	if (format == 8 && count == 6 && !std::memcmp(data, "secret", 6)) {
		step = idle;
		return;
	}
	ask_text();
}

void text_taken(Atom type, int format, const unsigned char* data, unsigned long count)
{
	if (type == atoms[INCR]) {
		step = taking_chunks;
		return;
	}
	if (format == 8)
		keep(data, count, type == XA_STRING);
	step = idle;
	report();
}

// A refused TARGETS still leaves the two texts to ask for; a refused
// UTF8_STRING leaves STRING.
void refused()
{
	if (step == asking_targets) {
		offers_utf8 = offers_string = 1;
		ask_text();
	} else if (step == asking_hint) {
		ask_text();
	} else if (asked == atoms[UTF8_STRING] && offers_string) {
		offers_utf8 = 0;
		ask_text();
	} else {
		step = idle;
	}
}

void converted(const XSelectionEvent& e)
{
	if (step == idle || step == taking_chunks || e.requestor != window || e.selection != atoms[CLIPBOARD] ||
	    e.target != asked || (e.time != asked_at && e.time != CurrentTime))
		return;
	Atom type;
	int format;
	unsigned char* data;
	unsigned long count;
	asked_when = now();
	if (e.property != receive || !fetch(&type, &format, &data, &count)) {
		refused();
		return;
	}
	if (step == asking_targets)
		targets_taken(type, format, data, count);
	else if (step == asking_hint)
		hint_taken(format, data, count);
	else
		text_taken(type, format, data, count);
	if (data)
		fn_XFree(data);
}

// One INCR chunk of the owner's text; an empty one ends it.
void chunk_taken()
{
	Atom type;
	int format;
	unsigned char* data;
	unsigned long count;
	asked_when = now();
	if (fetch(&type, &format, &data, &count) != 1)
		return;
	if (format == 8)
		keep(data, count, type == XA_STRING);
	if (data)
		fn_XFree(data);
	if (format == 8 && count == 0) {
		step = idle;
		report();
	}
}

void changed(const XPropertyEvent& e)
{
	if (e.window == window && e.atom == atoms[STAMP]) {
		stamp = e.time;
		stamped = 1;
	} else if (e.window == window && e.atom == receive && step == taking_chunks && e.state == PropertyNewValue) {
		chunk_taken();
	} else if (e.state == PropertyDelete) {
		deleted(e);
	}
}

// ---- event lines ----------------------------------------------------------------

// Room for a whole event line: a line never waits on a pipe that has room
// for a page, as every line is shorter than one.  An output the host has
// closed counts too: the write finds out, and the service ends.
int writable()
{
	pollfd p = {1, POLLOUT, 0};
	return poll(&p, 1, 0) == 1;
}

void next_out()
{
	std::free(out_text);
	out_text = next_text;
	out_size = next_size;
	out_busy = next_busy;
	out_done = 0;
	next_text = nullptr;
	next_size = 0;
	next_busy = 0;
}

void write_lines()
{
	static const char head[] = "{\"event\":\"clipboard\",\"text\":\"";
	char line[sizeof head + max_report + 16];
	while (out_busy && writable()) {
		std::memcpy(line, head, sizeof head - 1);
		size_t n;
		size_t used = escape_piece(out_text + out_done, out_size - out_done, line + sizeof head - 1, &n);
		int last = out_done + used == out_size;
		n += sizeof head - 1;
		const char* tail = last ? "\"}\n" : "\",\"more\":true}\n";
		std::memcpy(line + n, tail, std::strlen(tail));
		n += std::strlen(tail);
		if (!put(1, line, n))
			return;
		out_done += used;
		if (last)
			next_out();
	}
}

// Past the time-out a reader that takes no more chunks is dropped, and
// so is an owner that sends none.
void expire_transfers()
{
	double t = now();
	for (Send& s : sends)
		if (s.to && t - s.last > transfer_ms)
			end_send(s);
	if (step != idle && t - asked_when > transfer_ms)
		stop_taking();
}

} // namespace

// ---- the requests and the loop ------------------------------------------------

namespace {

// Room for n bytes of gathered text; it grows by doubling, so that a text
// of many pieces is not copied once a piece.
int room_for(size_t n)
{
	if (n <= gathered_room)
		return 1;
	size_t room = std::min(std::max(gathered_room * 2, n), max_clipboard + 1);
	char* p = (char*)std::realloc(gathered, room);
	if (!p)
		return 0;
	gathered = p;
	gathered_room = room;
	return 1;
}

} // namespace

void drop_gathered()
{
	std::free(gathered);
	gathered = nullptr;
	gathered_size = gathered_room = 0;
}

int take_piece(const char* line)
{
	static char piece[32768];
	if (!utf8_text(line, "text", piece, sizeof piece)) {
		drop_gathered();
		return -1;
	}
	size_t n = std::strlen(piece);
	if (n > max_clipboard - gathered_size || !room_for(gathered_size + n + 1)) {
		drop_gathered();
		return -1;
	}
	std::memcpy(gathered + gathered_size, piece, n + 1);
	gathered_size += n;
	return truth(line, "more") ? 0 : 1;
}

int clipboard_set(const char* line)
{
	if (!ready) {
		drop_gathered();
		return 0;
	}
	int got = take_piece(line);
	if (got <= 0)
		return got == 0;
	return own();
}

int clipboard_watch(const char* line)
{
	if (!ready || !fixes_base)
		return 0;
	int on = truth(line, "on");
	select_selection(display, window, atoms[CLIPBOARD], on ? XFixesSetSelectionOwnerNotifyMask : 0);
	watching = on;
	if (on) {
		current_owner();
		return 1;
	}
	stop_taking();
	std::free(next_text);
	next_text = nullptr;
	next_size = 0;
	next_busy = 0;
	return 1;
}

void clipboard_event(const XEvent& e)
{
	if (!ready)
		return;
	switch (e.type) {
	case SelectionRequest:
		answer(e.xselectionrequest);
		break;
	case SelectionClear:
		lost(e.xselectionclear);
		break;
	case SelectionNotify:
		converted(e.xselection);
		break;
	case PropertyNotify:
		changed(e.xproperty);
		break;
	default:
		if (fixes_base && e.type == fixes_base + XFixesSelectionNotify)
			new_owner(reinterpret_cast<const XFixesSelectionNotifyEvent&>(e));
	}
}

// Pieces gathered under a lease that has ended since are dropped.
void clipboard_tick()
{
	if (!ready)
		return;
	if (gathered && !admitted())
		drop_gathered();
	if (clipboard_busy())
		take_events();
	expire_transfers();
	write_lines();
}

namespace {

// The events clipboard_event() serves: the selections' and the properties'
// (no other part of console asks for PropertyNotify), and XFixes' news of
// CLIPBOARD's owner; XFixes' news of other selections (the compositing
// manager's) is the loop's.
Bool selection_event(Display*, XEvent* e, XPointer)
{
	switch (e->type) {
	case SelectionRequest:
	case SelectionClear:
	case SelectionNotify:
	case PropertyNotify:
		return True;
	}
	return fixes_base && e->type == fixes_base + XFixesSelectionNotify &&
	       reinterpret_cast<const XFixesSelectionNotifyEvent*>(e)->selection == atoms[CLIPBOARD];
}

} // namespace

// Called from inside a write or a wait, never while a guard is up: the
// other events stay queued in order for the loop, and event lines are not
// written here, since a line may be half written on standard output.
void clipboard_tend()
{
	if (!ready || !clipboard_busy())
		return;
	XEvent e;
	while (check_if_event(display, &e, selection_event, nullptr))
		clipboard_event(e);
	expire_transfers();
}

int clipboard_waiting()
{
	return ready && out_busy;
}

int clipboard_busy()
{
	if (!ready)
		return 0;
	int moving = step != idle || out_busy;
	for (const Send& s : sends)
		moving |= s.to != 0;
	return owns[0] || owns[1] || watching || moving;
}

size_t escape_piece(const char* s, size_t n, char* out, size_t* written)
{
	static const char hex[] = "0123456789abcdef";
	// The characters with a short escape, and the letter of each.
	static const char short_from[] = "\"\\\n\r\t";
	static const char short_to[] = "\"\\nrt";
	size_t k = 0, used = 0;
	while (used < n) {
		unsigned char b[5] = {};
		size_t have = std::min<size_t>(4, n - used);
		std::memcpy(b, s + used, have);
		const unsigned char* p = b;
		long c = utf8_next(&p);
		size_t len = (size_t)(p - b);
		char e[8];
		size_t m;
		if (c < 0) {
			std::memcpy(e, "\xef\xbf\xbd", 3);
			m = 3;
		} else if (c > 0 && c < 0x80 && std::strchr(short_from, (int)c)) {
			e[0] = '\\';
			e[1] = short_to[std::strchr(short_from, (int)c) - short_from];
			m = 2;
		} else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
			std::memcpy(e, "\\u00", 4);
			e[4] = hex[c >> 4];
			e[5] = hex[c & 15];
			m = 6;
		} else {
			std::memcpy(e, b, len);
			m = len;
		}
		if (k + m > max_report)
			break;
		std::memcpy(out + k, e, m);
		k += m;
		used += len;
	}
	*written = k;
	return used;
}

void bind_clipboard()
{
	void* x11 = dlopen("libX11.so.6", RTLD_NOW);
	int found = x11 && set_error_handler;
	for (const Binding& b : x11_bindings)
		found &= resolve(x11, b);
	if (!found || !intern_atoms(display, const_cast<char**>(atom_names), atom_count, False, atoms))
		return;
	window = create_window(display, root, -10, -10, 1, 1, 0, 0, 0);
	select_input(display, window, PropertyChangeMask);
	long words = max_request_size(display);
	chunk = (size_t)std::max(words * 4 - headroom, 4096L);
	ready = 1;
	void* fixes = dlopen("libXfixes.so.3", RTLD_NOW);
	int error = 0;
	int all = 1;
	for (const Binding& b : fixes_bindings)
		all &= resolve(fixes, b);
	if (!all || !fixes_query(display, &fixes_base, &error))
		fixes_base = 0;
}
