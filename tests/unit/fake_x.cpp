#include "fake_x.hpp"

#include <sys/shm.h>

#include <cstring>

Fake fake;

namespace {

Display* fake_display = reinterpret_cast<Display*>(&fake);

int flush(Display*)
{
	fake.events.push_back({'f', 0, 0});
	if (fake.stop_after_flushes && (long)only('f').size() == fake.stop_after_flushes)
		alive = 0;
	return 1;
}

int sync_(Display*, int)
{
	fake.events.push_back({'s', 0, 0});
	return 1;
}

int key_event(Display*, unsigned int code, int press, unsigned long)
{
	if (fake.refuse_key)
		return 0;
	fake.events.push_back({'k', (long)code, press});
	return 1;
}

int button_event(Display*, unsigned int b, int press, unsigned long)
{
	if (fake.refuse_button)
		return 0;
	fake.events.push_back({'b', (long)b, press});
	return 1;
}

int motion_event(Display*, int, int x, int y, unsigned long)
{
	fake.events.push_back({'m', x, y});
	return 1;
}

Status attributes(Display*, Window, XWindowAttributes* a)
{
	fake.attribute_reads++;
	std::memset(a, 0, sizeof *a);
	a->width = fake.root_w;
	a->height = fake.root_h;
	return fake.attributes;
}

XImage* get_image(Display*, Drawable, int x, int y, unsigned int w, unsigned int h, unsigned long, int)
{
	fake.grabs.push_back({x, y, (long)w, (long)h});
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
	fn_XDestroyImage = destroy_image;
	get_monitors = monitors_list;
	free_monitors = free_list;
	enabled = 0;
	lease = 0;
	capture = 0;
	credit = 0;
	last_frame = 0;
	std::memset(keys, 0, sizeof keys);
	std::memset(buttons, 0, sizeof buttons);
	monitor_count = 0;
	selected_monitor = 0;
	mx = my = mw = mh = 0;
	alive = 1;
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

void deliver(int request)
{
	XErrorEvent e = {};
	e.type = 0;
	e.request_code = (unsigned char)request;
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
