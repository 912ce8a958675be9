// The typing of console over fake X entry points (the tests' fakes): 4095
// characters of mixed text on a US layout, which need no change of the map,
// side by side with the typing this replaced (the core mapping's first four
// columns, Shift and AltGr assumed), and 4095 characters on a layout without
// letters, where every letter is bound to an empty key code first and the map
// is put back after each request, or four empty codes only, taken again and
// again.  Items per second are characters typed.
#include "ratios.hpp"
#include "console.hpp"
#include "unit/fake_x.hpp"

#include <cstring>
#include <string>

namespace {

// ---- the typing this replaced, kept here as the reference ---------------------------

struct Stroke {
	int kc;
	int level;
};

struct Layout {
	Stroke strokes[128];
	KeySym* map;
	int first, count, per;
};

const int columns[4] = {0, 1, 4, 5};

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

int read_layout(Layout& l)
{
	int last = 0;
	std::memset(l.strokes, 0, sizeof l.strokes);
	fn_XDisplayKeycodes(display, &l.first, &last);
	l.count = last - l.first + 1;
	l.map = fn_XGetKeyboardMapping(display, (KeyCode)l.first, l.count, &l.per);
	if (!l.map)
		return 0;
	for (int level = 0; level < 4; level++)
		for (int i = 0; i < l.count; i++) {
			int column = columns[level];
			int c = char_of(column < l.per ? l.map[(size_t)i * l.per + column] : NoSymbol);
			if (c >= 0 && !l.strokes[c].kc)
				l.strokes[c] = {l.first + i, level};
		}
	return 1;
}

// The text benchmarked needs no AltGr, so the reference's AltGr probe never runs.
int reference_type_text(const char* s)
{
	Layout l;
	if (!read_layout(l))
		return 0;
	int ok = 1;
	for (; *s && ok; s++) {
		Stroke st = l.strokes[(unsigned char)*s];
		if (st.kc < 8 || st.level > 1) {
			ok = 0;
			break;
		}
		if (st.level)
			key(42, 1);
		key(st.kc - 8, 1);
		key(st.kc - 8, 0);
		if (st.level)
			key(42, 0);
	}
	fn_XFree(l.map);
	return ok;
}

// ---- the cases --------------------------------------------------------------------------

std::string text_of(size_t n)
{
	const char* sample = "The quick brown fox, 42 times: jumps over the lazy dog! ~/notes.txt\t";
	std::string s;
	while (s.size() < n)
		s += sample;
	s.resize(n);
	return s;
}

void prepare()
{
	install_fakes();
	enabled = 1;
	lease = now();
}

// Keeps the fake's log from growing over the run.
void forget_events()
{
	fake.events.clear();
}

void typed(benchmark::State& st, int (*type)(const char*))
{
	prepare();
	std::string text = text_of(4095);
	for (auto _ : st) {
		if (!type(text.c_str()))
			st.SkipWithError("typing failed");
		forget_events();
	}
	st.SetItemsProcessed((int64_t)st.iterations() * 4095);
}

void xkb_us(benchmark::State& st)
{
	typed(st, type_text);
}

void main_us(benchmark::State& st)
{
	typed(st, reference_type_text);
}

// No letters on any key: each request binds them and the lease's end (here
// after every request, the fake clock moved on a second so that the codes'
// last use is old) puts the map back.
void xkb_bound(benchmark::State& st)
{
	prepare();
	clock_source = fixed_clock;
	fake_now = 10000;
	lease = now();
	for (int kc = 8; kc < 256; kc++) {
		KeySym s = fake.keymap[(size_t)(kc - 8) * fake.per];
		if ((s >= 'a' && s <= 'z') || (s >= 'A' && s <= 'Z'))
			map_key(kc, {0xffbe, 0xffbe}); // F1 in place of the letter
	}
	std::string text = text_of(4095);
	for (auto _ : st) {
		if (!type_text(text.c_str()))
			st.SkipWithError("typing failed");
		fake_now += 1000;
		lease = now();
		unbind_keys();
		forget_events();
	}
	st.SetItemsProcessed((int64_t)st.iterations() * 4095);
}

// No letters on any key and only four empty key codes: the text takes codes
// again and again, each time once they are old (the fake clock moves a
// second at each flush, so the waits cost nothing here), and each time works
// out which codes the rest of the text needs last.
void xkb_reused(benchmark::State& st)
{
	prepare();
	clock_source = fixed_clock;
	fake_now = 10000;
	fake.flush_ms = 1000;
	for (int kc = 8; kc < 252; kc++) {
		KeySym s = fake.keymap[(size_t)(kc - 8) * fake.per];
		if (s == NoSymbol || (s >= 'a' && s <= 'z') || (s >= 'A' && s <= 'Z'))
			map_key(kc, {0xffbe, 0xffbe}); // F1 in place of the letter or the empty code
	}
	std::string text = text_of(4095);
	for (auto _ : st) {
		lease = now();
		if (!type_text(text.c_str()))
			st.SkipWithError("typing failed");
		forget_events();
	}
	st.SetItemsProcessed((int64_t)st.iterations() * 4095);
}

} // namespace

int main(int argc, char** argv)
{
	benchmark::RegisterBenchmark("xkb/us-4095", xkb_us)->Unit(benchmark::kMillisecond)->Repetitions(5)
		->ReportAggregatesOnly(true);
	benchmark::RegisterBenchmark("main/us-4095", main_us)->Unit(benchmark::kMillisecond)->Repetitions(5)
		->ReportAggregatesOnly(true);
	benchmark::RegisterBenchmark("xkb/bound-4095", xkb_bound)->Unit(benchmark::kMillisecond)->Repetitions(5)
		->ReportAggregatesOnly(true);
	benchmark::RegisterBenchmark("xkb/reused-4095", xkb_reused)->Unit(benchmark::kMillisecond)->Repetitions(5)
		->ReportAggregatesOnly(true);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	Ratios reporter({"xkb", "main"}, {"us-4095", "bound-4095"});
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
