// Requests the server may refuse: capture's reads of a screen that may
// just have changed size, shared segments it may not take, and typing's
// changes of the keyboard map.
#include "console.hpp"

namespace {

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

// Puts the old handler back at once: the guarded request waited for its
// reply, and so for its error; 1 when it was not refused.
int lift_guard()
{
	set_error_handler(previous);
	return !refused;
}

// Waits for the server to have answered everything sent under the guard,
// then puts the old handler back; 1 when nothing was refused.
int unguard()
{
	fn_XSync(display, False);
	return lift_guard();
}

