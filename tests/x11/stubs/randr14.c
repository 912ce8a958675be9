/* A libXrandr whose server speaks RandR 1.4.  It would report a monitor
   named 77, so a console that used the list anyway shows it in its layout. */
typedef struct {
	unsigned long name;
	int primary, automatic, noutput, x, y, width, height, mwidth, mheight;
	void* outputs;
} Monitor;

static Monitor one = {77, 1, 1, 0, 0, 0, 64, 64, 10, 10, 0};

Monitor* XRRGetMonitors(void* d, unsigned long w, int active, int* count)
{
	(void)d; (void)w; (void)active;
	*count = 1;
	return &one;
}

void XRRFreeMonitors(Monitor* m)
{
	(void)m;
}

int XRRQueryVersion(void* d, int* major, int* minor)
{
	(void)d;
	*major = 1;
	*minor = 4;
	return 1;
}
