/* Loaded into console by frame_stream (LD_PRELOAD) to time the start of
 * every frame with console's own clock.  The loop reads the clock when it
 * starts a frame and nothing in the frame reads it again before the frame's
 * 12-byte header is written to the video stream (descriptor 3), so each
 * such write notes the last clock reading.  The times, in ms of the
 * monotonic clock, go one a line to the file named by FRAME_STARTS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double read_last;
static FILE* out;

int clock_gettime(clockid_t id, struct timespec* t)
{
	static int (*real)(clockid_t, struct timespec*);
	if (!real)
		*(void**)&real = dlsym(RTLD_NEXT, "clock_gettime");
	int r = real(id, t);
	if (id == CLOCK_MONOTONIC)
		read_last = t->tv_sec * 1000.0 + t->tv_nsec / 1000000.0;
	return r;
}

ssize_t write(int fd, const void* p, size_t n)
{
	static ssize_t (*real)(int, const void*, size_t);
	if (!real)
		*(void**)&real = dlsym(RTLD_NEXT, "write");
	if (fd == 3 && n == 12) {
		if (!out && getenv("FRAME_STARTS"))
			out = fopen(getenv("FRAME_STARTS"), "w");
		if (out) {
			fprintf(out, "%.3f\n", read_last);
			fflush(out);
		}
	}
	return real(fd, p, n);
}
