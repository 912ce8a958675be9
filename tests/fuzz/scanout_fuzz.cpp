// Fuzz target for rivo_drm_rgba: arbitrary arguments over heap buffers of
// exactly the sizes the arguments claim, so AddressSanitizer sees any read
// past the framebuffer or cursor and any write past the output buffer.
// Besides memory safety it checks that a refused call leaves the output as it
// was, that an accepted one writes nothing past ow * oh * 4 and alpha 255
// everywhere, and that a few plainly invalid calls are refused.
//
// Input layout (missing bytes read as 0):
//   flags: bit 0 cursor given, 1 null src, 2 null out, 3 size claimed past
//          256 MiB, 4 out unaligned, 5 src unaligned
//   width, height, ow, oh: one byte each, see dim()
//   stride: width * 4 plus a signed byte
//   size: stride * height plus a signed byte
//   format: one byte, index into formats
//   out_size: ow * oh * 4 plus a signed byte
//   cw, ch: one byte each, modulo 131
//   cx, cy: two bytes each, little-endian int16
//   the rest: pixel bytes, repeated over the framebuffer and the cursor
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int rivo_drm_rgba(const uint8_t *src, size_t size, uint32_t width,
	uint32_t height, uint32_t stride, uint32_t format, uint8_t *out, size_t out_size,
	uint32_t ow, uint32_t oh, const uint8_t *cursor, uint32_t cw, uint32_t ch,
	int32_t cx, int32_t cy);

namespace {

const uint64_t CAP = 2u << 20;  // largest buffer the target allocates, to stay fast
const uint64_t MAXSIZE = 256u << 20;
const uint8_t CANARY = 0xa5;

const uint32_t edges[] = { 0, 1, 2, 3, 4, 127, 128, 129, 1199, 1200, 1201, 1919, 1920, 1921, 16384, 16385 };
const uint32_t formats[] = {
	0x34325258, 0x34325241, 0x34324258, 0x34324241,  // XR24 AR24 XB24 AB24
	0x36314752, 0x30335258, 0xb4325258, 0,           // RG16 XR30 XR24|big-endian none
};

struct Reader {
	const uint8_t *p;
	size_t n;

	uint8_t byte()
	{
		if (!n)
			return 0;
		n--;
		return *p++;
	}
};

// Small values most of the time, the limits and their neighbours otherwise.
uint32_t dim(Reader &r)
{
	uint8_t b = r.byte();
	return b < 240 ? b : edges[b - 240];
}

int64_t delta(Reader &r)
{
	return (int8_t)r.byte();
}

int32_t coord(Reader &r)
{
	uint16_t lo = r.byte(), hi = r.byte();
	return (int16_t)(lo | hi << 8);
}

// Pixel bytes: the rest of the input, repeated.
void fill(uint8_t *d, size_t n, const uint8_t *pat, size_t len)
{
	if (!len) {
		memset(d, 0x5a, n);
		return;
	}
	for (size_t i = 0; i < n; i += len)
		memcpy(d + i, pat, n - i < len ? n - i : len);
}

void check(int ok)
{
	if (!ok)
		__builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t n)
{
	Reader r = { data, n };
	uint8_t flags = r.byte();
	uint32_t width = dim(r), height = dim(r), ow = dim(r), oh = dim(r);
	int64_t stride = (int64_t)width * 4 + delta(r);
	int64_t size = stride * height + delta(r);
	uint32_t format = formats[r.byte() & 7];
	int64_t out_size = (int64_t)ow * oh * 4 + delta(r);
	uint32_t cw = r.byte() % 131, ch = r.byte() % 131;
	int32_t cx = coord(r), cy = coord(r);

	if (stride < 0 || size < 0 || out_size < 0)
		return 0;
	// An accepted call never reads past stride * height, so a claim past
	// 256 MiB is backed by that much and must be refused.
	uint64_t have = (uint64_t)size;
	uint64_t claim = have;
	if (flags & 8) {
		have = (uint64_t)stride * height;
		claim = MAXSIZE + 1 + (uint64_t)size;
	}
	if (have > CAP || (uint64_t)out_size > CAP)
		return 0;

	int ua = (flags >> 4) & 1, sa = (flags >> 5) & 1;
	std::unique_ptr<uint8_t[]> src(new uint8_t[have + sa]);
	std::unique_ptr<uint8_t[]> out(new uint8_t[(size_t)out_size + ua]);
	std::unique_ptr<uint8_t[]> cursor;
	fill(src.get(), have + sa, r.p, r.n);
	memset(out.get(), CANARY, (size_t)out_size + ua);
	if (flags & 1) {
		cursor.reset(new uint8_t[(size_t)cw * ch * 4]);
		fill(cursor.get(), (size_t)cw * ch * 4, r.p, r.n);
	}

	uint8_t *o = flags & 4 ? nullptr : out.get() + ua;
	int ok = rivo_drm_rgba(flags & 2 ? nullptr : src.get() + sa, claim, width, height,
		(uint32_t)stride, format, o, (size_t)out_size, ow, oh, cursor.get(), cw, ch, cx, cy);

	uint64_t image = (uint64_t)ow * oh * 4;
	for (uint64_t i = 0; i < (uint64_t)out_size; i++) {
		uint8_t b = out[ua + i];
		if (!ok || i >= image)
			check(b == CANARY);
		else if (i % 4 == 3)
			check(b == 255);
	}
	if (ok) {
		check(claim <= MAXSIZE && !(flags & 6));
		check(image / 4 <= 1920 * 1200 && image <= (uint64_t)out_size);
		check((uint64_t)stride * height <= claim && (uint64_t)stride >= (uint64_t)width * 4);
		check((cw == 0) == (ch == 0) && cw <= 128 && ch <= 128);
		check(format == formats[0] || format == formats[1] || format == formats[2] || format == formats[3]);
	}
	return 0;
}
