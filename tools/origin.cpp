// The Origin and Host check; see origin.hpp.
#include "origin.hpp"

namespace {

const char* const local_names[] = {"localhost", "[::1]"};

// The name part of a Host value: up to the port's colon, brackets kept.
std::string host_name(const std::string& host)
{
	size_t colon = host.rfind(':');
	size_t bracket = host.rfind(']');
	if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
		return host;
	return host.substr(0, colon);
}

// One number of a dotted quad as a browser writes it: 0 to 255, no leading
// zero; the text after it in *rest.  -1 when there is none.
int quad_part(const char* s, const char** rest)
{
	int v = 0, n = 0;
	for (; s[n] >= '0' && s[n] <= '9' && n < 4; n++)
		v = v * 10 + (s[n] - '0');
	if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0'))
		return -1;
	*rest = s + n;
	return v;
}

// 127.x.y.z: the whole of 127.0.0.0/8 is this machine's loopback.
int loopback_quad(const std::string& name)
{
	const char* s = name.c_str();
	for (int i = 0; i < 4; i++) {
		int v = quad_part(s, &s);
		if (v < 0 || (i == 0 && v != 127) || *s != (i < 3 ? '.' : 0))
			return 0;
		s += i < 3;
	}
	return 1;
}

} // namespace

int same_origin(const std::string& origin, const std::string& host, int loopback, int tls)
{
	if (host.empty() || origin != (tls ? "https://" : "http://") + host)
		return 0;
	if (!loopback)
		return 1;
	std::string name = host_name(host);
	if (loopback_quad(name))
		return 1;
	for (const char* n : local_names)
		if (name == n)
			return 1;
	return 0;
}
