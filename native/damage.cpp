// What changed on the screen since the last frame: damage reported on the
// root window, whether a compositing manager's painting can be trusted to be
// reported, and the self-check that catches a change damage missed.
#include "capture.hpp"

#include <X11/extensions/Xfixes.h>

#include <dlfcn.h>

#include <X11/Xproto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int damage_on; // damage is tracked and trusted
int grabbed;   // the server is grabbed for this frame

namespace {

// DAMAGE, with the XFixes regions that carry what it reports, is optional:
// without it, or once it has been caught missing a change, every frame reads
// the whole monitor.
Bool (*damage_query)(Display*, int*, int*);
Status (*damage_version)(Display*, int*, int*);
XID (*damage_create)(Display*, Drawable, int);
void (*damage_destroy)(Display*, XID);
void (*damage_subtract)(Display*, XID, XID, XID);
Bool (*fixes_query)(Display*, int*, int*);
Status (*fixes_version)(Display*, int*, int*);
XID (*region_create)(Display*, XRectangle*, int);
XRectangle* (*region_fetch)(Display*, XID, int*);
int (*grab_server)(Display*);
int (*ungrab_server)(Display*);
void (*select_selection)(Display*, Window, Atom, unsigned long);
Atom (*intern_atom)(Display*, const char*, Bool);
Window (*selection_owner)(Display*, Atom);
Status (*fetch_name)(Display*, Window, char**);

enum { DAMAGE, FIXES, X11 };

const Binding damage_bindings[] = {
	{&damage_query, "XDamageQueryExtension", DAMAGE},
	{&damage_version, "XDamageQueryVersion", DAMAGE},
	{&damage_create, "XDamageCreate", DAMAGE},
	{&damage_destroy, "XDamageDestroy", DAMAGE},
	{&damage_subtract, "XDamageSubtract", DAMAGE},
	{&fixes_query, "XFixesQueryExtension", FIXES},
	{&fixes_version, "XFixesQueryVersion", FIXES},
	{&region_create, "XFixesCreateRegion", FIXES},
	{&region_fetch, "XFixesFetchRegion", FIXES},
	{&select_selection, "XFixesSelectSelectionInput", FIXES},
	{&grab_server, "XGrabServer", X11},
	{&ungrab_server, "XUngrabServer", X11},
	{&intern_atom, "XInternAtom", X11},
	{&selection_owner, "XGetSelectionOwner", X11},
	{&fetch_name, "XFetchName", X11},
};

const int report_non_empty = 3; // one DamageNotify each time the damage stops being empty

XID damage;      // on the root window
XID parts;       // the region each frame's damage is moved into
Atom manager;    // _NET_WM_CM_S<screen>: owned while a compositing manager runs
int managed;     // ... and it has an owner, as the last XFixes report said
Window owner;    // ... that window
int named;       // the owner's name has been looked up
int reporting;   // ... and it is a manager whose painting is reported
int region_event; // XFixes' first event number
uint64_t checks; // self-checks so far

// Each frame with damage starts by grabbing the server and taking the damage
// reported up to then (take_damage()); the server stays grabbed until the
// frame's rows are read (release_server()).
XRectangle* reported;  // the damage taken, in root coordinates
int reported_count;

// A compositing manager draws windows from off-screen copies, and what it
// shows reaches the screen only when it paints them there.  These managers
// paint with ordinary requests (XRender, or GL whose pictures are put on
// the screen by the server), and the server reports their painting as
// damage to the root window when it lands: tests/x11/damage_test.cpp shows
// every frame equal to the screen under each.  Under any other manager
// (one that could put its pictures on the screen behind the server's back)
// every frame reads the whole monitor.  A manager is known by the name of
// the window that owns the selection.
const char* const reporting_managers[] = {"xcompmgr", "picom", "xfwm4"};

int reports_painting(const char* name)
{
	for (const char* m : reporting_managers)
		if (name && !std::strcmp(name, m))
			return 1;
	return 0;
}

// The name of the selection's owner, asked once per owner.  The window may
// be gone by the time it is asked: a manager of no name.
void name_manager()
{
	named = 1;
	reporting = 0;
	if (!set_error_handler)
		return;
	char* name = nullptr;
	guard(X_GetProperty, BadWindow);
	Status ok = fetch_name(display, owner, &name);
	reporting = unguard() && ok && reports_painting(name);
	if (name)
		fn_XFree(name);
}

// Whether damage alone cannot be trusted: a compositing manager runs that
// is not known to have its painting reported.  Whether one runs is known
// from XFixes' reports of the selection's owner, which the round trip that
// fetches the damage has brought in by the time this is asked: no request
// of its own each frame, only one when the owner is new.
int composited()
{
	if (managed && !named)
		name_manager();
	return managed && !reporting;
}

} // namespace

// Grabs the server and moves the damage reported so far into `parts`, and
// fetches it: one round trip, after which every event the server sent
// before the grab has arrived, and is taken.
void take_damage()
{
	grab_server(display);
	grabbed = 1;
	damage_subtract(display, damage, None, parts);
	if (reported)
		fn_XFree(reported);
	reported_count = 0;
	reported = region_fetch(display, parts, &reported_count);
	take_events();
}

namespace {

// Marks the monitor rows that the damage taken touches in `rows`.
void damaged(uint8_t* rows)
{
	for (int i = 0; reported && i < reported_count; i++) {
		const XRectangle& r = reported[i];
		long x0 = std::max<long>(r.x, mx), x1 = std::min<long>((long)r.x + r.width, (long)mx + mw);
		long y0 = std::max<long>(r.y, my), y1 = std::min<long>((long)r.y + r.height, (long)my + mh);
		if (x0 < x1 && y0 < y1)
			std::memset(rows + (y0 - my), 1, (size_t)(y1 - y0));
	}
}

} // namespace

// Lets the server go, before anything is written to the pipe.  flush 0:
// the release goes out with the next request, which follows at once.
void release_server(int flush)
{
	if (reported)
		fn_XFree(reported);
	reported = nullptr;
	reported_count = 0;
	if (!grabbed)
		return;
	ungrab_server(display);
	if (flush)
		fn_XFlush(display);
	grabbed = 0;
}

// Grabs the server for a frame read without damage (the first, in bands),
// where the grab functions are bound, so that its reads see one moment.
void hold_server()
{
	if (!grab_server || !ungrab_server)
		return;
	grab_server(display);
	grabbed = 1;
}

namespace {

// Reads the marked rows, in bands: rows a few apart are read together, one
// round trip rather than two.
int read_marked(const uint8_t* rows)
{
	const int bridge = 16;
	for (int y = 0; y < mh;) {
		if (!rows[y]) {
			y++;
			continue;
		}
		int end = y + 1;
		for (int gap = 0; end < mh && gap <= bridge; end++)
			gap = rows[end] ? 0 : gap + 1;
		while (!rows[end - 1])
			end--;
		if (!read_rows(y, end, y))
			return 0;
		stamp(y, end);
		y = end;
	}
	return 1;
}

// Whether monitor rows y0 to y1 - 1 were all read in this frame.
int read_now(int y0, int y1)
{
	for (int y = y0; y < y1; y++)
		if (stamps[y] != serial)
			return 0;
	return 1;
}

// The self-check reads a band of check_rows(mh) rows in full into the
// spare rows below the picture and compares it with what the segment
// holds.  The band hops over the monitor by a prime number of bands each
// frame, so that every row is checked once in check_frames frames (or
// fewer), and neighbouring bands are not checked one after the other.  A
// band whose rows were all read in this frame cannot differ, and the next
// one is taken instead; 0 when every row was read and there is nothing to
// check.
int check_band(int* y0, int* y1)
{
	const uint64_t hop = 23; // prime, above the most bands there are (check_frames)
	int rows = check_rows(mh);
	uint64_t bands = ((uint64_t)mh + (uint64_t)rows - 1) / (uint64_t)rows;
	for (uint64_t tries = 0; tries < bands; tries++) {
		*y0 = (int)(checks++ * hop % bands) * rows;
		*y1 = std::min(mh, *y0 + rows);
		if (!read_now(*y0, *y1))
			return 1;
	}
	return 0;
}

// Whether segment row y differs from the check's copy of it (band from y0).
int differs(int y, int y0)
{
	size_t bpl = (size_t)shared->bytes_per_line;
	size_t used = ((size_t)mw * (size_t)shared->bits_per_pixel + 7) / 8;
	return std::memcmp(shared->data + (size_t)y * bpl, shared->data + (size_t)(mh + y - y0) * bpl, used) != 0;
}

int differs_any(int y0, int y1)
{
	for (int y = y0; y < y1; y++)
		if (differs(y, y0))
			return 1;
	return 0;
}

} // namespace

void damage_off()
{
	damage_destroy(display, damage);
	damage_on = 0;
}

namespace {

// The check found rows of its band that differ from the segment.  Either
// they changed after the damage was taken, and the server has reported
// them by now, or damage missed them.  The server is grabbed again and the
// damage since taken: its rows are read, and the segment is then the
// screen at this second moment (what no damage covers is the same at both).
// A differing row that it does not cover was never reported: damage is
// turned off for good and the whole monitor read.
int recheck(uint8_t* rows, int y0, int y1)
{
	take_damage();
	std::memset(rows, 0, (size_t)mh);
	damaged(rows);
	int missed = composited();
	for (int y = y0; y < y1 && !missed; y++)
		missed = !rows[y] && differs(y, y0);
	if (!missed)
		return read_marked(rows);
	damage_off();
	return read_whole();
}

} // namespace

// Brings the segment up to the screen as it is now, reading only what was
// damaged since the last frame where that can be trusted, and stamps the
// rows read.  The server is grabbed (take_damage()), so that all reads see
// one moment: the one up to which the damage was taken.  The self-check's
// read follows the release of the server in the same flush, which saves
// the server a wake-up; only when it finds a difference is the server
// grabbed again to tell a late change from a missed one (recheck()).
int refresh_damaged(int whole)
{
	uint8_t* rows = (uint8_t*)std::calloc((size_t)mh, 1);
	if (!rows)
		return 0;
	damaged(rows);
	whole |= composited();
	int ok = whole ? read_whole() : read_marked(rows);
	int y0, y1;
	if (ok && !whole && check_band(&y0, &y1)) {
		release_server(0);
		ok = read_rows(y0, y1, mh);
		if (ok && differs_any(y0, y1))
			ok = recheck(rows, y0, y1);
	}
	std::free(rows);
	return ok;
}

// Damage is used with the shared segment only, and not at all with
// RIVO_CAPTURE=full (for tests that compare with it).
void bind_damage()
{
	const char* mode = std::getenv("RIVO_CAPTURE");
	if (!shm_ready || (mode && !std::strcmp(mode, "full")))
		return;
	void* lib[3] = {dlopen("libXdamage.so.1", RTLD_NOW), dlopen("libXfixes.so.3", RTLD_NOW),
	                dlopen("libX11.so.6", RTLD_NOW)};
	int all = 1;
	for (const Binding& b : damage_bindings)
		all &= resolve(lib[b.lib], b);
	int event, error, major = 1, minor = 1;
	if (!all || !damage_query(display, &event, &error) || !damage_version(display, &major, &minor))
		return;
	major = 2;
	minor = 0;
	if (!fixes_query(display, &region_event, &error) || !fixes_version(display, &major, &minor) || major < 2)
		return;
	char name[40];
	std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", fn_XDefaultScreen(display));
	manager = intern_atom(display, name, False);
	// Asked for the reports first, then for the owner, so that no change
	// falls between the two.
	select_selection(display, root, manager,
	                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
	                     XFixesSelectionClientCloseNotifyMask);
	owner = selection_owner(display, manager);
	managed = owner != None;
	named = 0;
	watch_layout(lib[X11]);
	damage = damage_create(display, root, report_non_empty);
	parts = region_create(display, nullptr, 0);
	damage_on = 1;
}

// A new owner of the compositing manager's selection, or its owner gone: 1
// when the event is that news.
int manager_event(const XEvent& e)
{
	if (!damage_on || e.type != region_event + XFixesSelectionNotify)
		return 0;
	const XFixesSelectionNotifyEvent& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
	if (n.selection != manager)
		return 0;
	managed = n.subtype == XFixesSetSelectionOwnerNotify && n.owner != None;
	owner = managed ? n.owner : None;
	named = 0;
	return 1;
}
