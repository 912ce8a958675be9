// Which key and which modifiers give a keysym, on keyboards written by hand
// as XKB describes them: key types, groups and their out-of-range rules,
// locked and latched modifiers, keys that set modifiers and keys the host
// holds.
#include <gtest/gtest.h>

#include "keyboard.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {

enum { one, two, alpha, four, four_mod3 };

Keyboard kb;
unsigned char held[256];

void set_type(int t, unsigned char mask, unsigned char levels, std::vector<std::pair<unsigned char, int>> map)
{
	KeyType& k = kb.types[t];
	k.mask = mask;
	k.levels = levels;
	k.count = (unsigned char)map.size();
	for (size_t i = 0; i < map.size(); i++)
		k.entries[i] = {map[i].first, (unsigned char)map[i].second};
}

// The standard types, and a four-level type whose third level comes from
// Mod3, as a Neo-style layout has it.
void reset()
{
	std::memset(&kb, 0, sizeof kb);
	std::memset(held, 0, sizeof held);
	kb.min = 8;
	kb.max = 255;
	kb.ntypes = 5;
	set_type(one, 0, 1, {});
	set_type(two, ShiftMask, 2, {{ShiftMask, 1}});
	set_type(alpha, ShiftMask | LockMask, 2, {{ShiftMask, 1}, {LockMask, 1}});
	set_type(four, ShiftMask | Mod5Mask, 4, {{ShiftMask, 1}, {Mod5Mask, 2}, {ShiftMask | Mod5Mask, 3}});
	set_type(four_mod3, ShiftMask | Mod3Mask, 4, {{ShiftMask, 1}, {Mod3Mask, 2}, {ShiftMask | Mod3Mask, 3}});
}

// Puts groups of keysyms, all of one type, on key kc.
void put(int kc, int type, std::vector<std::vector<KeySym>> groups, unsigned char info = 0)
{
	Key& k = kb.keys[kc];
	k.groups = (unsigned char)groups.size();
	k.info = (unsigned char)(info | groups.size());
	for (size_t g = 0; g < groups.size(); g++) {
		k.type[g] = (unsigned char)type;
		for (size_t lv = 0; lv < groups[g].size(); lv++)
			k.syms[g][lv] = groups[g][lv];
	}
}

// A key whose press sets mods (in every group it has).
void modifier(int kc, unsigned char mods, int groups = 1)
{
	put(kc, one, std::vector<std::vector<KeySym>>((size_t)groups, {0xffe1}));
	for (int g = 0; g < groups; g++)
		kb.keys[kc].sets[g] = mods;
}

std::string show(const Stroke& s)
{
	std::string out = "key " + std::to_string(s.kc);
	for (int i = 0; i < s.lifts; i++)
		out += " lift " + std::to_string(s.lift[i]);
	for (int i = 0; i < s.presses; i++)
		out += " press " + std::to_string(s.press[i]);
	if (s.group >= 0)
		out += " latch " + std::to_string(s.group);
	return out;
}

Spots spots;

// "none" when no stroke gives the keysym's character.
std::string stroke(KeySym sym)
{
	Stroke s;
	index_board(kb, held, spots);
	return find_stroke(kb, spots, ucs_of(sym), s) ? show(s) : "none";
}

TEST(Keyboard, GroupsBeyondAKeysOwnFollowItsRule)
{
	reset();
	put(20, one, {{'a'}, {'b'}});
	put(21, one, {{'a'}, {'b'}}, XkbClampIntoRange);
	put(22, one, {{'a'}, {'b'}}, XkbRedirectIntoRange | (1 << 4));
	put(23, one, {{'a'}, {'b'}}, XkbRedirectIntoRange | (3 << 4));
	kb.group = 2;
	EXPECT_EQ(key_group(kb, 20), 0) << "wrapped";
	EXPECT_EQ(key_group(kb, 21), 1) << "clamped";
	EXPECT_EQ(key_group(kb, 22), 1) << "redirected";
	EXPECT_EQ(key_group(kb, 23), 0) << "redirected out of range: the first";
	kb.group = 1;
	EXPECT_EQ(key_group(kb, 20), 1);
}

struct Case {
	const char* what;
	void (*setup)();
	KeySym sym;
	const char* want;
};

const Case cases[] = {
	{"plain", [] {}, 'a', "key 38"},
	{"shift for the second level", [] {}, 'A', "key 38 press 50"},
	{"caps lock gives the upper case", [] { kb.locked = LockMask; }, 'A', "key 38"},
	{"caps lock: shift gives the lower case", [] { kb.locked = LockMask; }, 'a', "key 38 press 50"},
	{"caps lock leaves a two-level key alone", [] { kb.locked = LockMask; }, '1', "key 10"},
	{"caps lock would raise a letter on a type without Lock",
	 [] {
		 kb.locked = LockMask;
		 put(38, two, {{'a', 'A'}});
	 },
	 'a', "none"},
	{"shift lock: the first level is out of reach", [] { kb.locked = ShiftMask; }, '1', "none"},
	{"shift lock: the second level comes free", [] { kb.locked = ShiftMask; }, '!', "key 10"},
	{"a latched shift", [] { kb.latched = ShiftMask; }, '!', "key 10"},
	{"num lock changes nothing here", [] { kb.locked = Mod2Mask; }, '!', "key 10 press 50"},
	{"the second group when it is active", [] { kb.group = 1; }, 'z', "key 29"},
	{"third level by the key that sets Mod5", [] {}, '@', "key 24 press 92"},
	{"fourth level by Shift and the Mod5 key", [] {}, '~', "key 24 press 50 press 92"},
	{"no key sets Mod5: no third level", [] { kb.keys[92] = Key{}; }, '@', "none"},
	{"a key that sets two modifiers at once is not used",
	 [] {
		 kb.keys[92] = Key{};
		 modifier(92, Mod5Mask | ControlMask);
	 },
	 '@', "none"},
	{"Neo: the level-three key of this group sets Mod3",
	 [] {
		 put(24, four_mod3, {{'q', 'Q', '@', '~'}});
		 modifier(108, Mod3Mask);
	 },
	 '@', "key 24 press 108"},
	{"a plain key beats a modifier", [] { put(200, one, {{'@'}}); }, '@', "key 200"},
	{"the host's Shift serves", [] { held[50] = 1; }, 'A', "key 38"},
	{"the host's Shift is lifted for the first level", [] { held[50] = 1; }, 'a', "key 38 lift 50"},
	{"the host's Control is lifted", [] { held[37] = 1; }, 'a', "key 38 lift 37"},
	{"the host's Control is lifted and Shift pressed", [] { held[37] = 1; }, 'A', "key 38 lift 37 press 50"},
	{"a Shift someone else holds stays on", [] { kb.base = ShiftMask; }, 'a', "none"},
	{"the host's AltGr serves and stays", [] { held[92] = 1; }, '@', "key 24"},
	{"the host's AltGr is lifted for a digit", [] { held[92] = 1; }, '1', "key 10 lift 92"},
	// Another group, latched for the one key.
	{"the first group latched from the second", [] { kb.group = 1; }, 'y', "key 29 latch 0"},
	{"the active group before a latch", [] { kb.group = 1; put(200, one, {{'y'}}); }, 'y', "key 200"},
	{"Shift is pressed for a level of the latched group",
	 [] {
		 kb.group = 1;
		 put(29, two, {{'y', 'Y'}, {'z', 'Z'}});
	 },
	 'Y', "key 29 press 50 latch 0"},
	{"a key with one group gives the same in every group: not latched",
	 [] {
		 kb.group = 1;
		 kb.keys[38] = Key{};
		 put(38, alpha, {{'a', 'A'}}, XkbClampIntoRange);
		 put(30, one, {{'q'}, {'w'}});
	 },
	 'a', "key 38"},
	{"the cheapest of the other groups, not the first that has it",
	 [] {
		 kb.groups = 3;
		 put(60, two, {{'g', 'G'}, {'w', 'x'}, {'h', 'H'}});
		 put(61, two, {{'j', 'J'}, {'k', 'K'}, {'x', 'X'}});
	 },
	 'x', "key 61 latch 2"},
	// Characters by what the keysyms mean.
	{"a Cyrillic keysym of the layout gives its character", [] { put(40, alpha, {{0x6c1, 0x6e1}}); },
	 0x1000430, "key 40"},
	{"its upper case, with Shift", [] { put(40, alpha, {{0x6c1, 0x6e1}}); }, 0x1000410, "key 40 press 50"},
	{"the euro sign's own keysym", [] { put(26, four, {{'e', 'E', 0x20ac, NoSymbol}}); }, 0x10020ac,
	 "key 26 press 92"},
	{"Caps Lock raises a Latin-1 letter on a type without Lock",
	 [] {
		 kb.locked = LockMask;
		 put(40, two, {{0xe9, 0xc9}});
	 },
	 0xe9, "none"},
	{"no group has it: a new binding", [] { kb.group = 1; }, 0x1f600, "none"},
};

// A US-like keyboard: a/A on 38 (alphabetic), 1/! on 10, y in the first
// group and z in the second on 29, q/Q/@/~ on 24 (four levels by Mod5);
// Shift on 50, Control on 37, a Mod5 key on 92.  It has two groups.
TEST(Keyboard, TheCheapestStrokeUnderTheStateNow)
{
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		put(38, alpha, {{'a', 'A'}});
		put(10, two, {{'1', '!'}});
		put(29, one, {{'y'}, {'z'}});
		put(24, four, {{'q', 'Q', '@', '~'}});
		modifier(50, ShiftMask);
		modifier(37, ControlMask);
		modifier(92, Mod5Mask);
		kb.groups = 2;
		c.setup();
		if (held[50] || held[37] || held[92])
			kb.base = (unsigned char)((held[50] ? ShiftMask : 0) | (held[37] ? ControlMask : 0) |
			                          (held[92] ? Mod5Mask : 0));
		EXPECT_EQ(stroke(c.sym), c.want);
	}
}

} // namespace
