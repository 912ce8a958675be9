#include "fake_x.hpp"

#include "cursor.hpp"

#include <X11/Xproto.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

Fake fake;
double fake_now;

namespace {

double (*const real_clock)() = clock_source;

} // namespace

double fixed_clock()
{
	return fake_now;
}

namespace {

Display* fake_display = reinterpret_cast<Display*>(&fake);

int flush(Display*)
{
	fake.events.push_back({'f', 0, 0});
	fake_now += fake.flush_ms;
	if (fake.stop_after_flushes && (long)only('f').size() == fake.stop_after_flushes)
		alive = 0;
	return 1;
}

void deliver(int request, unsigned char code = 0);

// A refused change of the keyboard map is answered with the next round trip.
int sync_(Display*, int)
{
	if (fake.map_refused) {
		fake.map_refused = 0;
		deliver(fake_xkb_opcode, BadValue);
	}
	fake.events.push_back({'s', 0, 0});
	return 1;
}

int key_event(Display*, unsigned int code, int press, unsigned long delay)
{
	fake.bad_delays += delay != 0;
	if (fake.refuse_key || (press && (int)code == fake.refuse_press_of))
		return 0;
	fake.events.push_back({'k', (long)code, press});
	if (code < 256)
		fake.down[code] = (unsigned char)press;
	return 1;
}

int button_event(Display*, unsigned int b, int press, unsigned long delay)
{
	fake.bad_delays += delay != 0;
	if (fake.refuse_button)
		return 0;
	fake.events.push_back({'b', (long)b, press});
	return 1;
}

int motion_event(Display*, int screen, int x, int y, unsigned long delay)
{
	fake.bad_delays += delay != 0;
	fake.bad_screens += screen != -1;
	fake.events.push_back({'m', x, y});
	return 1;
}

KeySym* keyboard_mapping(Display*, KeyCode first, int count, int* per)
{
	fake.map_reads++;
	*per = fake.per;
	if (first != 8 || count != 248)
		return nullptr;
	KeySym* copy = new KeySym[fake.keymap.size()];
	std::copy(fake.keymap.begin(), fake.keymap.end(), copy);
	return copy;
}

int keycodes(Display*, int* first, int* last)
{
	*first = 8;
	*last = 255;
	return 1;
}

int free_(void* p)
{
	fake.map_frees++;
	delete[] static_cast<KeySym*>(p);
	return 1;
}

// The modifier state: Mod5 while one of the level-3 keys is held, Shift
// while keycode 50 is.
// The pointer is where fake.pointer_x, pointer_y say.
Bool query_pointer(Display*, Window, Window*, Window*, int* rx, int* ry, int*, int*, unsigned int* mask)
{
	*rx = fake.pointer_x;
	*ry = fake.pointer_y;
	*mask = fake.down[50] ? ShiftMask : 0;
	for (int kc : fake.level3_keys)
		if (fake.down[kc])
			*mask |= Mod5Mask;
	return !fake.pointer_elsewhere;
}

// ---- XKB: the fake mapping as the server's XKB would see it ---------------------------

enum { one_level, two_level, alphabetic, four_level, four_alphabetic, type_count };

struct FakeXkb {
	XkbDescRec desc;
	XkbClientMapRec map;
	XkbServerMapRec server;
	XkbKeyTypeRec types[type_count];
	XkbKTMapEntryRec entries[type_count][6];
	XkbSymMapRec symmap[256];
	KeySym syms[256 * 8 + 256 * 4]; // the last part for keys that change
	unsigned char modmap[256];
	XkbAction acts[256 * 8 + 1];
	unsigned short key_acts[256];
};
FakeXkb xkb;

void set_type(int t, unsigned char mask, unsigned char levels, std::vector<std::pair<unsigned char, int>> map)
{
	XkbKeyTypeRec& k = xkb.types[t];
	k = XkbKeyTypeRec{};
	k.mods.mask = k.mods.real_mods = mask;
	k.num_levels = levels;
	k.map_count = (unsigned char)map.size();
	k.map = xkb.entries[t];
	for (size_t i = 0; i < map.size(); i++) {
		xkb.entries[t][i] = XkbKTMapEntryRec{};
		xkb.entries[t][i].active = True;
		xkb.entries[t][i].mods.mask = xkb.entries[t][i].mods.real_mods = map[i].first;
		xkb.entries[t][i].level = (unsigned char)map[i].second;
	}
}

int letter(KeySym s)
{
	return (s >= 'a' && s <= 'z') || (s >= 'A' && s <= 'Z');
}

// One group's keysyms without trailing NoSymbol; a lone letter stands for
// both of its cases.
std::vector<KeySym> group_syms(const KeySym* row, std::initializer_list<int> columns)
{
	std::vector<KeySym> g;
	for (int c : columns)
		g.push_back(c < fake.per ? row[c] : NoSymbol);
	while (!g.empty() && g.back() == NoSymbol)
		g.pop_back();
	if (g.size() == 1 && letter(g[0]))
		g = {g[0] | 0x20, g[0] & ~(KeySym)0x20};
	return g;
}

int type_for(const std::vector<KeySym>& g)
{
	int pair = g.size() >= 2 && letter(g[0]) && g[1] == (g[0] & ~(KeySym)0x20) && g[0] != g[1];
	if (g.size() <= 1)
		return one_level;
	if (g.size() == 2)
		return pair ? alphabetic : two_level;
	return pair ? four_alphabetic : four_level;
}

// The modifiers a press of kc sets, by what its keysyms are.
unsigned char sets(int kc)
{
	const KeySym* row = &fake.keymap[(size_t)(kc - 8) * fake.per];
	unsigned char m = 0;
	for (int c = 0; c < fake.per; c++) {
		m |= row[c] == 0xffe1 ? ShiftMask : 0;
		m |= row[c] == 0xffe3 ? ControlMask : 0;
	}
	for (int l3 : fake.level3_keys)
		m |= l3 == kc ? Mod5Mask : 0;
	return m;
}

// The mapping and level-three keys the XKB view was last built from.
std::vector<KeySym> built_keymap;
std::vector<int> built_level3;

XkbDescPtr get_map(Display*, unsigned int, unsigned int)
{
	if (fake.map_unreadable)
		return nullptr;
	fake.map_reads++;
	if (built_keymap == fake.keymap && built_level3 == fake.level3_keys && xkb.desc.map)
		return &xkb.desc;
	built_keymap = fake.keymap;
	built_level3 = fake.level3_keys;
	set_type(one_level, 0, 1, {});
	set_type(two_level, ShiftMask, 2, {{ShiftMask, 1}});
	set_type(alphabetic, ShiftMask | LockMask, 2, {{ShiftMask, 1}, {LockMask, 1}});
	set_type(four_level, ShiftMask | Mod5Mask, 4, {{ShiftMask, 1}, {Mod5Mask, 2}, {ShiftMask | Mod5Mask, 3}});
	set_type(four_alphabetic, ShiftMask | LockMask | Mod5Mask, 4,
	         {{ShiftMask, 1}, {LockMask, 1}, {Mod5Mask, 2}, {ShiftMask | Mod5Mask, 3}, {LockMask | Mod5Mask, 3}});
	int nsyms = 0, nacts = 1;
	for (int kc = 8; kc < 256; kc++) {
		const KeySym* row = &fake.keymap[(size_t)(kc - 8) * fake.per];
		std::vector<KeySym> g[2] = {group_syms(row, {0, 1, 4, 5}), group_syms(row, {2, 3})};
		int groups = g[1].empty() ? (g[0].empty() ? 0 : 1) : 2;
		int width = (int)std::max(g[0].size(), g[1].size());
		XkbSymMapRec& m = xkb.symmap[kc];
		m = XkbSymMapRec{};
		m.group_info = (unsigned char)groups;
		m.width = (unsigned char)width;
		m.offset = (unsigned short)nsyms;
		for (int i = 0; i < groups; i++) {
			m.kt_index[i] = (unsigned char)type_for(g[i]);
			for (int lv = 0; lv < width; lv++)
				xkb.syms[nsyms++] = lv < (int)g[i].size() ? g[i][lv] : NoSymbol;
		}
		unsigned char mods = groups ? sets(kc) : 0;
		xkb.modmap[kc] = mods & ShiftMask;
		xkb.key_acts[kc] = 0;
		if (!mods)
			continue;
		xkb.key_acts[kc] = (unsigned short)nacts;
		for (int i = 0; i < groups * width; i++)
			xkb.acts[nacts + i] = XkbAction{};
		for (int i = 0; i < groups; i++) {
			XkbModAction& a = xkb.acts[nacts + i * width].mods;
			a.type = XkbSA_SetMods;
			if (mods == ShiftMask)
				a.flags = XkbSA_UseModMapMods; // as the basic interpretation gives it
			else
				a.mask = a.real_mods = mods;
		}
		nacts += groups * width;
	}
	xkb.map = XkbClientMapRec{};
	xkb.map.size_types = xkb.map.num_types = type_count;
	xkb.map.types = xkb.types;
	xkb.map.size_syms = xkb.map.num_syms = (unsigned short)nsyms;
	xkb.map.syms = xkb.syms;
	xkb.map.key_sym_map = xkb.symmap;
	xkb.map.modmap = xkb.modmap;
	xkb.server = XkbServerMapRec{};
	xkb.server.num_acts = xkb.server.size_acts = (unsigned short)nacts;
	xkb.server.acts = xkb.acts;
	xkb.server.key_acts = xkb.key_acts;
	xkb.desc = XkbDescRec{};
	xkb.desc.min_key_code = 8;
	xkb.desc.max_key_code = 255;
	xkb.desc.map = &xkb.map;
	xkb.desc.server = &xkb.server;
	return &xkb.desc;
}

Status get_state(Display*, unsigned int, XkbStatePtr st)
{
	std::memset(st, 0, sizeof *st);
	st->locked_group = (unsigned char)fake.group;
	st->latched_group = (short)fake.latched_group;
	st->group = (unsigned char)((fake.group + fake.latched_group) % 2);
	st->locked_mods = fake.locked;
	st->latched_mods = fake.latched;
	for (int kc = 8; kc < 256; kc++)
		if (fake.down[kc])
			st->base_mods |= sets(kc);
	st->mods = st->base_mods | st->locked_mods | st->latched_mods;
	return Success;
}

void free_keyboard(XkbDescPtr, unsigned int, Bool)
{
	fake.map_frees++;
}

// Gives kc one group (or none) of the type; its keysyms go to a spare row
// that change_map copies into the fake mapping.  The next read of the map
// is a fresh copy again, without this change unless the server took it.
Status change_types(XkbDescPtr, int kc, int groups, unsigned int, int* types, XkbMapChangesPtr)
{
	built_keymap.clear();
	XkbSymMapRec& m = xkb.symmap[kc];
	int width = groups ? xkb.types[types[0]].num_levels : 0;
	m.group_info = (unsigned char)groups;
	m.width = (unsigned char)width;
	m.kt_index[0] = (unsigned char)(groups ? types[0] : 0);
	m.offset = (unsigned short)(256 * 8 + kc * 4);
	for (int i = 0; i < 4; i++)
		xkb.syms[m.offset + i] = NoSymbol;
	return Success;
}

// As the X library sends it, the change carries every key in its range as
// the client's copy of the map has it, changed by the client or not; the
// server writes the first group to columns 0, 1, 4 and 5 of the fake
// mapping and the second to columns 2 and 3, as the core view of an XKB map
// shows them.  Another client's change (fake.other_kc) reaches the server
// first.
Bool change_map(Display*, XkbDescPtr, XkbMapChangesPtr c)
{
	fake.map_changes++;
	fake.events.push_back({'c', c->first_key_sym, c->num_key_syms});
	if (fake.other_kc) {
		map_key(fake.other_kc, {fake.other_sym});
		fake.other_kc = 0;
	}
	if (fake.refuse_map) {
		fake.map_refused = 1;
		return True;
	}
	const int columns[2][4] = {{0, 1, 4, 5}, {2, 3, -1, -1}};
	for (int kc = c->first_key_sym; kc < c->first_key_sym + c->num_key_syms; kc++) {
		const XkbSymMapRec& m = xkb.symmap[kc];
		KeySym* row = &fake.keymap[(size_t)(kc - 8) * fake.per];
		for (int col = 0; col < fake.per; col++)
			row[col] = NoSymbol;
		for (int g = 0; g < XkbNumGroups(m.group_info) && g < 2; g++)
			for (int lv = 0; lv < m.width && lv < 4 && columns[g][lv] >= 0; lv++)
				row[columns[g][lv]] = xkb.syms[m.offset + g * m.width + lv];
	}
	return True;
}

// A latch of the group as 'l' with the group as sent (a signed 16-bit
// number on the wire).
Bool latch_group(Display*, unsigned int, unsigned int group)
{
	fake.events.push_back({'l', (long)(short)group, 0});
	return True;
}

// A US layout: letters, digits, the punctuation keys, space, Tab, Return
// and left Shift, as the server maps them.
void us_layout()
{
	fake.keymap.assign((size_t)248 * fake.per, NoSymbol);
	const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
	const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
	const int starts[] = {10, 24, 38, 51};
	for (int r = 0; r < 4; r++)
		for (int i = 0; rows[r][i]; i++)
			map_key(starts[r] + i, {(KeySym)rows[r][i], (KeySym)shifted[r][i]});
	map_key(65, {' ', ' '});
	map_key(23, {0xff09, 0xfe20});
	map_key(36, {0xff0d, 0xff0d});
	map_key(50, {0xffe1, 0xffe1});
}

Status attributes(Display*, Window, XWindowAttributes* a)
{
	fake.attribute_reads++;
	if (fake.stop_at_capture)
		alive = 0;
	std::memset(a, 0, sizeof *a);
	a->width = fake.root_w;
	a->height = fake.root_h;
	return fake.attributes;
}

XErrorHandler set_handler(XErrorHandler h);

// An error for the request makes the X library hand back no image.
XImage* get_image(Display*, Drawable, int x, int y, unsigned int w, unsigned int h, unsigned long, int)
{
	fake.grabs.push_back({x, y, (long)w, (long)h});
	if (fake.image_error) {
		deliver(X_GetImage, fake.image_error);
		return nullptr;
	}
	return fake.image;
}

int destroy_image(XImage*)
{
	fake.destroyed++;
	return 1;
}

RIVOMonitorInfo* monitors_list(Display*, Window, int, int* count)
{
	*count = (int)fake.monitors.size();
	if (fake.no_list)
		return nullptr;
	static RIVOMonitorInfo none; // an empty list is still a list
	return fake.monitors.empty() ? &none : fake.monitors.data();
}

void free_list(RIVOMonitorInfo*)
{
	fake.frees++;
}

} // namespace

namespace {
int pending(Display*);
int next_event(Display*, XEvent*);
} // namespace

void install_fakes()
{
	fake = Fake{};
	display = fake_display;
	root = 1;
	sw = 1920;
	sh = 1080;
	randr_ready = 1;
	fn_XFlush = flush;
	fn_XSync = sync_;
	fn_XTestFakeKeyEvent = key_event;
	fn_XTestFakeButtonEvent = button_event;
	fn_XTestFakeMotionEvent = motion_event;
	fn_XGetWindowAttributes = attributes;
	fn_XGetImage = get_image;
	set_error_handler = set_handler;
	fn_XGetKeyboardMapping = keyboard_mapping;
	fn_XDisplayKeycodes = keycodes;
	fn_XFree = free_;
	fn_XQueryPointer = query_pointer;
	fn_XkbGetMap = get_map;
	fn_XkbGetState = get_state;
	fn_XkbFreeKeyboard = free_keyboard;
	fn_XkbChangeTypesOfKey = change_types;
	fn_XkbChangeMap = change_map;
	fn_XkbLatchGroup = latch_group;
	fn_XConvertCase = nullptr; // typing's own Latin-1 case pairs
	fn_XConnectionNumber = [](Display*) { return -1; }; // nothing to watch
	fn_XPending = pending;
	fn_XNextEvent = next_event;
	xkb_opcode = 0; // typing's map changes unguarded unless a test sets it
	clock_source = real_clock;
	fn_XDestroyImage = destroy_image;
	get_monitors = monitors_list;
	free_monitors = free_list;
	enabled = 0;
	lease = 0;
	capture = 0;
	credit = 0;
	last_frame = 0;
	interval = 100;
	changed_only = 0;
	forced = 0;
	std::memset(keys, 0, sizeof keys);
	std::memset(buttons, 0, sizeof buttons);
	monitor_count = 0;
	selected_monitor = 0;
	mx = my = mw = mh = 0;
	alive = 1;
	reset_cursor();
	us_layout();
}

// XGetPixel for images in memory of any whole-byte depth, LSBFirst.
unsigned long get_pixel(XImage* im, int x, int y)
{
	const uint8_t* p = reinterpret_cast<const uint8_t*>(im->data) + (size_t)y * im->bytes_per_line +
	                   (size_t)x * im->bits_per_pixel / 8;
	unsigned long v = 0;
	for (int i = im->bits_per_pixel / 8 - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

std::vector<uint8_t> contents(FILE* f)
{
	std::fflush(f);
	std::vector<uint8_t> all;
	std::rewind(f);
	for (int c; (c = std::fgetc(f)) != EOF;)
		all.push_back((uint8_t)c);
	return all;
}

void PrintTo(const Event& e, std::ostream* os)
{
	*os << e.kind << "(" << e.a << "," << e.b << ")";
}

void map_key(int kc, std::vector<KeySym> syms)
{
	for (size_t i = 0; i < syms.size(); i++)
		fake.keymap[(size_t)(kc - 8) * fake.per + i] = syms[i];
}

void two_free_codes()
{
	for (int kc = 8; kc < 254; kc++)
		if (fake.keymap[(size_t)(kc - 8) * fake.per] == NoSymbol)
			map_key(kc, {0xffbe}); // F1
	for (int kc : {24, 25, 26})
		map_key(kc, {0xffbe}); // q, w and e give F1 instead
}

std::vector<Event> only(char kind)
{
	std::vector<Event> v;
	for (const Event& e : fake.events)
		if (e.kind == kind)
			v.push_back(e);
	return v;
}

// ---- MIT-SHM -----------------------------------------------------------------------

namespace {

const int fake_shm_opcode = 130;
const int other_opcode = 12;

int default_handler(Display*, XErrorEvent*)
{
	fake.default_errors++;
	return 0;
}

void deliver(int request, unsigned char code)
{
	XErrorEvent e = {};
	e.type = 0;
	e.request_code = (unsigned char)request;
	e.error_code = code;
	XErrorHandler h = fake.handler ? fake.handler : default_handler;
	h(fake_display, &e);
}

XErrorHandler set_handler(XErrorHandler h)
{
	XErrorHandler old = fake.handler ? fake.handler : default_handler;
	fake.handler = h == default_handler ? nullptr : h;
	return old;
}

// Errors of earlier requests arrive with the next round trip.
int shm_sync(Display* d, int discard)
{
	if (fake.pending) {
		int request = fake.pending;
		fake.pending = 0;
		deliver(request);
	}
	return sync_(d, discard);
}

XImage* create_image(Display*, Visual*, unsigned int, int, char* data, XShmSegmentInfo* info, unsigned int w,
                     unsigned int h)
{
	fake.shm_creates++;
	if (fake.shm_no_image || !fake.image)
		return nullptr;
	XImage* im = new XImage(*fake.image);
	im->width = (int)w;
	im->height = (int)h;
	im->bytes_per_line = (int)w * im->bits_per_pixel / 8 + 4; // rows padded unlike the source
	im->data = data;
	im->obdata = (char*)info;
	fake.shm_images.push_back(im);
	return im;
}

Bool attach(Display*, XShmSegmentInfo* info)
{
	fake.shm_attaches++;
	fake.offered.push_back(info->shmid);
	if (fake.other_error)
		fake.pending = other_opcode;
	if (fake.shm_refuse) {
		fake.pending = fake_shm_opcode;
		return True;
	}
	if (fake.shm_elsewhere)
		return True;
	void* p = shmat(info->shmid, nullptr, 0);
	if (p == (void*)-1)
		return True;
	fake.server_map = (char*)p;
	fake.attached.push_back(info->shmid);
	return True;
}

Bool detach(Display*, XShmSegmentInfo*)
{
	fake.shm_detaches++;
	if (fake.server_map)
		shmdt(fake.server_map);
	fake.server_map = nullptr;
	return True;
}

// Copies the rectangle of fake.image (a whole-screen picture) into the
// segment through the server's mapping.
Bool get_shared(Display*, Drawable, XImage* im, int x, int y, unsigned long)
{
	fake.shm_grabs.push_back({x, y, (long)im->width, (long)im->height});
	if (fake.shm_get_fails) {
		deliver(fake_shm_opcode);
		return False;
	}
	if (!fake.server_map)
		return False;
	const XImage& src = *fake.image;
	size_t px = (size_t)src.bits_per_pixel / 8;
	for (int row = 0; row < im->height; row++)
		std::memcpy(fake.server_map + (size_t)row * im->bytes_per_line,
		            src.data + (size_t)(y + row) * src.bytes_per_line + (size_t)x * px, (size_t)im->width * px);
	return True;
}

} // namespace

void install_shm_fakes()
{
	shm_create_image = create_image;
	shm_attach = attach;
	shm_detach = detach;
	shm_get_image = get_shared;
	set_error_handler = set_handler;
	fn_XSync = shm_sync;
	shm_opcode = fake_shm_opcode;
	shm_ready = 1;
}

void reset_shm()
{
	drop_segment();
	shm_ready = 0;
	if (fake.server_map)
		shmdt(fake.server_map);
	fake.server_map = nullptr;
	for (XImage* im : fake.shm_images)
		delete im;
	fake.shm_images.clear();
}

namespace {

Bool fixes_query(Display*, int* event, int* error)
{
	*event = 90;
	*error = 150;
	return !fake.fixes_absent;
}

Status fixes_version(Display*, int* major, int* minor)
{
	*major = fake.fixes_major;
	*minor = 0;
	return 1;
}

void select_cursor(Display*, Window, unsigned long mask)
{
	fake.selections.push_back(mask);
}

// The image comes from Xmalloc in the real library and goes back through
// XFree: a copy made with new, and recognised by free_cursor.
XFixesCursorImage* handed_out;

XFixesCursorImage* cursor_image(Display*)
{
	fake.cursor_fetches++;
	auto* im = new XFixesCursorImage{};
	im->x = (short)fake.pointer_x;
	im->y = (short)fake.pointer_y;
	im->width = (unsigned short)fake.cursor_w;
	im->height = (unsigned short)fake.cursor_h;
	im->xhot = (unsigned short)fake.hot_x;
	im->yhot = (unsigned short)fake.hot_y;
	im->pixels = new unsigned long[fake.cursor.size() + 1];
	std::copy(fake.cursor.begin(), fake.cursor.end(), im->pixels);
	handed_out = im;
	return im;
}

int (*other_free)(void*);

int free_cursor(void* p)
{
	if (p != handed_out)
		return other_free(p);
	fake.cursor_frees++;
	delete[] handed_out->pixels;
	delete handed_out;
	handed_out = nullptr;
	return 1;
}

int pending(Display*)
{
	return (int)fake.queued.size();
}

int next_event(Display*, XEvent* e)
{
	std::memset(e, 0, sizeof *e);
	e->type = fake.queued.front();
	fake.queued.erase(fake.queued.begin());
	return 0;
}

} // namespace

void install_cursor_fakes()
{
	fixes_query_extension = fixes_query;
	fixes_query_version = fixes_version;
	fixes_select_cursor_input = select_cursor;
	fixes_get_cursor_image = cursor_image;
	if (fn_XFree != free_cursor)
		other_free = fn_XFree;
	fn_XFree = free_cursor;
	probe_fixes();
}
