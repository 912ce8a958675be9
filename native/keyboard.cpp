// How console types text: each character as the key event whose keysym is
// the character's under the server's keyboard state at that moment, worked
// out from XKB (key types, groups, the active group, locked and latched
// modifiers and the modifiers of keys already down).  A character that the
// active group has on no key that can be reached is bound to a key code that
// the map leaves empty; those bindings stay while the lease is held, since an
// application translates a key event with the map it holds when it reads it,
// and the map is put back when the lease ends and when console ends.
#include "keyboard.hpp"

#include "console.hpp"

#include <cstring>

// ---- the pure part: which key and modifiers give a keysym now ------------------

int key_group(const Keyboard& k, int kc)
{
	const Key& key = k.keys[kc];
	int n = key.groups;
	int g = k.group < 0 ? 0 : k.group;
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

int level_of(const KeyType& t, unsigned int mods)
{
	unsigned int m = mods & t.mask;
	for (int i = 0; i < t.count; i++)
		if (t.entries[i].mods == m)
			return t.entries[i].level;
	return 0;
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

// X applications turn a lower-case letter into upper case when Lock is on
// and the key's type does not use it.
int lock_changes(unsigned int mods, const KeyType& t, KeySym sym)
{
	return (mods & LockMask) && !(t.mask & LockMask) && sym >= 'a' && sym <= 'z';
}

struct Need {
	unsigned int fixed; // modifiers no key of ours can take away
	int nheld;          // the held keys that set modifiers, and what they set
	unsigned char held[8];
	unsigned char sets[8];
	int modkey[8];
};

// The keys to lift and press so that the type sees exactly `want` of its
// modifiers: every held key that sets a modifier outside `want` is lifted,
// and each modifier still missing gets its own key.  0 when one has none.
int plan(const Need& n, unsigned int want, int kc, Stroke& s)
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
		    plan(n, x, kc, s) && (!found || s.lifts + s.presses < best.lifts + best.presses)) {
			best = s;
			found = 1;
		}
		if (!x)
			break;
	}
	return found;
}

} // namespace

namespace {

// What the search needs besides the keysym, gathered once for a state.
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

// A level of a key in its group now: where a keysym may come from.
struct Place {
	unsigned char kc, level;
};

int try_place(const Keyboard& k, const Need& n, KeySym sym, Place at, int& best, Stroke& s)
{
	const KeyType& t = type_of(k, at.kc, key_group(k, at.kc));
	Stroke c;
	if (!reach(n, at.kc, t, at.level, sym, c))
		return 0;
	int score = (c.lifts + c.presses) * 16 + at.level;
	if (best < 0 || score < best) {
		best = score;
		s = c;
	}
	return 1;
}

// The fewest keys to lift and press wins; then the lower level, then the
// lower key code, as the X library's own keysym lookup would choose.
int search(const Keyboard& k, const Need& n, KeySym sym, Stroke& s)
{
	int best = -1;
	s.kc = 0;
	for (int kc = k.min; kc <= k.max; kc++) {
		if (!k.keys[kc].groups)
			continue;
		int g = key_group(k, kc);
		const KeyType& t = type_of(k, kc, g);
		int levels = t.levels < max_level ? t.levels : max_level;
		for (int lv = 0; lv < levels; lv++)
			if (k.keys[kc].syms[g][lv] == sym)
				try_place(k, n, sym, {(unsigned char)kc, (unsigned char)lv}, best, s);
	}
	return best >= 0;
}

} // namespace

int find_stroke(const Keyboard& k, KeySym sym, const unsigned char* held, Stroke& s)
{
	Need n;
	s.kc = 0;
	return prepare(k, held, n) && search(k, n, sym, s);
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
	k.group = st.group;
	k.locked = st.locked_mods;
	k.latched = st.latched_mods;
	k.base = st.base_mods;
	return 1;
}

// ---- typing ------------------------------------------------------------------------

namespace {

const unsigned int map_parts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask;

Keyboard board; // read afresh for every request that needs it
XkbDescPtr desc; // the map it was read from, kept to change keys in it

// Key codes that carry keysyms the map had on no reachable key, and when
// each was last used (by request).
struct Bound {
	int kc;
	KeySym syms[4];
	unsigned long used;
};
Bound bound[256];
int nbound;
unsigned long requests;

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

KeySym sym_of(unsigned char c)
{
	if (c == '\t')
		return 0xff09;
	if (c == '\n')
		return 0xff0d;
	return c;
}

int lower(KeySym s)
{
	return s >= 'a' && s <= 'z';
}

int typeable(const char* s)
{
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		if (c != '\t' && c != '\n' && (c < 0x20 || c > 0x7e))
			return 0;
	}
	return 1;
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

// How many keys the keysyms take, as bind() packs them.
int keys_for(const Kinds& k, int letters, int others)
{
	int per_letter_key = k.alpha4 >= 0 ? 2 : 1;
	int per_key = k.four >= 0 ? 4 : k.two >= 0 ? 2 : 1;
	return (letters + per_letter_key - 1) / per_letter_key + (others + per_key - 1) / per_key;
}

// The next key code to bind: an empty one from the top of the map down, then
// the least recently used binding that this request does not use.
int free_code(const unsigned char* held, const unsigned char* taken)
{
	for (int kc = board.max < 255 ? board.max : 255; kc >= board.min; kc--)
		if (!board.keys[kc].groups && !held[kc] && !taken[kc] && !binding_at(kc))
			return kc;
	Bound* oldest = nullptr;
	for (int i = 0; i < nbound; i++)
		if (bound[i].used != requests && !taken[bound[i].kc] && !held[bound[i].kc] &&
		    (!oldest || bound[i].used < oldest->used))
			oldest = &bound[i];
	return oldest ? oldest->kc : 0;
}

// Makes the range of keys that the change sends cover kc.
void widen(XkbMapChangesRec& c, int kc)
{
	int first = kc, last = kc;
	if (c.num_key_syms) {
		first = c.first_key_sym < kc ? c.first_key_sym : kc;
		last = c.first_key_sym + c.num_key_syms - 1;
		last = last > kc ? last : kc;
	}
	c.changed |= XkbKeySymsMask;
	c.first_key_sym = (KeyCode)first;
	c.num_key_syms = (unsigned char)(last - first + 1);
}

// Sends a change of the map.  A layout loaded between console's read and
// this change can make the server refuse it; that must not end console with
// the host's keys held and the map left bound, so the change runs guarded and
// a refusal counts as no change: the characters it was for get no key this
// time, and the next read of the map shows what stands.
int change_map(XkbMapChangesRec& c)
{
	if (!xkb_opcode || !set_error_handler)
		return fn_XkbChangeMap(display, desc, &c);
	guard(xkb_opcode, 0);
	int sent = fn_XkbChangeMap(display, desc, &c);
	return unguard() && sent;
}

// Gives key kc one group of type `type` holding syms (NoSymbol past `n`).
int put_key(int kc, int type, const KeySym* syms, XkbMapChangesRec& c)
{
	int types[XkbNumKbdGroups] = {type, type, type, type};
	XkbMapChangesRec own; // the range is kept in c alone, by widen()
	std::memset(&own, 0, sizeof own);
	if (fn_XkbChangeTypesOfKey(desc, kc, 1, XkbGroup1Mask, types, &own) != Success)
		return 0;
	int width = XkbKeyGroupsWidth(desc, kc);
	KeySym* to = XkbKeySymsPtr(desc, kc);
	for (int lv = 0; lv < width; lv++)
		to[lv] = lv < 4 ? syms[lv] : NoSymbol;
	widen(c, kc);
	return 1;
}

// Binds the letters (lower case, each with its upper case) and the other
// keysyms in `want`, as many keys as there are codes for, in one change of
// the map.  1 when the map changed.
int bind(const KeySym* want, int n, const unsigned char* held)
{
	Kinds k = kinds(held);
	KeySym letters[128], others[128];
	int nl = 0, no = 0;
	for (int i = 0; i < n; i++) {
		if (lower(want[i]))
			letters[nl++] = want[i];
		else
			others[no++] = want[i];
	}
	unsigned char taken[256] = {};
	XkbMapChangesRec c;
	std::memset(&c, 0, sizeof c);
	int changed = 0;
	for (int i = 0, j = 0; i < nl || j < no;) {
		int kc = free_code(held, taken);
		if (!kc)
			break;
		KeySym syms[4] = {NoSymbol, NoSymbol, NoSymbol, NoSymbol};
		int type;
		if (i < nl) {
			int two = k.alpha4 >= 0 && i + 1 < nl;
			int cased = two || k.alpha2 >= 0;
			for (int p = 0; p < (two ? 2 : 1); p++, i++) {
				syms[2 * p] = letters[i];
				syms[2 * p + 1] = cased ? letters[i] - 32 : NoSymbol;
			}
			type = two ? k.alpha4 : cased ? k.alpha2 : XkbOneLevelIndex;
		} else {
			int per = k.four >= 0 && j + 1 < no ? 4 : k.two >= 0 ? 2 : 1;
			for (int p = 0; p < per && j < no; p++)
				syms[p] = others[j++];
			type = per == 4 ? k.four : per == 2 ? k.two : XkbOneLevelIndex;
		}
		taken[kc] = 1;
		if (!put_key(kc, type, syms, c))
			continue;
		Bound* b = binding_at(kc);
		if (!b)
			b = &bound[nbound++];
		*b = {kc, {syms[0], syms[1], syms[2], syms[3]}, requests};
		changed = 1;
	}
	return changed && change_map(c);
}

// Strokes by character for one request, worked out when first needed.
struct Plans {
	Stroke stroke[128];
	unsigned char known[128]; // 0 not yet, 1 found, 2 none
	unsigned char held[256];
	int ready; // need and places hold for the board as it is
	Need need;
	unsigned char count[128]; // by character: the places that give it, in key code order
	Place places[128][8];
};

// The character a keysym types: printable ASCII keysyms equal their
// characters, Tab types a tab and Return a line feed; -1 for any other.
int char_of(KeySym sym)
{
	if (sym >= 0x20 && sym <= 0x7e)
		return (int)sym;
	if (sym == 0xff09)
		return '\t';
	if (sym == 0xff0d)
		return '\n';
	return -1;
}

// Where each character sits on the board now, in one pass over the keys.
void index_places(Plans& p)
{
	std::memset(p.count, 0, sizeof p.count);
	for (int kc = board.min; kc <= board.max; kc++) {
		const Key& key = board.keys[kc];
		if (!key.groups)
			continue;
		int g = key_group(board, kc);
		const KeyType& t = type_of(board, kc, g);
		for (int lv = 0; lv < t.levels && lv < max_level; lv++) {
			int c = char_of(key.syms[g][lv]);
			if (c >= 0 && p.count[c] < 8)
				p.places[c][p.count[c]++] = {(unsigned char)kc, (unsigned char)lv};
		}
	}
}

// Forgets the strokes worked out so far: the board or its state changed.
void replan(Plans& p)
{
	std::memset(p.known, 0, sizeof p.known);
	p.ready = 0;
}

const Stroke* stroke_for(Plans& p, unsigned char c)
{
	if (!p.ready) {
		p.ready = prepare(board, p.held, p.need) ? 1 : -1;
		index_places(p);
	}
	if (!p.known[c]) {
		int best = -1;
		p.stroke[c].kc = 0;
		for (int i = 0; p.ready > 0 && i < p.count[c]; i++)
			try_place(board, p.need, sym_of(c), p.places[c][i], best, p.stroke[c]);
		p.known[c] = best >= 0 ? 1 : 2;
	}
	return p.known[c] == 1 ? &p.stroke[c] : nullptr;
}

void mark_used(int kc)
{
	Bound* b = binding_at(kc);
	if (b)
		b->used = requests;
}

int free_codes(const unsigned char* held)
{
	int n = 0;
	for (int kc = board.min; kc <= board.max && kc < 256; kc++)
		n += !board.keys[kc].groups && !held[kc] && !binding_at(kc);
	for (int i = 0; i < nbound; i++)
		n += bound[i].used != requests && !held[bound[i].kc];
	return n;
}

// Binds what the active group cannot give.  Keysyms are collected in the
// order of the text, so that when the codes run out it is the later
// characters that stay without a key.  When the codes do not suffice while
// bindings of earlier requests hold characters this one needs too, every
// character that needs a binding is packed afresh.
void bind_missing(Plans& p, const char* s)
{
	KeySym want[128], again[128];
	unsigned char listed[128] = {}; // by character, letters in lower case
	int n = 0, m = 0, letters = 0;
	unsigned char order[128], seen[128] = {};
	int distinct = 0;
	for (const unsigned char* c = (const unsigned char*)s; *c; c++)
		if (!seen[*c]) {
			seen[*c] = 1;
			order[distinct++] = *c;
		}
	for (int i = 0; i < distinct; i++) {
		unsigned char ch = order[i];
		unsigned char at = ch >= 'A' && ch <= 'Z' ? (unsigned char)(ch + 32) : ch;
		const Stroke* st = stroke_for(p, ch);
		if (st)
			mark_used(st->kc);
		if ((st && !binding_at(st->kc)) || listed[at])
			continue;
		listed[at] = 1;
		again[m++] = sym_of(at);
		if (!st) {
			want[n++] = sym_of(at);
			letters += lower(sym_of(at));
		}
	}
	if (!n)
		return;
	Kinds k = kinds(p.held);
	if (keys_for(k, letters, n - letters) > free_codes(p.held) && m > n) {
		for (int i = 0; i < nbound; i++)
			bound[i].used = 0;
		if (bind(again, m, p.held) && read_board())
			replan(p);
		return;
	}
	if (bind(want, n, p.held) && read_board())
		replan(p);
}

void type_stroke(const Stroke& s)
{
	for (int i = 0; i < s.lifts; i++)
		key(s.lift[i] - 8, 0);
	for (int i = 0; i < s.presses; i++)
		key(s.press[i] - 8, 1);
	key(s.kc - 8, 1);
	key(s.kc - 8, 0);
	for (int i = s.presses - 1; i >= 0; i--)
		key(s.press[i] - 8, 0);
	for (int i = s.lifts - 1; i >= 0; i--)
		key(s.lift[i] - 8, 1);
}

Plans plans;

int type_string(const char* s)
{
	requests++;
	if (!read_board())
		return 0;
	forget_replaced();
	held_keys(plans.held);
	replan(plans);
	bind_missing(plans, s);
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		const Stroke* st = plans.known[c] == 1 ? &plans.stroke[c] : stroke_for(plans, c);
		if (!st)
			return 0;
		if (st->lifts || st->presses) {
			type_stroke(*st);
		} else {
			key(st->kc - 8, 1);
			key(st->kc - 8, 0);
		}
		if (board.latched) { // the first key press has used the latch up
			board.latched = 0;
			replan(plans);
		}
	}
	return 1;
}

} // namespace

// Types printable ASCII, tab and line feed.  A string holding anything else
// is refused before any key is pressed; a character that no key can give,
// even after binding, stops the typing there, after the characters before it.
int type_text(const char* s)
{
	if (!typeable(s))
		return 0;
	if (!*s)
		return 1;
	int ok = type_string(s);
	drop_desc();
	return ok;
}

// Puts back the keys that typing bound, as far as the map still holds them.
// Nothing to do costs no request.
void unbind_keys()
{
	if (!nbound)
		return;
	if (read_board()) {
		forget_replaced();
		XkbMapChangesRec c;
		std::memset(&c, 0, sizeof c);
		int none[XkbNumKbdGroups] = {};
		for (int i = 0; i < nbound; i++)
			if (fn_XkbChangeTypesOfKey(desc, bound[i].kc, 0, XkbGroup1Mask, none, nullptr) == Success)
				widen(c, bound[i].kc);
		if (c.num_key_syms)
			change_map(c);
		fn_XFlush(display);
	}
	drop_desc();
	nbound = 0;
}
