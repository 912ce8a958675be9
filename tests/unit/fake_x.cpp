#include "fake_x.hpp"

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
