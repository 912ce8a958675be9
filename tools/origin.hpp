// Who may open the viewer's WebSocket, as a pure function: the Origin and
// Host check.  No I/O.
#pragma once
#include <string>

// Whether a WebSocket request comes from the page itself: its Origin must
// be the http origin (https under TLS) of the Host it was sent to.  On a loopback listener the
// Host must name this machine too (any 127.x.y.z, localhost or [::1], any port),
// so that a site whose name is made to point here cannot pass as the page.
int same_origin(const std::string& origin, const std::string& host, int loopback, int tls);
