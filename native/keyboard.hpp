// Internal to console: the keyboard as the server has it at one moment, and
// the pure answer to "which key, with which modifiers, gives this keysym
// now".  Tests build these values by hand.
#pragma once
#include <X11/Xlib.h>
#include <X11/XKBlib.h>

// One key type: the real modifiers it looks at and the level each
// combination of them selects; a combination that no entry names is level 0.
struct KeyType {
	unsigned char mask;
	unsigned char levels;
	unsigned char count;
	struct {
		unsigned char mods;
		unsigned char level;
	} entries[32];
};

struct Key {
	unsigned char groups;  // 0: the key gives nothing
	unsigned char info;    // what an active group beyond `groups` becomes (XKB group info)
	unsigned char type[4]; // by group
	unsigned char sets[4]; // real modifiers a press sets, by group (SetMods), 0 for none
	KeySym syms[4][8];     // by group and level
};

struct Keyboard {
	int min, max; // X keycodes
	int ntypes;
	KeyType types[64];
	Key keys[256];
	int group;                      // the active group
	int groups;                     // how many groups the keyboard has
	int unlatched;                  // the group without a latch (base and locked)
	unsigned char locked, latched;  // modifiers locked and latched now
	unsigned char base;             // modifiers that keys down now set
};

// How one character is typed: held keys lifted, modifier keys pressed, the
// key tapped, then the modifiers let go and the held keys pressed again.
struct Stroke {
	int kc;    // X keycode, 0 for none
	int group; // the group to latch for the key, -1 for none
	int lifts, presses;
	unsigned char lift[8];
	unsigned char press[8];
};

// The group a key gives in the active group, by the key's own rule for
// groups it does not have.
int key_group(const Keyboard& k, int kc);
// The level a key type selects under the real modifiers `mods`.
int level_of(const KeyType& t, unsigned int mods);
// The group a key gives when the effective group is g.
int group_in(const Keyboard& k, int kc, int g);
// What a search needs of the state besides the board, gathered once: the
// modifiers no key of console's can take away, the keys console holds for
// the host that set modifiers (and what they set), and for each real
// modifier a key whose press sets just that one.
struct Need {
	unsigned int fixed;
	int nheld;
	unsigned char held[8];
	unsigned char sets[8];
	int modkey[8];
};

// A level of a key in one effective group: where a character may come from.
struct Place {
	unsigned char kc, level, group;
};

// Every place on a board that gives a character, found by the character:
// the active group's keys and, for latching, each other group's.
struct Spots {
	static const int cap = 256 * 4 * 8; // keys, groups, levels
	static const int buckets = 4096;
	struct Spot {
		long c;
		Place at;
		int next;
	} spot[cap];
	int n;
	int heads[buckets];
	Need need;
	int ready; // 0: no stroke can be made under this state
};

// Indexes the places of `k` and what its state needs; `held` flags the X
// keycodes console holds for the host.
void index_board(const Keyboard& k, const unsigned char* held, Spots& ix);
// The cheapest stroke that gives character c under the state `ix` was made
// for: a key of the active group if one gives it, else a key of another
// group latched for the one key (s.group), never switching the group the
// user locked.  0 when no key of any group gives it at a level that can be
// reached.
int find_stroke(const Keyboard& k, const Spots& ix, long c, Stroke& s);
// The character a keysym stands for (tab and line feed for Tab and
// Return), -1 for none; and the keysym X gives a character.
long ucs_of(KeySym sym);
KeySym keysym_of(long ucs);
// The character that starts at *s in UTF-8, moving *s past it; -1 where
// the bytes are not well-made UTF-8 (protocol.cpp, which reads requests).
long utf8_next(const unsigned char** s);
// The lower and upper case of a keysym, as X applications convert it
// (XConvertCase once console has bound it; Latin-1 rules before).
void cases(KeySym sym, KeySym* lower, KeySym* upper);
// Fills `k` from an XKB map (types, symbols, actions, modifier map) and
// state.  0 when the map lacks one of them.
int from_xkb(const XkbDescRec& x, const XkbStateRec& st, Keyboard& k);
