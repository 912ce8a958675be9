/* Loaded into console by frame_stream (LD_PRELOAD) to time the start of
 * every frame with console's own clock.  The loop reads the clock when it
 * starts a frame and nothing in the frame reads it again before the first
 * write to the video stream, so the first such write after a poll notes the
 * last clock reading.  The times, in ms of the monotonic clock, go one a
 * line to the file named by FRAME_STARTS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double read_last;
static int noted = 1;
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

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
	static int (*real)(struct pollfd*, nfds_t, int);
	if (!real)
		*(void**)&real = dlsym(RTLD_NEXT, "poll");
	noted = 0;
	return real(fds, n, timeout);
}

size_t fwrite(const void* p, size_t size, size_t count, FILE* f)
{
	static size_t (*real)(const void*, size_t, size_t, FILE*);
	if (!real)
		*(void**)&real = dlsym(RTLD_NEXT, "fwrite");
	if (!noted && fileno(f) == 3) {
		noted = 1;
		if (!out && getenv("FRAME_STARTS"))
			out = fopen(getenv("FRAME_STARTS"), "w");
		if (out) {
			fprintf(out, "%.3f\n", read_last);
			fflush(out);
		}
	}
	return real(p, size, count, f);
}
