// The viewer page's Origin check.
#include "origin.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct OriginCase {
	const char* origin;
	const char* host;
	int loopback;
	int ok;
	int tls = 0;
};

TEST(PageOrigin, OnlyThePagesOwnOrigin)
{
	static const OriginCase cases[] = {
		{"http://127.0.0.1:8610", "127.0.0.1:8610", 1, 1},
		{"http://localhost:8610", "localhost:8610", 1, 1},
		{"http://[::1]:8610", "[::1]:8610", 1, 1},
		{"http://127.0.0.1:9000", "127.0.0.1:9000", 1, 1}, // through a tunnel's own port
		{"http://evil.example:8610", "127.0.0.1:8610", 1, 0},
		{"http://127.0.0.1:8611", "127.0.0.1:8610", 1, 0},
		{"https://127.0.0.1:8610", "127.0.0.1:8610", 1, 0},
		{"null", "127.0.0.1:8610", 1, 0},
		{"", "127.0.0.1:8610", 1, 0},
		{"", "", 1, 0},
		{"http://", "", 1, 0},
		// a name made to point at 127.0.0.1 matches itself, but is no local name
		{"http://evil.example:8610", "evil.example:8610", 1, 0},
		{"http://127.0.0.1.evil.example:8610", "127.0.0.1.evil.example:8610", 1, 0},
		{"http://[::1]", "[::1]", 1, 1},
		// the whole of 127.0.0.0/8 is loopback, as --listen 127.0.0.2:P has it
		{"http://127.0.0.2:8610", "127.0.0.2:8610", 1, 1},
		{"http://127.255.255.254:1", "127.255.255.254:1", 1, 1},
		{"http://127.1.2.3", "127.1.2.3", 1, 1},
		// ... and nothing that only looks like it
		{"http://128.0.0.1:8610", "128.0.0.1:8610", 1, 0},
		{"http://127.0.0.256:8610", "127.0.0.256:8610", 1, 0},
		{"http://127.0.0:8610", "127.0.0:8610", 1, 0},
		{"http://127.0.0.1.2:8610", "127.0.0.1.2:8610", 1, 0},
		{"http://127.0.0.01:8610", "127.0.0.01:8610", 1, 0},
		{"http://127.0.0.1000:8610", "127.0.0.1000:8610", 1, 0},
		{"http://127..0.1:8610", "127..0.1:8610", 1, 0},
		{"http://127.0.0.:8610", "127.0.0.:8610", 1, 0},
		{"http://127.0.0.1x:8610", "127.0.0.1x:8610", 1, 0},
		{"http://0127.0.0.1:8610", "0127.0.0.1:8610", 1, 0},
		{"http://[::2]:8610", "[::2]:8610", 1, 0},
		{"http://desk.example:8610", "desk.example:8610", 0, 1},
		{"http://192.0.2.7:8610", "192.0.2.7:8610", 0, 1},
		{"http://evil.example:8610", "192.0.2.7:8610", 0, 0},
		// under TLS the page's origin is https, and nothing else
		{"https://192.0.2.7:8610", "192.0.2.7:8610", 0, 1, 1},
		{"https://127.0.0.1:8610", "127.0.0.1:8610", 1, 1, 1},
		{"http://192.0.2.7:8610", "192.0.2.7:8610", 0, 0, 1},
		{"http://127.0.0.1:8610", "127.0.0.1:8610", 1, 0, 1},
		{"https://evil.example:8610", "evil.example:8610", 1, 0, 1},
	};
	for (const OriginCase& c : cases) {
		SCOPED_TRACE(std::string(c.origin) + " / " + c.host + (c.tls ? " / tls" : ""));
		EXPECT_EQ(same_origin(c.origin, c.host, c.loopback, c.tls), c.ok);
	}
}

} // namespace
