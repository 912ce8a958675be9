// Frames: reading the selected monitor (a shared segment refreshed where the
// server reports damage, or XGetImage), converting it to RGBA and handing
// each frame to the video descriptor, lent page by page where it is a pipe.
#include "console.hpp"
#include "cursor.hpp"

#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xproto.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <utility>

// ---- frames ---------------------------------------------------------------------

FILE* video;

// One colour channel of a pixel scaled to 0..255: the bits under mask, taken
// down to its lowest set bit, times 255 over the mask, rounding down.  An
// 8-bit channel comes out unchanged.
unsigned int component(uint64_t pixel, uint64_t mask)
{
	if (!mask)
		return 0;
	while (!(mask & 1)) {
		mask >>= 1;
		pixel >>= 1;
	}
	return (unsigned int)((pixel & mask) * 255 / mask);
}

namespace {

const uint32_t long_side = 1920;
const uint32_t short_side = 1200;
const int max_root = 16384;

// component() made cheap: the shift and the shifted mask are found once per
// frame, and the levels of masks up to 16 bits wide are looked up in a table.
struct Channel {
	int shift;
	uint64_t mask;         // mask >> shift; 0 for a zero mask
	const uint8_t* table;  // value for every masked level, or null
};

uint8_t tables[3][65536];
uint64_t table_masks[3]; // the shifted mask each table was built for (0: none)

Channel channel(uint64_t mask, int i)
{
	Channel c = {0, 0, nullptr};
	if (!mask)
		return c;
	while (!(mask & 1)) {
		mask >>= 1;
		c.shift++;
	}
	c.mask = mask;
	if (mask > 0xffff)
		return c;
	if (table_masks[i] != mask) {
		for (uint64_t v = 0; v <= mask; v++)
			tables[i][v] = (uint8_t)component(v, mask);
		table_masks[i] = mask;
	}
	c.table = tables[i];
	return c;
}

inline uint8_t level(const Channel& c, uint64_t pixel)
{
	uint64_t v = (pixel >> c.shift) & c.mask;
	return (uint8_t)(c.table ? c.table[v] : component(v, c.mask));
}

struct Convert {
	Channel r, g, b;
	uint32_t cols[long_side]; // source column of every output column
};

// 32-bit pixels with 8-bit channels, the usual 24-bit depth: the levels are
// the bytes themselves, moved into place as little-endian RGBA words, eight
// pixels at a time.  The output is not read again before it is written to
// the pipe, so on x86 it bypasses the cache.
static_assert(std::endian::native == std::endian::little, "RGBA words are stored little-endian");

typedef uint32_t u32x4 __attribute__((vector_size(16)));

template <typename T>
inline T rgba(T p, int rs, int gs, int bs)
{
	return (p >> rs & 0xff) | (p >> gs & 0xff) << 8 | (p >> bs & 0xff) << 16 | 0xff000000u;
}

inline void put1(uint8_t* out, uint32_t p, int rs, int gs, int bs)
{
	uint32_t v = rgba(p, rs, gs, bs);
	std::memcpy(out, &v, 4);
}

template <bool stream>
inline void put4(uint8_t* out, u32x4 v)
{
#ifdef __SSE2__
	if (stream) {
		_mm_stream_si128(reinterpret_cast<__m128i*>(out), (__m128i)v);
		return;
	}
#endif
	std::memcpy(out, &v, sizeof v);
}

// Rows sampled from a larger image are not adjacent, and the hardware
// prefetcher loses the stream at every row: touching the same columns of the
// next row to be read while this one is converted keeps the memory busy.
template <bool stream>
void row_bytes(const uint32_t* src, const uint32_t* ahead, const uint32_t* cols, uint32_t ow,
               const Convert& k, uint8_t* out)
{
	int rs = k.r.shift, gs = k.g.shift, bs = k.b.shift;
	uint32_t x = 0;
	for (; x < ow && ((uintptr_t)out & 15); x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
	for (; x + 8 <= ow; x += 8, out += 32) {
		const uint32_t* c = cols + x;
		__builtin_prefetch(ahead + c[0]);
		u32x4 p = {src[c[0]], src[c[1]], src[c[2]], src[c[3]]};
		u32x4 q = {src[c[4]], src[c[5]], src[c[6]], src[c[7]]};
		put4<stream>(out, rgba(p, rs, gs, bs));
		put4<stream>(out + 16, rgba(q, rs, gs, bs));
	}
	for (; x < ow; x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
}

// Widths in a small ratio.  When the monitor's width over the picture's
// reduces to P/Q, output column x samples source column x * P / Q, and the
// pattern repeats every Q output pixels.  A step then loads whole vectors
// of source pixels and picks its output pixels out of them with shuffles
// fixed at compile time, where the general row above spends a load and an
// insert on every pixel: at 2560 to 1920 that is most of the cost of a
// frame.  Each four output pixels must come from two adjacent vectors;
// fits() says whether they do, and only ratios that fit are in the table.
template <int P, int Q>
struct Ratio {
	static constexpr int out = std::lcm(Q, 4); // output pixels a step
	static constexpr int in = out / Q * P;     // source pixels a step
	static constexpr int col(int x) { return x * P / Q; }
	static constexpr int first(int j) { return col(4 * j) / 4; } // first vector of output vector j
	static constexpr int needs(int j) { return col(4 * j + 3) / 4 + 1; }
	static constexpr int loads()
	{
		int n = 0;
		for (int j = 0; j < out / 4; j++)
			n = std::max(n, needs(j));
		return n;
	}
	static constexpr bool fits()
	{
		for (int j = 0; j < out / 4; j++)
			if (needs(j) - first(j) > 2)
				return false;
		return true;
	}
};

inline u32x4 load4(const uint32_t* p)
{
	u32x4 v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

template <class R, int j>
inline u32x4 pick(const uint32_t* src)
{
	constexpr int at = 4 * R::first(j);
	constexpr int i0 = R::col(4 * j) - at, i1 = R::col(4 * j + 1) - at;
	constexpr int i2 = R::col(4 * j + 2) - at, i3 = R::col(4 * j + 3) - at;
	u32x4 a = load4(src + at);
	if constexpr (R::needs(j) == R::first(j) + 1)
		return __builtin_shufflevector(a, a, i0, i1, i2, i3);
	else
		return __builtin_shufflevector(a, load4(src + at + 4), i0, i1, i2, i3);
}

template <class R, bool stream, int... j>
inline void step(const uint32_t* src, uint8_t* out, int rs, int gs, int bs, std::integer_sequence<int, j...>)
{
	(put4<stream>(out + 16 * j, rgba(pick<R, j>(src), rs, gs, bs)), ...);
}

// A row in steps while a step's loads lie inside the source row, the rest
// pixel by pixel.  stream: out is 16-byte aligned and may bypass the cache.
template <int P, int Q, bool stream>
void row_ratio(const uint32_t* src, const uint32_t* ahead, const uint32_t* cols, uint32_t ow, uint32_t w,
               const Convert& k, uint8_t* out)
{
	using R = Ratio<P, Q>;
	static_assert(R::fits());
	constexpr uint32_t span = R::loads() * 4;
	int rs = k.r.shift, gs = k.g.shift, bs = k.b.shift;
	uint32_t x = 0;
	for (uint32_t sx = 0; x + R::out <= ow && sx + span <= w; x += R::out, sx += R::in, out += R::out * 4) {
		__builtin_prefetch(ahead + sx);
		step<R, stream>(src + sx, out, rs, gs, bs, std::make_integer_sequence<int, R::out / 4>{});
	}
	for (; x < ow; x++, out += 4)
		put1(out, src[cols[x]], rs, gs, bs);
}

typedef void RowFn(const uint32_t*, const uint32_t*, const uint32_t*, uint32_t, uint32_t, const Convert&, uint8_t*);

struct Kernel {
	int p, q;
	RowFn* row[2]; // [stream]
};

template <int P, int Q>
constexpr Kernel kernel()
{
	return {P, Q, {row_ratio<P, Q, false>, row_ratio<P, Q, true>}};
}

// 1920 and narrower, 2560 and 2048x1536, 2880, 3000 and 3200, 3840, 2400
// and 2048x1152 wide.
const Kernel kernels[] = {
	kernel<1, 1>(), kernel<4, 3>(), kernel<3, 2>(), kernel<5, 3>(),
	kernel<2, 1>(), kernel<5, 4>(), kernel<16, 15>(),
};

const Kernel* find_kernel(uint32_t w, uint32_t ow)
{
	uint32_t g = std::gcd(w, ow);
	for (const Kernel& k : kernels)
		if (g && (uint32_t)k.p == w / g && (uint32_t)k.q == ow / g)
			return &k;
	return nullptr;
}

inline void put_levels(uint8_t* out, const Convert& k, uint64_t p)
{
	out[0] = level(k.r, p);
	out[1] = level(k.g, p);
	out[2] = level(k.b, p);
	out[3] = 255;
}

void row_levels(const uint32_t* src, const uint32_t* cols, uint32_t ow, const Convert& k, uint8_t* out)
{
	for (uint32_t x = 0; x < ow; x++, out += 4)
		put_levels(out, k, src[cols[x]]);
}

// Every other layout: one XGetPixel per output pixel.
void row_pixels(XImage* image, uint32_t iy, const uint32_t* cols, uint32_t ow, const Convert& k,
                uint8_t* out)
{
	for (uint32_t x = 0; x < ow; x++, out += 4)
		put_levels(out, k, fn_XGetPixel(image, (int)cols[x], (int)iy));
}

int byte_channels(const Convert& k)
{
	for (const Channel* c : {&k.r, &k.g, &k.b})
		if (c->mask != 0xff || c->shift % 8 || c->shift > 24)
			return 0;
	return 1;
}

} // namespace

// Output size: the long side at most 1920, the short side at most 1200,
// never enlarged, truncated toward zero.
void fit(int w, int h, uint32_t* ow, uint32_t* oh)
{
	double by_long = long_side / std::fmax(w, h);
	double by_short = short_side / std::fmin(w, h);
	double scale = std::fmin(std::fmin(by_long, by_short), 1.0);
	*ow = (uint32_t)(scale * w);
	*oh = (uint32_t)(scale * h);
}

namespace {

// What one frame's conversion needs to know, worked out once.
struct Plan {
	Convert k;
	int fast;  // 32-bit pixels in LSBFirst order, read straight from the data
	int bytes; // ... with 8-bit channels besides
	const Kernel* ratio; // ... and widths in a ratio with a row of its own
	uint32_t h;   // the monitor rows the picture samples
	uint32_t top; // the first of them that the image holds (a band: not 0)
};

void plan(Plan& f, XImage* image, uint32_t ow)
{
	uint64_t w = (uint64_t)image->width;
	f.k.r = channel(image->red_mask, 0);
	f.k.g = channel(image->green_mask, 1);
	f.k.b = channel(image->blue_mask, 2);
	for (uint32_t x = 0; x < ow; x++)
		f.k.cols[x] = (uint32_t)(x * w / ow);
	f.fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
	f.bytes = f.fast && byte_channels(f.k);
	f.ratio = f.bytes ? find_kernel((uint32_t)w, ow) : nullptr;
	f.h = (uint32_t)image->height;
	f.top = 0;
}

// Output rows y0 to y1 - 1 of the ow x oh picture into out.  The image
// holds the monitor rows they sample from row f.top on.
template <bool stream>
void rows(const Plan& f, XImage* image, uint32_t ow, uint32_t oh, uint32_t y0, uint32_t y1, uint8_t* out)
{
	uint64_t h = f.h;
	uint32_t end = f.top + (uint32_t)image->height;
	for (uint32_t y = y0; y < y1; y++, out += (size_t)ow * 4) {
		uint32_t iy = (uint32_t)(y * h / oh) - f.top;
		uint32_t next = std::min((uint32_t)((y + 1 < oh ? y + 1 : y) * h / oh), end - 1) - f.top;
		auto src = reinterpret_cast<const uint32_t*>(image->data + (size_t)iy * image->bytes_per_line);
		auto ahead = reinterpret_cast<const uint32_t*>(image->data + (size_t)next * image->bytes_per_line);
		if (f.ratio)
			f.ratio->row[stream && !((uintptr_t)out & 15)](src, ahead, f.k.cols, ow, (uint32_t)image->width, f.k, out);
		else if (f.bytes)
			row_bytes<stream>(src, ahead, f.k.cols, ow, f.k, out);
		else if (f.fast)
			row_levels(src, f.k.cols, ow, f.k, out);
		else
			row_pixels(image, iy, f.k.cols, ow, f.k, out);
	}
}

} // namespace

// Samples image (nearest neighbour, aligned to the top-left corner) into an
// ow x oh RGBA picture.  ow is at most 1920.  The whole picture is far
// larger than the caches, so on x86 it bypasses them.
void convert(XImage* image, uint32_t ow, uint32_t oh, uint8_t* out)
{
	Plan f;
	plan(f, image, ow);
	rows<true>(f, image, ow, oh, 0, oh, out);
#ifdef __SSE2__
	_mm_sfence(); // the streamed rows are complete before anyone reads them
#endif
}

namespace {

// ---- the screen in a shared segment ---------------------------------------------

// The shared segment and its image, sized for the selected monitor, with
// spare rows below the picture for the self-check of damage: a band of
// check_rows(h) rows a frame, so that the bands meet every row of the
// monitor within check_frames frames (2 s at 10 frames a second).
const int check_frames = 20;

int check_rows(int h)
{
	return std::max(1, (h + check_frames - 1) / check_frames);
}

XShmSegmentInfo segment;
XImage* shared;
int banded;      // this frame, or the last, went out in bands (or tried to)
int fresh;       // the segment holds nothing yet: its next read is whole
int read_x, read_y;   // where on the screen its rows were read
int read_sw, read_sh; // the screen's size then

// The X library's default error handler ends the process.  Requests that
// the server may refuse run under swallow() instead, which notes an error of
// the guarded request and hands any other error on to the handler it
// replaced, so that nothing else changes.  A guard is set right before its
// request and lifted once the server has answered it; no other request with
// that major opcode is outstanding meanwhile, so the opcode (and the error,
// where one is named) tells the guarded request's errors apart from those of
// the requests before it.
XErrorHandler previous;
int refused;
int guarded_request; // major opcode
int guarded_error;   // the one error code swallowed; 0: any

int swallow(Display* d, XErrorEvent* e)
{
	if (e->request_code == guarded_request && (!guarded_error || e->error_code == guarded_error)) {
		refused = 1;
		return 0;
	}
	return previous(d, e);
}

} // namespace

void guard(int request, int error)
{
	refused = 0;
	guarded_request = request;
	guarded_error = error;
	previous = set_error_handler(swallow);
}

// Waits for the server to have answered everything sent under the guard,
// then puts the old handler back; 1 when nothing was refused.
int unguard()
{
	fn_XSync(display, False);
	set_error_handler(previous);
	return !refused;
}

namespace {

void free_image(XImage* image)
{
	image->data = nullptr;   // the segment's memory, not the library's
	image->obdata = nullptr; // points at segment
	fn_XDestroyImage(image);
}

// The server has attached the segment when it counts a second user: a
// server in another IPC namespace can accept the number yet attach some
// other segment.
int both_attached(int id)
{
	shmid_ds ds;
	return shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch >= 2;
}

// Maps every page of the segment into console at once.  Frames read only
// the rows they sample, and the self-check reaches the others one band at
// a time: without this the memory console holds would creep up for a while.
// One call does it where the kernel can (Linux 5.14): page by page, the
// faults cost the first frame more than reading the screen into it (7-9 ms
// against 5-6 at 2560x1440, on a virtual machine).  The pages are made
// before the server attaches the segment, so that its first read into it
// finds them made and only maps them.
void populate(char* p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
	if (madvise(p, n, MADV_POPULATE_WRITE) == 0)
		return;
#endif
	for (size_t i = 0; i < n; i += 4096)
		(void)*(volatile char*)(p + i);
}

// Makes a segment `seg` for a w x h image of the root's visual, with
// `spare` rows more below it, and has the server attach it; the image, or
// null.  It is marked for removal as soon as console holds it, before the
// server is asked to attach it (Linux lets a marked segment be attached by
// its number), so it goes away with the last of them even when console is
// killed, or loses the X connection, while the server is attaching it.
XImage* new_segment(XShmSegmentInfo& seg, Visual* visual, int depth, int w, int h, int spare)
{
	XImage* image = shm_create_image(display, visual, (unsigned)depth, ZPixmap, nullptr, &seg, (unsigned)w,
	                                 (unsigned)h);
	if (!image)
		return nullptr;
	size_t bytes = (size_t)image->bytes_per_line * (size_t)(h + spare);
	seg.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
	if (seg.shmid < 0) {
		free_image(image);
		return nullptr;
	}
	seg.shmaddr = (char*)shmat(seg.shmid, nullptr, 0);
	shmctl(seg.shmid, IPC_RMID, nullptr);
	seg.readOnly = False;
	if (seg.shmaddr == (char*)-1) {
		free_image(image);
		return nullptr;
	}
	populate(seg.shmaddr, bytes);
	guard(shm_opcode, 0);
	int sent = shm_attach(display, &seg);
	int taken = unguard() && sent;
	int both = taken && both_attached(seg.shmid);
	if (taken && !both) { // the server holds a segment that is not this one
		guard(shm_opcode, 0);
		shm_detach(display, &seg);
		unguard();
	}
	if (!both) {
		shmdt(seg.shmaddr);
		free_image(image);
		return nullptr;
	}
	image->data = seg.shmaddr;
	return image;
}

void free_segment(XShmSegmentInfo& seg, XImage* image)
{
	guard(shm_opcode, 0);
	shm_detach(display, &seg);
	unguard();
	shmdt(seg.shmaddr);
	free_image(image);
}

int make_segment(Visual* visual, int depth, int w, int h)
{
	shared = new_segment(segment, visual, depth, w, h, check_rows(h));
	fresh = 1;
	return shared != nullptr;
}

// Reads `image`, the segment's picture or a band of rows of it, from the
// screen at (x, y).  The request waits for its reply, so an error for it has
// arrived when the call returns.  It fails like XGetImage when the screen has
// just shrunk under the rectangle.
int read_into(XImage* image, int x, int y)
{
	guard(shm_opcode, 0);
	int ok = shm_get_image(display, root, image, x, y, AllPlanes);
	set_error_handler(previous);
	return ok && !refused;
}

// Reads monitor rows y0 to y1 - 1 into segment rows from `at` on: the
// server lays them out with the segment's own stride, since the width is
// the same.
int read_rows(int y0, int y1, int at)
{
	XImage band = *shared;
	band.height = y1 - y0;
	band.data = shared->data + (size_t)at * (size_t)shared->bytes_per_line;
	return read_into(&band, mx, my + y0);
}

// Reads the selected monitor with XGetImage.  The screen can change size
// between reading its size and this request (a new mode, a resolution
// switch): the rectangle then no longer lies inside the root window and the
// server answers BadMatch.  That is a capture that failed, retried on the
// next pass with the new size; any other error keeps the default handling.
XImage* get_image()
{
	if (!set_error_handler)
		return fn_XGetImage(display, root, mx, my, (unsigned)mw, (unsigned)mh, AllPlanes, ZPixmap);
	guard(X_GetImage, BadMatch);
	XImage* image = fn_XGetImage(display, root, mx, my, (unsigned)mw, (unsigned)mh, AllPlanes, ZPixmap);
	set_error_handler(previous);
	return image;
}

// ---- damage -----------------------------------------------------------------------

// Every frame has a serial number; stamps[y] is the serial of the frame that
// last read monitor row y from the server.  A frame buffer built at serial s
// is current except for the rows sampled from rows stamped after s.
uint64_t serial;
uint64_t* stamps;
int stamped_rows;

void stamp(int y0, int y1)
{
	for (int y = y0; y < y1; y++)
		stamps[y] = serial;
}

// Sizes the stamps for h rows and stamps them all: everything was read.
int stamp_all(int h)
{
	if (h != stamped_rows) {
		void* p = std::realloc(stamps, sizeof *stamps * (size_t)std::max(h, 1));
		if (!p)
			return 0;
		stamps = (uint64_t*)p;
		stamped_rows = h;
	}
	stamp(0, h);
	return 1;
}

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
int (*select_input)(Display*, Window, long);
Bool (*randr_query)(Display*, int*, int*);
void (*randr_select)(Display*, Window, int);
Atom (*intern_atom)(Display*, const char*, Bool);
Window (*selection_owner)(Display*, Atom);
Status (*fetch_name)(Display*, Window, char**);

enum { DAMAGE, FIXES, X11, RANDR };

struct Entry {
	void* slot;
	const char* name;
	int lib;
};

const Entry damage_entries[] = {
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

// What tells console that the layout changed.  Without RandR's part the
// screen's size can still be watched.
const Entry layout_entries[] = {
	{&select_input, "XSelectInput", X11},
	{&randr_query, "XRRQueryExtension", RANDR},
	{&randr_select, "XRRSelectInput", RANDR},
};

const int report_non_empty = 3; // one DamageNotify each time the damage stops being empty

int damage_on;   // damage is tracked and trusted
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
int held;              // the server is grabbed for this frame
XRectangle* reported;  // the damage taken, in root coordinates
int reported_count;

// The screen's size and visual and the monitors are read again only when
// the server has reported a change of them since the last read: a
// ConfigureNotify of the root window (a new screen size; RandR also sends
// one when a monitor is set or deleted) or a RandR screen, CRTC or output
// notification.  Those reports are trusted only in a frame that holds the
// grab: the round trip that took the damage has then brought in every event
// the server sent before it, so no change made before the frame is missed.
// Every other frame reads the layout, as without damage.
XWindowAttributes attrs;
int layout_watched; // the server reports changes of the layout
int layout_stale = 1;
int randr_event = -1; // RandR's first event number; -1: no RandR reports

int found(void* lib, const Entry& e)
{
	void* sym = lib ? dlsym(lib, e.name) : nullptr;
	std::memcpy(e.slot, &sym, sizeof sym);
	return sym != nullptr;
}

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

// Grabs the server and moves the damage reported so far into `parts`, and
// fetches it: one round trip, after which every event the server sent
// before the grab has arrived, and is taken.
void take_damage()
{
	grab_server(display);
	held = 1;
	damage_subtract(display, damage, None, parts);
	if (reported)
		fn_XFree(reported);
	reported_count = 0;
	reported = region_fetch(display, parts, &reported_count);
	take_events();
}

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

// Lets the server go, before anything is written to the pipe.  flush 0:
// the release goes out with the next request, which follows at once.
void release_server(int flush)
{
	if (reported)
		fn_XFree(reported);
	reported = nullptr;
	reported_count = 0;
	if (!held)
		return;
	ungrab_server(display);
	if (flush)
		fn_XFlush(display);
	held = 0;
}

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

void damage_off()
{
	damage_destroy(display, damage);
	damage_on = 0;
}

int read_whole()
{
	return read_into(shared, mx, my) && stamp_all(mh);
}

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

// Brings the segment up to the screen: all of it after a new segment or a
// change of the monitor's place or of the screen's size (the rows it holds
// were read elsewhere), else what damage reports, where damage is used.
int refresh()
{
	int whole = fresh || read_x != mx || read_y != my || read_sw != sw || read_sh != sh || stamped_rows != mh;
	int ok = damage_on && held ? refresh_damaged(whole) : read_into(shared, mx, my) && stamp_all(mh);
	if (!ok)
		return 0;
	fresh = 0;
	read_x = mx;
	read_y = my;
	read_sw = sw;
	read_sh = sh;
	return 1;
}

// The server refused a segment: XGetImage from then on.
void no_segments()
{
	shm_ready = 0;
	if (damage_on)
		damage_off(); // damage serves the segment only
}

// The image to convert: from the segment when MIT-SHM works, else from
// XGetImage.  *own says whether the caller must destroy it.  A segment that
// the server stops filling is dropped, and the next frame makes a new one;
// a server that refuses a new one gets XGetImage from then on.
XImage* grab(int* own)
{
	*own = 0;
	if (shared && (shared->width != mw || shared->height != mh))
		drop_segment();
	if (shm_ready && !shared && !make_segment(attrs.visual, attrs.depth, mw, mh))
		no_segments();
	if (shared) {
		if (refresh())
			return shared;
		drop_segment();
		return nullptr;
	}
	XImage* image = get_image();
	if (image && !stamp_all(mh)) {
		fn_XDestroyImage(image);
		return nullptr;
	}
	*own = 1;
	return image;
}

// ---- frames lent to the pipe ------------------------------------------------------

// Where the video descriptor is a pipe, a frame's pages are handed to it
// (lend()) rather than copied, and the pipe reads them from the buffer when
// the host takes them: a buffer is not written again until the pipe holds
// none of its bytes.  Two buffers take turns; an unchanged frame lends the
// last one again.  Anywhere else frames are copied out and one buffer does.
struct Slot {
	uint8_t* data;
	size_t size;
	size_t mapped;   // the length of its mapping
	uint64_t serial; // the frame whose picture it holds; 0: none
	uint64_t end;    // the stream offset just past its last byte sent
	CursorMark mark; // the pointer drawn into it; none: all zero
};

Slot slots[2];
int last = -1;   // the slot of the last frame
uint64_t sent;   // bytes put on the video descriptor so far
int pipe_kind = -1; // the video descriptor is a pipe (-1: not looked at yet)

int is_pipe(int fd)
{
	if (pipe_kind < 0) {
		struct stat st;
		pipe_kind = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
	}
	return pipe_kind;
}

// How far the host has read: what was sent less what the pipe still holds.
// Bytes that another writer put in the pipe only make it look less far.
uint64_t taken(int fd)
{
	if (!is_pipe(fd))
		return sent;
	int unread = 0;
	if (ioctl(fd, FIONREAD, &unread) < 0)
		return 0;
	return sent - std::min<uint64_t>(sent, (uint64_t)unread);
}

uint32_t source_row(uint32_t y, uint32_t oh)
{
	return (uint32_t)((uint64_t)y * (uint64_t)mh / oh);
}

// Whether output row y of a buffer built at serial `since` is out of date.
int stale(uint32_t y, uint32_t oh, uint64_t since)
{
	return !since || stamps[source_row(y, oh)] > since;
}

int changed(uint32_t oh, uint64_t since)
{
	for (uint32_t y = 0; y < oh; y++)
		if (stale(y, oh, since))
			return 1;
	return 0;
}

// Frame buffers are mapped on 2 MiB boundaries and offered to the kernel
// for huge pages: lending a frame takes a reference to every page under it,
// and the kernel takes those of a huge page far faster than 2025 single
// ones.  Where huge pages are off this is an ordinary mapping.
const size_t huge_page = 2 << 20;

uint8_t* map_frame(size_t size, size_t* mapped)
{
	size_t n = std::max<size_t>(1, (size + huge_page - 1) / huge_page) * huge_page;
	void* p = mmap(nullptr, n + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	uintptr_t at = ((uintptr_t)p + huge_page - 1) / huge_page * huge_page;
	size_t head = at - (uintptr_t)p;
	if (head)
		munmap(p, head);
	munmap((char*)at + n, huge_page - head);
	madvise((void*)at, n, MADV_HUGEPAGE);
	*mapped = n;
	return (uint8_t*)at;
}

int resize(Slot& s, size_t size)
{
	if (s.size == size && s.data)
		return 1;
	if (s.data)
		munmap(s.data, s.mapped);
	s = Slot{};
	s.data = map_frame(size, &s.mapped);
	if (!s.data)
		return 0;
	s.size = size;
	return 1;
}

// A slot the pipe holds nothing of, the one with the newest picture first;
// waits for the host to take the pipe's bytes while there is none, and
// gives null when the service ends meanwhile.
Slot* free_slot(int fd)
{
	int n = is_pipe(fd) ? 2 : 1;
	for (;;) {
		uint64_t t = taken(fd);
		Slot* best = nullptr;
		for (int i = 0; i < n; i++)
			if (slots[i].end <= t && (!best || slots[i].serial > best->serial))
				best = &slots[i];
		if (best)
			return best;
		usleep(2000);
		if (!tend())
			return nullptr;
	}
}

int covers(const CursorMark& m, uint32_t y)
{
	return y >= m.top && y < m.end;
}

// Whether output row y of s must be converted again for a frame whose
// pointer is `mark`: its source rows were read since, or a pointer was
// drawn over it then or is drawn over it now (the server reports no damage
// for the pointer).
int redo(const Slot& s, const CursorMark& mark, uint32_t y, uint32_t oh)
{
	return stale(y, oh, s.serial) || covers(s.mark, y) || covers(mark, y);
}

// Ends the conversion of s for this frame: the pointer drawn over its rows
// (`mark`), the frame's serial and mark noted.
void seal(Slot& s, const Plan& f, uint32_t oh, const CursorMark& mark)
{
#ifdef __SSE2__
	_mm_sfence(); // the streamed rows are complete before they are read again
#endif
	if (mark.top < mark.end)
		draw_cursor(f.k.cols, 0, oh, s.data);
	s.serial = serial;
	s.mark = mark;
}

// Converts the output rows of s that are out of date, in runs, and draws
// the pointer over them.
void update(Slot& s, const Plan& f, XImage* image, uint32_t ow, uint32_t oh, const CursorMark& mark)
{
	size_t row = (size_t)ow * 4;
	for (uint32_t y = 0; y < oh;) {
		if (!redo(s, mark, y, oh)) {
			y++;
			continue;
		}
		uint32_t end = y + 1;
		while (end < oh && redo(s, mark, end, oh))
			end++;
		rows<true>(f, image, ow, oh, y, end, s.data + row * y);
		y = end;
	}
	seal(s, f, oh, mark);
}

// The buffer holding this frame's picture: the last one when nothing it
// shows has changed, else a free one brought up to date.
Slot* picture(int fd, XImage* image, uint32_t ow, uint32_t oh, size_t size, const CursorMark& mark)
{
	if (last >= 0 && slots[last].size == size && slots[last].data && slots[last].mark == mark &&
	    !changed(oh, slots[last].serial)) {
		slots[last].serial = serial;
		return &slots[last];
	}
	Slot* s = free_slot(fd);
	if (!s || !resize(*s, size))
		return nullptr;
	Plan f;
	plan(f, image, ow);
	update(*s, f, image, ow, oh, mark);
	return s;
}

} // namespace

// Detaches and frees the segment; the next frame starts again: in bands,
// then a new segment.
void drop_segment()
{
	banded = 0;
	if (!shared)
		return;
	free_segment(segment, shared);
	shared = nullptr;
}

// Asks the server to report changes of the layout.
void watch_layout(void* x11)
{
	void* randr = dlopen("libXrandr.so.2", RTLD_NOW);
	int error;
	randr_event = -1;
	if (!found(x11, layout_entries[0]))
		return;
	select_input(display, root, StructureNotifyMask);
	if (found(randr, layout_entries[1]) && found(randr, layout_entries[2]) &&
	    randr_query(display, &randr_event, &error))
		randr_select(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
	else
		randr_event = -1;
	layout_watched = 1;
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
	for (const Entry& e : damage_entries)
		all &= found(lib[e.lib], e);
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

// A change of the layout; a new owner of the compositing manager's
// selection, or its owner gone.
void capture_event(const XEvent& e)
{
	if (e.type == ConfigureNotify && e.xconfigure.window == root)
		layout_stale = 1;
	if (randr_event >= 0 && (e.type == randr_event + RRScreenChangeNotify || e.type == randr_event + RRNotify))
		layout_stale = 1;
	if (!damage_on || e.type != region_event + XFixesSelectionNotify)
		return;
	const XFixesSelectionNotifyEvent& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(e);
	if (n.selection != manager)
		return;
	managed = n.subtype == XFixesSetSelectionOwnerNotify && n.owner != None;
	owner = managed ? n.owner : None;
	named = 0;
	// Windows are redirected or brought back and painted anew: the next
	// frame reads the whole monitor rather than rely on that being reported.
	fresh = 1;
}

namespace {

// The screen's size and the monitors, from the server unless nothing has
// been reported changed since they were last read (see layout_stale).
int read_layout()
{
	if (held && layout_watched && !layout_stale)
		return 1;
	layout_stale = 0;
	if (!fn_XGetWindowAttributes(display, root, &attrs) || attrs.width < 2 || attrs.width > max_root ||
	    attrs.height < 2 || attrs.height > max_root) {
		layout_stale = 1;
		return 0;
	}
	sw = attrs.width;
	sh = attrs.height;
	enumerate_monitors();
	return 1;
}

// ---- a frame in bands -------------------------------------------------------------

// A frame that has to make the segment first pays for all of its fresh
// pages: the segment's, and the server's mapping of each on its first read
// (22-45 ms at 2560x1440 on a virtual machine, against 7 for a frame of the
// whole screen repainted).  Such a frame is read a band of rows at a time
// through a small segment instead, each band converted into the frame
// buffer before the next is read: a few hundred pages, which stay in the
// caches.  The next frame makes the segment, so a one-shot picture never
// does.  The bands are read with the server grabbed, so that the frame
// shows one moment (not with RIVO_CAPTURE=full, where the grab functions
// are not bound).
const size_t band_bytes = 1 << 20;

XShmSegmentInfo band_segment;
XImage* band_image;

int in_bands()
{
	return shm_ready && !banded && (!shared || shared->width != mw || shared->height != mh);
}

// Makes the small segment, of band_bytes or one row.  A server that
// refuses it would refuse the whole one too.
int make_band()
{
	drop_segment(); // one of another size
	size_t n = std::clamp<size_t>(band_bytes / ((size_t)mw * 4), 1, (size_t)mh);
	band_image = new_segment(band_segment, attrs.visual, attrs.depth, mw, (int)n, 0);
	if (!band_image)
		no_segments();
	return band_image != nullptr;
}

void free_band()
{
	if (band_image)
		free_segment(band_segment, band_image);
	band_image = nullptr;
}

// The end of the output rows from y0 on whose source rows lie in the n
// rows from `from` on.
uint32_t band_end(uint32_t y0, uint32_t oh, uint32_t from, uint32_t n)
{
	uint32_t y = y0;
	while (y < oh && source_row(y, oh) < from + n)
		y++;
	return y;
}

// Reads the monitor band by band and converts every row of s, the pointer
// (`mark`) drawn over them; 0 when a band cannot be read (the screen shrank
// under it).
int read_bands(Slot& s, uint32_t ow, uint32_t oh, const CursorMark& mark)
{
	uint32_t n = (uint32_t)band_image->height;
	Plan f;
	plan(f, band_image, ow);
	f.h = (uint32_t)mh;
	for (uint32_t y0 = 0; y0 < oh;) {
		uint32_t from = source_row(y0, oh);
		uint32_t y1 = band_end(y0, oh, from, n);
		XImage band = *band_image;
		band.height = (int)(source_row(y1 - 1, oh) - from + 1);
		if (!read_into(&band, mx, my + (int)from))
			return 0;
		f.top = from;
		rows<true>(f, &band, ow, oh, y0, y1, s.data + (size_t)y0 * ow * 4);
		y0 = y1;
	}
	seal(s, f, oh, mark);
	return 1;
}

// The buffer holding this frame's picture read in bands, or null.  The
// buffer is found before the server is grabbed: finding one can wait for
// the host.
Slot* banded_picture(int fd, uint32_t ow, uint32_t oh, size_t size, const CursorMark& mark)
{
	Slot* s = free_slot(fd);
	if (!s || !resize(*s, size))
		return nullptr;
	s->serial = 0; // its rows are being overwritten
	if (grab_server && ungrab_server) {
		grab_server(display);
		held = 1;
	}
	int ok = read_bands(*s, ow, oh, mark);
	release_server(1);
	return ok ? s : nullptr;
}

// The image of this frame, its server grab released; none when the frame
// is read in bands (*bands), its small segment made.
XImage* capture_image(int* own, int* bands)
{
	if (damage_on)
		take_damage();
	XImage* image = nullptr;
	*bands = 0;
	if (read_layout() && region()) {
		serial++;
		*bands = banded = in_bands() && make_band();
		if (!*bands)
			image = grab(own);
	}
	release_server(1);
	return image;
}

} // namespace

// Captures the selected monitor and writes one frame.  Any failure leaves
// the credit set, so the loop tries again 100 ms later.
void frame()
{
	int own = 0, bands;
	XImage* image = capture_image(&own, &bands);
	if (!image && !bands)
		return;
	uint32_t ow, oh;
	fit(mw, mh, &ow, &oh);
	int fd = fileno(video);
	uint64_t size = (uint64_t)ow * oh * 4;
	CursorMark mark = {};
	if (place_cursor(ow, oh))
		mark = cursor_mark();
	Slot* s = bands ? banded_picture(fd, ow, oh, (size_t)size, mark) : picture(fd, image, ow, oh, (size_t)size, mark);
	free_band();
	if (own)
		fn_XDestroyImage(image);
	if (!s)
		return;
	uint32_t header[3] = {(uint32_t)size, ow, oh};
	credit = 0;
	last = (int)(s - slots);
	int ok = put(fd, header, sizeof header);
	sent += sizeof header;
	if (ok && size)
		is_pipe(fd) ? lend(fd, s->data, size) : put(fd, s->data, size);
	sent += size;
	s->end = sent;
}
