// How console types text: each character as a key event that means that
// character whenever the focused program reads it.  Programs translate a key
// event with the keyboard map as it stands when they read it, so the map
// must not change under events still unread.  Worked out from XKB (key
// types, groups, the active group, locked and latched modifiers and the
// modifiers of keys already down), a character comes from the first of: a
// key of the active group; a key of another group, latched for that one key
// (the map stays as it is, and so does the group the user locked); a key code
// the map leaves empty, bound to the character's keysym.  A bound code keeps
// its keysyms until its last key event is old (old_ms), and the map is put
// back only then, after the lease has ended and when console ends.
#include "keyboard.hpp"

#include "console.hpp"
#include "text.hpp"

#include <poll.h>

#include <cstring>

// ---- the pure part: which key and modifiers give a keysym now ------------------

int group_in(const Keyboard& k, int kc, int g)
{
	const Key& key = k.keys[kc];
	int n = key.groups;
	if (g < 0)
		g = 0;
	if (!n || g < n)
		return n ? g : 0;
	switch (XkbOutOfRangeGroupAction(key.info)) {
	case XkbClampIntoRange:
		return n - 1;
	case XkbRedirectIntoRange: {
		int r = XkbOutOfRangeGroupNumber(key.info);
		return r < n ? r : 0;
	}
	default:
		return g % n;
	}
}

int key_group(const Keyboard& k, int kc)
{
	return group_in(k, kc, k.group);
}

int level_of(const KeyType& t, unsigned int mods)
{
	unsigned int m = mods & t.mask;
	for (int i = 0; i < t.count; i++)
		if (t.entries[i].mods == m)
			return t.entries[i].level;
	return 0;
}

void cases(KeySym sym, KeySym* lower, KeySym* upper)
{
	if (fn_XConvertCase) {
		fn_XConvertCase(sym, lower, upper);
		return;
	}
	*lower = *upper = sym;
	if ((sym >= 'a' && sym <= 'z') || (sym >= 0xe0 && sym <= 0xfe && sym != 0xf7))
		*upper = sym - 32;
	else if ((sym >= 'A' && sym <= 'Z') || (sym >= 0xc0 && sym <= 0xde && sym != 0xd7))
		*lower = sym + 32;
}

namespace {

const int max_level = 8;

const KeyType& type_of(const Keyboard& k, int kc, int g)
{
	return k.types[k.keys[kc].type[g]];
}

unsigned int sets_of(const Keyboard& k, int kc)
{
	return k.keys[kc].groups ? k.keys[kc].sets[key_group(k, kc)] : 0;
}

// What the host's keys (held by console) set between them.
unsigned int host_mods(const Keyboard& k, const unsigned char* held)
{
	unsigned int mods = 0;
	for (int kc = k.min; kc <= k.max; kc++)
		if (held[kc])
			mods |= sets_of(k, kc);
	return mods;
}

// For each real modifier the lowest key code whose press sets exactly that
// one modifier now, 0 for none; keys console holds are left out.
void modifier_keys(const Keyboard& k, const unsigned char* held, int* by_bit)
{
	for (int b = 0; b < 8; b++)
		by_bit[b] = 0;
	for (int kc = k.max; kc >= k.min; kc--) {
		unsigned int m = sets_of(k, kc);
		if (held[kc] || !m || (m & (m - 1)))
			continue;
		for (int b = 0; b < 8; b++)
			if (m == 1u << b)
				by_bit[b] = kc;
	}
}

// X applications turn a keysym into its upper case when Lock is on and the
// key's type does not use it.
int lock_changes(unsigned int mods, const KeyType& t, KeySym sym)
{
	if (!(mods & LockMask) || (t.mask & LockMask))
		return 0;
	KeySym lower, upper;
	cases(sym, &lower, &upper);
	return upper != sym;
}

// The keys to lift and press so that the type sees exactly `want` of its
// modifiers: every held key that sets a modifier outside `want` is lifted,
// and each modifier still missing gets its own key.  0 when one has none.
int arrange(const Need& n, unsigned int want, int kc, Stroke& s)
{
	unsigned int kept = 0;
	s.lifts = s.presses = 0;
	for (int i = 0; i < n.nheld; i++) {
		if (n.sets[i] & ~want)
			s.lift[s.lifts++] = n.held[i];
		else
			kept |= n.sets[i];
	}
	unsigned int missing = want & ~n.fixed & ~kept;
	for (int b = 0; b < 8; b++) {
		if (!(missing & (1u << b)))
			continue;
		int m = n.modkey[b];
		if (!m || m == kc)
			return 0;
		s.press[s.presses++] = (unsigned char)m;
	}
	s.kc = kc;
	return 1;
}

// The cheapest modifiers that give level `lv` of key kc: every combination
// of the type's modifiers that keeps the fixed ones is tried.
int reach(const Need& n, int kc, const KeyType& t, int lv, KeySym sym, Stroke& best)
{
	int found = 0;
	unsigned int must = n.fixed & t.mask;
	for (unsigned int x = t.mask;; x = (x - 1) & t.mask) {
		Stroke s;
		if ((must & ~x) == 0 && level_of(t, x) == lv && !lock_changes(x | n.fixed, t, sym) &&
		    arrange(n, x, kc, s) && (!found || s.lifts + s.presses < best.lifts + best.presses)) {
			best = s;
			found = 1;
		}
		if (!x)
			break;
	}
	return found;
}

// What the search needs besides the keysym, gathered once for a state.
// Modifier keys are pressed before a group is latched, so they count in the
// active group whatever group the key is typed in.
int prepare(const Keyboard& k, const unsigned char* held, Need& n)
{
	modifier_keys(k, held, n.modkey);
	n.nheld = 0;
	unsigned int host = 0;
	for (int kc = k.min; kc <= k.max; kc++) {
		unsigned int m = held[kc] ? sets_of(k, kc) : 0;
		if (!m)
			continue;
		host |= m;
		if (n.nheld == 8)
			return 0; // more modifier keys held than a hand has fingers for
		n.held[n.nheld] = (unsigned char)kc;
		n.sets[n.nheld++] = (unsigned char)m;
	}
	n.fixed = (unsigned int)(k.locked | k.latched) | (k.base & ~host);
	return 1;
}

KeySym sym_at(const Keyboard& k, Place at)
{
	return k.keys[at.kc].syms[group_in(k, at.kc, at.group)][at.level];
}

// The fewest keys to lift and press wins; then the lower level, then the
// lower key code, as the X library's own keysym lookup would choose.
int try_place(const Keyboard& k, const Need& n, Place at, int& best, Stroke& s)
{
	const KeyType& t = type_of(k, at.kc, group_in(k, at.kc, at.group));
	Stroke c;
	if (!reach(n, at.kc, t, at.level, sym_at(k, at), c))
		return 0;
	int score = (((c.lifts + c.presses) * 16 + at.level) * 4 + at.group) * 256 + at.kc;
	if (best < 0 || score < best) {
		best = score;
		c.group = at.group == k.group ? -1 : at.group;
		s = c;
	}
	return 1;
}

// Whether latching group g gives key kc something the active group does
// not: a key with fewer groups may give the same in both.
int latch_differs(const Keyboard& k, int kc, int g)
{
	return g == k.group || group_in(k, kc, g) != key_group(k, kc);
}

unsigned int bucket(long c)
{
	return (unsigned int)(c * 2654435761u) % Spots::buckets;
}

void add_spot(Spots& ix, long c, Place at)
{
	if (c < 0 || ix.n == Spots::cap)
		return;
	unsigned int h = bucket(c);
	ix.spot[ix.n] = {c, at, ix.heads[h]};
	ix.heads[h] = ix.n++;
}

} // namespace

void index_board(const Keyboard& k, const unsigned char* held, Spots& ix)
{
	ix.ready = prepare(k, held, ix.need);
	ix.n = 0;
	for (int& h : ix.heads)
		h = -1;
	for (int g = 0; g < k.groups && g < 4; g++)
		for (int kc = k.min; kc <= k.max; kc++) {
			const Key& key = k.keys[kc];
			if (!key.groups || !latch_differs(k, kc, g))
				continue;
			int kg = group_in(k, kc, g);
			const KeyType& t = type_of(k, kc, kg);
			for (int lv = 0; lv < t.levels && lv < max_level; lv++)
				add_spot(ix, ucs_of(key.syms[kg][lv]), {(unsigned char)kc, (unsigned char)lv, (unsigned char)g});
		}
}

int find_stroke(const Keyboard& k, const Spots& ix, long c, Stroke& s)
{
	int best = -1;
	s.kc = 0;
	s.group = -1;
	// The active group first; only then another group, latched.
	for (int other = 0; other < 2 && best < 0; other++)
		for (int i = ix.heads[bucket(c)]; ix.ready && i >= 0; i = ix.spot[i].next)
			if (ix.spot[i].c == c && (ix.spot[i].at.group != k.group) == other)
				try_place(k, ix.need, ix.spot[i].at, best, s);
	return best >= 0;
}

namespace {

void read_types(const XkbDescRec& x, Keyboard& k)
{
	k.ntypes = x.map->num_types < 64 ? x.map->num_types : 64;
	for (int i = 0; i < k.ntypes; i++) {
		const XkbKeyTypeRec& src = x.map->types[i];
		KeyType& t = k.types[i];
		t.mask = src.mods.mask;
		t.levels = src.num_levels;
		t.count = 0;
		for (int e = 0; e < src.map_count && t.count < 32; e++)
			if (src.map[e].active)
				t.entries[t.count++] = {src.map[e].mods.mask, src.map[e].level};
	}
}

// A key's action in a group at its first level, if it sets modifiers.
unsigned int read_sets(const XkbDescRec& x, int kc, int g, int width)
{
	unsigned int at = x.server->key_acts[kc];
	if (!at)
		return 0;
	at += (unsigned int)(g * width);
	if (at >= x.server->num_acts)
		return 0;
	const XkbAction& a = x.server->acts[at];
	if (a.type != XkbSA_SetMods)
		return 0;
	return (a.mods.flags & XkbSA_UseModMapMods) ? x.map->modmap[kc] : a.mods.mask;
}

void read_key(const XkbDescRec& x, int kc, Keyboard& k)
{
	Key& key = k.keys[kc];
	std::memset(&key, 0, sizeof key);
	const XkbSymMapRec& m = x.map->key_sym_map[kc];
	int groups = XkbNumGroups(m.group_info);
	int width = m.width;
	key.info = m.group_info;
	for (int g = 0; g < groups && g < 4; g++) {
		if (m.kt_index[g] >= k.ntypes || m.offset + (g + 1) * width > x.map->num_syms)
			break;
		key.type[g] = m.kt_index[g];
		for (int lv = 0; lv < width && lv < max_level; lv++)
			key.syms[g][lv] = x.map->syms[m.offset + g * width + lv];
		key.sets[g] = (unsigned char)read_sets(x, kc, g, width);
		key.groups = (unsigned char)(g + 1);
	}
}

} // namespace

int from_xkb(const XkbDescRec& x, const XkbStateRec& st, Keyboard& k)
{
	if (!x.map || !x.map->types || !x.map->syms || !x.map->key_sym_map || !x.map->modmap || !x.server ||
	    !x.server->key_acts || !x.server->acts)
		return 0;
	k.min = x.min_key_code < 8 ? 8 : x.min_key_code;
	k.max = x.max_key_code;
	read_types(x, k);
	std::memset(k.keys, 0, sizeof k.keys[0] * (size_t)k.min);
	for (int kc = k.min; kc <= k.max; kc++)
		read_key(x, kc, k);
	k.groups = 1;
	for (int kc = k.min; kc <= k.max; kc++)
		k.groups = k.keys[kc].groups > k.groups ? k.keys[kc].groups : k.groups;
	// The group once a latch is used up, brought into range the way the
	// server brings the effective group by default (wrapped).
	int g = st.base_group + st.locked_group;
	k.group = st.group;
	k.unlatched = st.latched_group ? (g % k.groups + k.groups) % k.groups : st.group;
	k.locked = st.locked_mods;
	k.latched = st.latched_mods;
	k.base = st.base_mods;
	return 1;
}

// ---- typing ------------------------------------------------------------------------

namespace {

const unsigned int map_parts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask;

// How long after its last key event a bound code may take another keysym,
// and the map be put back.  An application translates a key event with the
// map as it stands when it reads the event, not when it was sent; one that
// is a second behind its input is one its user already sees hanging, while
// a second is far longer than a busy machine keeps a responsive one waiting.
const double old_ms = 1000.0;

Keyboard board; // read afresh for every request that needs it
XkbDescPtr desc; // the map it was read from, kept to change keys in it

// Key codes that carry keysyms no group of the map had, the type they were
// given, and when a key event was last sent on each (now(), 0 for never) and
// by which request.  A keysym, once bound, stays on its level until the
// code's last use is old; levels still empty may be filled at any time, since
// no event sent on the code ever selected them.
struct Bound {
	int kc;
	int type;
	int cased; // the levels hold lower and upper case pairs
	KeySym syms[4];
	double used;
	unsigned long request;
	int need; // where the request being bound next needs it (note_needs)
};
Bound bound[256];
int nbound;
unsigned long requests;

// The characters being bound for: a request's text from `ahead_from` on.
const long* ahead;
int ahead_from, ahead_n;
int needs_noted; // bound[].need holds for them
int unbind_due; // the lease has ended: put the map back once the bindings are old
double retry_at; // after a put-back that failed: when to try again

void drop_desc()
{
	if (desc)
		fn_XkbFreeKeyboard(desc, 0, True);
	desc = nullptr;
}

// The map and state as the server has them now.  Read on every request: the
// X library's copy is not refreshed under a client that reads no events, and
// the layout may change at any time.
int read_board()
{
	drop_desc();
	desc = fn_XkbGetMap(display, map_parts, XkbUseCoreKbd);
	if (!desc)
		return 0;
	XkbStateRec st;
	std::memset(&st, 0, sizeof st);
	return fn_XkbGetState(display, XkbUseCoreKbd, &st) == Success && from_xkb(*desc, st, board);
}

// The keys console holds for the host, by X keycode.
void held_keys(unsigned char* held)
{
	std::memset(held, 0, 256);
	for (int code = 0; code < 248; code++)
		held[code + 8] = keys[code];
}

// A binding holds while the key still carries the keysyms we put there; a
// new layout loaded meanwhile has taken the key back.
int intact(const Bound& b)
{
	const Key& key = board.keys[b.kc];
	if (b.kc < board.min || b.kc > board.max || !key.groups)
		return 0;
	for (int lv = 0; lv < 4; lv++)
		if (key.syms[0][lv] != b.syms[lv])
			return 0;
	return 1;
}

void forget_replaced()
{
	int n = 0;
	for (int i = 0; i < nbound; i++)
		if (intact(bound[i]))
			bound[n++] = bound[i];
	nbound = n;
}

Bound* binding_at(int kc)
{
	for (int i = 0; i < nbound; i++)
		if (bound[i].kc == kc)
			return &bound[i];
	return nullptr;
}

int is_old(const Bound& b, double t)
{
	return b.request != requests && t - b.used >= old_ms;
}

// The key types a bound key can use in this map: two levels by Shift, four
// by Shift and a level-three modifier that some key sets, each also in the
// form where Lock gives the upper case of a letter; -1 where the map has none.
struct Kinds {
	int two, alpha2, four, alpha4;
};

int is_type(const KeyType& t, unsigned int third, int alpha)
{
	unsigned int mask = ShiftMask | third | (alpha ? LockMask : 0);
	if (t.mask != mask || t.levels != (third ? 4 : 2))
		return 0;
	if (level_of(t, 0) != 0 || level_of(t, ShiftMask) != 1)
		return 0;
	if (alpha && level_of(t, LockMask) != 1)
		return 0;
	if (third && (level_of(t, third) != 2 || level_of(t, ShiftMask | third) != 3))
		return 0;
	return !(alpha && third) || level_of(t, LockMask | third) == 3;
}

// Whether every level of t can be reached with the modifiers that are fixed
// now (a Shift Lock rules out the first level of a Shift type).
int usable(const KeyType& t, unsigned int fixed, const int* modkey)
{
	for (int lv = 0; lv < t.levels && lv < 4; lv++) {
		int found = 0;
		for (unsigned int x = t.mask;; x = (x - 1) & t.mask) {
			unsigned int add = x & ~fixed;
			int pressable = 1;
			for (int b = 0; b < 8; b++)
				if ((add & (1u << b)) && !modkey[b])
					pressable = 0;
			if (!(fixed & t.mask & ~x) && level_of(t, x) == lv && pressable)
				found = 1;
			if (!x)
				break;
		}
		if (!found)
			return 0;
	}
	return 1;
}

Kinds kinds(const unsigned char* held)
{
	int modkey[8];
	modifier_keys(board, held, modkey);
	unsigned int fixed = board.locked | board.latched | (board.base & ~host_mods(board, held));
	Kinds k = {-1, -1, -1, -1};
	for (int i = 0; i < board.ntypes; i++) {
		const KeyType& t = board.types[i];
		if (!usable(t, fixed, modkey))
			continue;
		if (k.two < 0 && is_type(t, 0, 0))
			k.two = i;
		if (k.alpha2 < 0 && is_type(t, 0, 1))
			k.alpha2 = i;
		for (int b = 3; b < 8; b++) { // not Shift, Lock or Control
			if (!modkey[b] || t.mask != (ShiftMask | (1u << b) | (t.mask & LockMask)))
				continue;
			if (k.four < 0 && is_type(t, 1u << b, 0))
				k.four = i;
			if (k.alpha4 < 0 && is_type(t, 1u << b, 1))
				k.alpha4 = i;
		}
	}
	if (k.alpha4 < 0 || k.four < 0)
		k.alpha4 = k.four = -1;
	return k;
}

unsigned char touched[256]; // key codes console changed in desc, not yet sent

// Sends the change of the keys from first to last.
int send_run(int first, int last)
{
	XkbMapChangesRec c;
	std::memset(&c, 0, sizeof c);
	c.changed = XkbKeySymsMask;
	c.first_key_sym = (KeyCode)first;
	c.num_key_syms = (unsigned char)(last - first + 1);
	return fn_XkbChangeMap(display, desc, &c);
}

// Sends the keys console changed.  A change carries every key from its
// first to its last code as console's copy of the map has them, and a code
// between two of console's may have been changed by another client since
// the copy was read: each run of neighbouring codes goes in a change of its
// own.  A layout loaded between console's read and the changes can make the
// server refuse them; that must not end console with the host's keys held
// and the map left bound, so they run guarded and a refusal counts as no
// change: the characters they were for get no key this time, and the next
// read of the map shows what stands.  1 when there was something to send
// and the server took all of it.
int send_touched()
{
	int kc = 0;
	while (kc < 256 && !touched[kc])
		kc++;
	if (kc == 256)
		return 0;
	int guarded = xkb_opcode && set_error_handler;
	if (guarded)
		guard(xkb_opcode, 0);
	int ok = 1;
	for (; kc < 256; kc++) {
		if (!touched[kc])
			continue;
		int last = kc;
		while (last < 255 && touched[last + 1])
			last++;
		ok &= send_run(kc, last);
		std::memset(touched + kc, 0, (size_t)(last - kc + 1));
		kc = last;
	}
	return (guarded ? unguard() : 1) && ok;
}

// Gives key kc one group of type `type` holding syms.
int put_key(int kc, int type, const KeySym* syms)
{
	int types[XkbNumKbdGroups] = {type, type, type, type};
	XkbMapChangesRec own; // what is sent is kept in `touched` alone
	std::memset(&own, 0, sizeof own);
	if (fn_XkbChangeTypesOfKey(desc, kc, 1, XkbGroup1Mask, types, &own) != Success)
		return 0;
	int width = XkbKeyGroupsWidth(desc, kc);
	KeySym* to = XkbKeySymsPtr(desc, kc);
	for (int lv = 0; lv < width; lv++)
		to[lv] = lv < 4 ? syms[lv] : NoSymbol;
	touched[kc] = 1;
	return 1;
}

// Notes for each binding the position of the first character ahead that
// one of its keysyms gives, ahead_n for none.
void note_needs()
{
	for (int i = 0; i < nbound; i++)
		bound[i].need = ahead_n;
	for (int j = ahead_n - 1; j >= ahead_from; j--) {
		KeySym sym = keysym_of(ahead[j]);
		for (int i = 0; i < nbound; i++)
			for (KeySym on : bound[i].syms)
				if (on == sym)
					bound[i].need = j;
	}
	needs_noted = 1;
}

// A code to give a new binding for the character at position `at`: an
// empty one from the top of the map down, else an old binding, the one the
// text needs again last, and only if that comes after `at` (taking one
// needed sooner would only make the typing wait for it again).
int free_code(const unsigned char* held, double t, int at)
{
	for (int kc = board.max < 255 ? board.max : 255; kc >= board.min; kc--)
		if (!board.keys[kc].groups && !held[kc] && !binding_at(kc))
			return kc;
	if (!needs_noted)
		note_needs();
	Bound* last = nullptr;
	for (int i = 0; i < nbound; i++) {
		const Bound& b = bound[i];
		if (held[b.kc] || !is_old(b, t) || b.need <= at)
			continue;
		if (!last || b.need > last->need || (b.need == last->need && b.used < last->used))
			last = &bound[i];
	}
	return last ? last->kc : 0;
}

// Where a keysym (a case pair when `cased`) fits on a bound code: the
// first level, or pair of levels, still empty among the type's `width`.
int empty_level(const Bound& b, int cased, int width)
{
	int step = cased ? 2 : 1;
	for (int lv = 0; lv + step <= width; lv += step)
		if (b.syms[lv] == NoSymbol && (!cased || b.syms[lv + 1] == NoSymbol))
			return lv;
	return -1;
}

// Puts one keysym (with its other case, on a cased type), for the character
// at position `at`, on a bound code with room for it, else on a new code.
// 0 when no code is free.
int place(KeySym sym, int at, const Kinds& k, const unsigned char* held)
{
	for (int i = 0; i < nbound; i++)
		for (KeySym on : bound[i].syms)
			if (on == sym)
				return 1; // with its other case, a moment ago
	KeySym lower, upper;
	cases(sym, &lower, &upper);
	int cased = lower != upper && (k.alpha4 >= 0 || k.alpha2 >= 0);
	int type = cased ? (k.alpha4 >= 0 ? k.alpha4 : k.alpha2)
	                 : (k.four >= 0 ? k.four : k.two >= 0 ? k.two : XkbOneLevelIndex);
	int width = type == k.four || type == k.alpha4 ? 4 : type == XkbOneLevelIndex ? 1 : 2;
	Bound* b = nullptr;
	int lv = -1;
	for (int i = 0; i < nbound && !b; i++) {
		if (bound[i].type != type || bound[i].cased != cased || held[bound[i].kc])
			continue;
		if ((lv = empty_level(bound[i], cased, width)) >= 0)
			b = &bound[i];
	}
	if (!b) {
		int kc = free_code(held, now(), at);
		if (!kc)
			return 0;
		b = binding_at(kc);
		if (!b)
			b = &bound[nbound++];
		*b = {kc, type, cased, {NoSymbol, NoSymbol, NoSymbol, NoSymbol}, now(), 0, 0};
		lv = 0;
	}
	b->request = requests; // not to be taken again for this request's later keysyms
	b->syms[lv] = cased ? lower : sym;
	if (cased)
		b->syms[lv + 1] = upper;
	return put_key(b->kc, type, b->syms);
}

// A keysym to bind and the position of the first character that needs it.
struct Want {
	KeySym sym;
	int at;
};

// Binds the keysyms in `want`, in order, as far as codes are free.  1 when
// the map changed.
int bind(const Want* want, int n, const unsigned char* held)
{
	if (!n)
		return 0;
	Kinds k = kinds(held);
	for (int i = 0; i < n && place(want[i].sym, want[i].at, k, held); i++)
		;
	return send_touched();
}

// ---- the characters of one request ----------------------------------------------------

// The strokes of a request's characters, worked out when first needed.  A
// slot counts only when stamped with the request's generation, and its
// stroke only with the current plan's, so neither is ever cleared in full.
struct Slot {
	long c;
	unsigned int gen, plan;
	int known; // 0 not yet, 1 found, 2 none, 3 listed for binding
	Stroke stroke;
};
const int slot_cap = 2 * (max_text + 1); // twice the most characters a request holds
Slot slots[slot_cap];
unsigned int gen, plan_gen;
Spots spots;     // where the board's characters are, and what the state needs
int indexed;     // spots holds for the board and state
unsigned char held_now[256];

Slot& slot_of(long c)
{
	unsigned int i = (unsigned int)(c * 2654435761u) % slot_cap;
	while (slots[i].gen == gen && slots[i].c != c)
		i = (i + 1) % slot_cap;
	Slot& s = slots[i];
	if (s.gen != gen) {
		s.gen = gen;
		s.c = c;
		s.plan = plan_gen - 1;
	}
	if (s.plan != plan_gen) {
		s.plan = plan_gen;
		s.known = 0;
	}
	return s;
}

void clear_slots()
{
	gen++;
}

// Forgets the strokes worked out so far: the board or its state changed.
void replan()
{
	plan_gen++;
	indexed = 0;
}

const Stroke* stroke_for(long c)
{
	if (!indexed) {
		index_board(board, held_now, spots);
		indexed = 1;
	}
	Slot& s = slot_of(c);
	if (!s.known)
		s.known = find_stroke(board, spots, c, s.stroke) ? 1 : 2;
	return s.known == 1 ? &s.stroke : nullptr;
}

// Binds what no group gives, for the characters from `from` on, in the order
// they come, as far as codes are free.
void bind_missing(const long* text, int from, int n)
{
	static Want want[max_text];
	int m = 0;
	for (int i = from; i < n; i++) {
		Slot& s = slot_of(text[i]);
		if (stroke_for(text[i]) || s.known == 3)
			continue;
		s.known = 3; // listed
		want[m++] = {keysym_of(text[i]), i};
	}
	ahead = text;
	ahead_from = from;
	ahead_n = n;
	needs_noted = 0;
	if (bind(want, m, held_now) && read_board()) {
		forget_replaced();
		replan();
	} else {
		for (int i = from; i < n; i++)
			if (slot_of(text[i]).known == 3)
				slot_of(text[i]).known = 2;
	}
}

// Stamps the codes this request used with the time its events left.
void note_sent()
{
	double t = now();
	for (int i = 0; i < nbound; i++)
		if (bound[i].request == requests)
			bound[i].used = t;
}

// When the last key event on a bound code was sent.
double last_use()
{
	double t = 0;
	for (int i = 0; i < nbound; i++)
		t = bound[i].used > t ? bound[i].used : t;
	return t;
}

// Waits until the last key event on a bound code is old, so that every
// bound code may take a new keysym at once; the lease and a stop are served
// meanwhile.  Codes taken one by one as each turns old would change the map
// in bursts milliseconds apart, between key events, and an application (the
// X library) that is still fetching the keys of one change when the next
// arrives has been seen to miss the next and to read the key events after
// it with the keysyms the codes had before.  0 when typing must end first
// (the lease ran out, console is stopping, nothing bound to wait for).
int wait_for_old()
{
	forget_replaced();
	if (!nbound)
		return 0;
	note_sent();
	fn_XFlush(display);
	double until = last_use() + old_ms;
	requests++; // the codes used so far may be taken once old
	double left;
	for (int i = 0; (left = until - now()) > 0; i++) {
		if (!tend() || !enabled || i > old_ms / 10)
			return 0;
		poll(nullptr, 0, left < 20 ? (int)left + 1 : 20);
	}
	return 1;
}

void mark_used(int kc)
{
	Bound* b = binding_at(kc);
	if (b) {
		b->request = requests;
		b->used = now();
	}
}

int latched_group; // a group was latched during this request

// Lifts and presses around the key; a group to latch is latched right
// before it.  The server ends a latch with the next key press, so the
// locked group never changes; should the press not go out, the latch is
// let go at once rather than left for the user's next key.
void type_stroke(const Stroke& s)
{
	for (int i = 0; i < s.lifts; i++)
		key(s.lift[i] - 8, 0);
	for (int i = 0; i < s.presses; i++)
		key(s.press[i] - 8, 1);
	if (s.group >= 0) {
		fn_XkbLatchGroup(display, XkbUseCoreKbd, (unsigned int)(s.group - board.unlatched));
		latched_group = 1;
	}
	if (!key(s.kc - 8, 1) && s.group >= 0)
		fn_XkbLatchGroup(display, XkbUseCoreKbd, 0);
	key(s.kc - 8, 0);
	for (int i = s.presses - 1; i >= 0; i--)
		key(s.press[i] - 8, 0);
	for (int i = s.lifts - 1; i >= 0; i--)
		key(s.lift[i] - 8, 1);
}

// Reads the board for a request and works out what the text needs.
int start_request(const long* text, int n)
{
	if (!read_board())
		return 0;
	forget_replaced();
	held_keys(held_now);
	clear_slots();
	replan();
	bind_missing(text, 0, n);
	return 1;
}

int type_all(const long* text, int n)
{
	for (int i = 0; i < n; i++) {
		const Stroke* st = stroke_for(text[i]);
		if (!st) {
			// More characters to bind than codes: the ones typed so far
			// are sent, and their codes are taken again once old.
			if (!wait_for_old() || !read_board())
				return 0;
			forget_replaced();
			replan();
			bind_missing(text, i, n);
			if (!(st = stroke_for(text[i])))
				return 0;
		}
		mark_used(st->kc);
		type_stroke(*st);
		if (board.latched || board.group != board.unlatched) {
			// The first key press has used up the user's latches: the
			// rest is worked out for the group and modifiers without them.
			board.latched = 0;
			board.group = board.unlatched;
			replan();
		}
	}
	return 1;
}

int type_chars(const long* text, int n)
{
	requests++;
	unbind_due = 0; // a lease that types holds its bindings
	latched_group = 0;
	if (!start_request(text, n))
		return 0;
	int ok = type_all(text, n);
	note_sent();
	// The key presses have ended every latch; this one request more makes
	// sure that none outlives the request, whatever happened to them.
	if (latched_group)
		fn_XkbLatchGroup(display, XkbUseCoreKbd, 0);
	return ok;
}

long chars[max_text];

// The characters of a UTF-8 string, 0 when it holds one that cannot be typed.
int decode(const char* s, int& n)
{
	n = 0;
	for (const unsigned char* p = (const unsigned char*)s; *p;) {
		long c = utf8_next(&p);
		if (c < 0 || !typeable(c) || n == (int)max_text)
			return 0;
		chars[n++] = c;
	}
	return 1;
}

// Puts every bound code back now.  A map that cannot be read or a change
// the server refused keeps the bindings, to be put back a while later
// (retry_at) rather than on every pass of the loop.
void put_back()
{
	int done = read_board();
	if (done) {
		forget_replaced();
		int none[XkbNumKbdGroups] = {};
		for (int i = 0; i < nbound; i++) {
			if (fn_XkbChangeTypesOfKey(desc, bound[i].kc, 0, XkbGroup1Mask, none, nullptr) == Success)
				touched[bound[i].kc] = 1;
			else
				done = 0;
		}
		if (nbound && !send_touched())
			done = 0;
		fn_XFlush(display);
	}
	drop_desc();
	unbind_due = !done;
	retry_at = done ? 0 : now() + old_ms;
	if (done)
		nbound = 0;
}

} // namespace

// Types text in UTF-8: tab, line feed and every character that is not a
// control character.  A string holding anything else is refused before any
// key is pressed; a character that no key can give, even after binding,
// stops the typing there, after the characters before it.
int type_text(const char* s)
{
	int n;
	if (!decode(s, n))
		return 0;
	if (!n)
		return 1;
	int ok = type_chars(chars, n);
	drop_desc();
	return ok;
}

// The lease has ended: the bound codes go back once their last use is old.
void unbind_keys()
{
	if (nbound)
		unbind_due = 1;
	tend_keys();
}

void tend_keys()
{
	if (unbind_due && now() - last_use() >= old_ms && now() >= retry_at)
		put_back();
}

// console is ending: the map goes back once the last key events on bound
// codes are old, waited for here (at most old_ms, and only when there was
// typing on bound codes that recently).
void restore_keys()
{
	if (!nbound)
		return;
	double left = last_use() + old_ms - now();
	if (left > 0)
		poll(nullptr, 0, (int)(left < old_ms ? left : old_ms) + 1);
	put_back();
}
