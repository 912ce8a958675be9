// Frames: reading the selected monitor (a shared segment refreshed where the
// server reports damage, or XGetImage), converting it to RGBA and handing
// each frame to the video descriptor, lent page by page where it is a pipe.
#include "capture.hpp"
#include "convert.hpp"
#include "cursor.hpp"

#include <X11/extensions/Xrandr.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xproto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

FILE* video;
XImage* shared;

// Every frame has a serial number; stamps[y] is the serial of the frame that
// last read monitor row y from the server.  A frame buffer built at serial s
// is current except for the rows sampled from rows stamped after s.
uint64_t serial;
uint64_t* stamps;

void stamp(int y0, int y1)
{
	for (int y = y0; y < y1; y++)
		stamps[y] = serial;
}

namespace {

const int max_root = 16384;

// ---- the screen in a shared segment ---------------------------------------------

// The shared segment and its image (shared), sized for the selected
// monitor, with check_rows(h) spare rows below the picture for the
// self-check of damage.
XShmSegmentInfo segment;
int banded;      // this frame, or the last, went out in bands (or tried to)
int fresh;       // the segment holds nothing yet: its next read is whole
int read_x, read_y;   // where on the screen its rows were read
int read_sw, read_sh; // the screen's size then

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
	return lift_guard() && ok;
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
	lift_guard();
	return image;
}

int stamped_rows; // the rows the stamps are sized for
int unreported;   // this frame read every row, not only what damage reported

// Sizes the stamps for h rows and stamps them all: everything was read.
int stamp_all(int h)
{
	unreported = 1;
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

// ---- the layout ---------------------------------------------------------------------

int (*select_input)(Display*, Window, long);
Bool (*randr_query)(Display*, int*, int*);
void (*randr_select)(Display*, Window, int);

// What tells console that the layout changed.  Without RandR's part the
// screen's size can still be watched.
const Binding layout_bindings[] = {
	{&select_input, "XSelectInput", 0},
	{&randr_query, "XRRQueryExtension", 0},
	{&randr_select, "XRRSelectInput", 0},
};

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

} // namespace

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

int read_whole()
{
	return read_into(shared, mx, my) && stamp_all(mh);
}

namespace {

// Brings the segment up to the screen: all of it after a new segment or a
// change of the monitor's place or of the screen's size (the rows it holds
// were read elsewhere), else what damage reports, where damage is used.
int refresh()
{
	int whole = fresh || read_x != mx || read_y != my || read_sw != sw || read_sh != sh || stamped_rows != mh;
	int ok = damage_on && grabbed ? refresh_damaged(whole) : read_into(shared, mx, my) && stamp_all(mh);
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
// last one again.  Anywhere else frames are copied out and one buffer does,
// unless the host asked for changed frames only: then the last frame sent
// is kept as it is, beside the new picture, so that the two can be compared.
struct Buffer {
	uint8_t* data;
	size_t size;
	size_t mapped;   // the length of its mapping
	uint64_t serial; // the frame whose picture it holds; 0: none
	uint64_t end;    // the stream offset just past its last byte sent
	CursorMark mark; // the pointer drawn into it; none: all zero
};

Buffer buffers[2];
int last = -1;   // the slot of the last frame
int shown_w, shown_h; // the monitor's size in the last frame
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
int outdated(uint32_t y, uint32_t oh, uint64_t since)
{
	return !since || stamps[source_row(y, oh)] > since;
}

int changed(uint32_t oh, uint64_t since)
{
	for (uint32_t y = 0; y < oh; y++)
		if (outdated(y, oh, since))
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

int resize(Buffer& s, size_t size)
{
	if (s.size == size && s.data)
		return 1;
	if (s.data)
		munmap(s.data, s.mapped);
	s = Buffer{};
	s.data = map_frame(size, &s.mapped);
	if (!s.data)
		return 0;
	s.size = size;
	return 1;
}

// The buffer a new picture must leave alone: the last frame, while the host
// wants changed frames only (see news()).
const Buffer* kept()
{
	return changed_only && last >= 0 ? &buffers[last] : nullptr;
}

// A slot the pipe holds nothing of, other than kept(), the one with the
// newest picture first; waits for the host to take the pipe's bytes while
// there is none, and gives null when the service ends meanwhile.
Buffer* free_buffer(int fd)
{
	const Buffer* keep = kept();
	int n = is_pipe(fd) || keep ? 2 : 1;
	for (;;) {
		uint64_t t = taken(fd);
		Buffer* best = nullptr;
		for (int i = 0; i < n; i++)
			if (&buffers[i] != keep && buffers[i].end <= t && (!best || buffers[i].serial > best->serial))
				best = &buffers[i];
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
int redo(const Buffer& s, const CursorMark& mark, uint32_t y, uint32_t oh)
{
	return outdated(y, oh, s.serial) || covers(s.mark, y) || covers(mark, y);
}

// Ends the conversion of s for this frame: the pointer drawn over its rows
// (`mark`), the frame's serial and mark noted.
void seal(Buffer& s, const Plan& f, uint32_t oh, const CursorMark& mark)
{
	finish_rows(); // the streamed rows are complete before they are read again
	if (mark.top < mark.end)
		draw_cursor(f.k.cols, 0, oh, s.data);
	s.serial = serial;
	s.mark = mark;
}

// Converts the output rows of s that are out of date, in runs, and draws
// the pointer over them.
void update(Buffer& s, const Plan& f, XImage* image, uint32_t ow, uint32_t oh, const CursorMark& mark)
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
		convert_rows(f, image, ow, oh, y, end, s.data + row * y);
		y = end;
	}
	seal(s, f, oh, mark);
}

// The buffer holding this frame's picture: the last one when nothing it
// shows has changed, else a free one brought up to date.
Buffer* picture(int fd, XImage* image, uint32_t ow, uint32_t oh, size_t size, const CursorMark& mark)
{
	if (last >= 0 && buffers[last].size == size && buffers[last].data && buffers[last].mark == mark &&
	    !changed(oh, buffers[last].serial)) {
		buffers[last].serial = serial;
		return &buffers[last];
	}
	Buffer* s = free_buffer(fd);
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
	if (!resolve(x11, layout_bindings[0]))
		return;
	select_input(display, root, StructureNotifyMask);
	if (resolve(randr, layout_bindings[1]) && resolve(randr, layout_bindings[2]) &&
	    randr_query(display, &randr_event, &error))
		randr_select(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
	else
		randr_event = -1;
	layout_watched = 1;
}

// A change of the layout; a new owner of the compositing manager's
// selection, or its owner gone.
void capture_event(const XEvent& e)
{
	if (e.type == ConfigureNotify && e.xconfigure.window == root)
		layout_stale = 1;
	if (randr_event >= 0 && (e.type == randr_event + RRScreenChangeNotify || e.type == randr_event + RRNotify))
		layout_stale = 1;
	// Windows are redirected or brought back and painted anew: the next
	// frame reads the whole monitor rather than rely on that being reported,
	// and goes out.
	if (manager_event(e))
		fresh = forced = 1;
}

namespace {

// The screen's size and the monitors, from the server unless nothing has
// been reported changed since they were last read (see layout_stale).
int read_layout()
{
	if (grabbed && layout_watched && !layout_stale)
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
int read_bands(Buffer& s, uint32_t ow, uint32_t oh, const CursorMark& mark)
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
		convert_rows(f, &band, ow, oh, y0, y1, s.data + (size_t)y0 * ow * 4);
		y0 = y1;
	}
	seal(s, f, oh, mark);
	return 1;
}

// The buffer holding this frame's picture read in bands, or null.  The
// buffer is found before the server is grabbed: finding one can wait for
// the host.
Buffer* banded_picture(int fd, uint32_t ow, uint32_t oh, size_t size, const CursorMark& mark)
{
	Buffer* s = free_buffer(fd);
	if (!s || !resize(*s, size))
		return nullptr;
	s->serial = 0; // its rows are being overwritten
	hold_server();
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
	unreported = 0;
	if (read_layout() && region()) {
		serial++;
		*bands = banded = in_bands() && make_band();
		unreported = *bands;
		if (!*bands)
			image = grab(own);
	}
	release_server(1);
	return image;
}

// Whether the frame in s shows the host anything it has not seen.  Without
// "changed-only" every frame does, and so does the first after
// "capture-start" or under a new compositing manager, and one of a monitor
// of another size.  Otherwise: the last frame's buffer again (picture()
// found no row it samples read anew, and the pointer as it was) is no news;
// rows read as damage reported them are; rows read without its word (no
// damage, or not trusted) are when the picture, its size or its pointer
// differs from the last frame's.  An equal picture makes the last frame as
// current as it, so that damage judges the next capture from here.
int news(const Buffer* s)
{
	if (!changed_only || forced || last < 0 || mw != shown_w || mh != shown_h)
		return 1;
	Buffer& l = buffers[last];
	if (s == &l)
		return 0;
	if (!unreported || s->size != l.size || !(s->mark == l.mark) || std::memcmp(s->data, l.data, s->size))
		return 1;
	l.serial = s->serial;
	return 0;
}

} // namespace

// Captures the selected monitor and writes one frame, unless the host asked
// for changed frames only and this one shows nothing new.  Any failure, and
// a frame not sent, leaves the credit set, so the loop tries again an
// interval later.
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
	Buffer* s = bands ? banded_picture(fd, ow, oh, (size_t)size, mark) : picture(fd, image, ow, oh, (size_t)size, mark);
	free_band();
	if (own)
		fn_XDestroyImage(image);
	if (!s || !news(s))
		return;
	uint32_t header[3] = {(uint32_t)size, ow, oh};
	credit = 0;
	forced = 0;
	last = (int)(s - buffers);
	shown_w = mw;
	shown_h = mh;
	int ok = put(fd, header, sizeof header);
	sent += sizeof header;
	if (ok && size)
		is_pipe(fd) ? lend(fd, s->data, size) : put(fd, s->data, size);
	sent += size;
	s->end = sent;
}
