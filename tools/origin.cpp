// The Origin and Host check; see origin.hpp.
#include "origin.hpp"

namespace {

const char* const local_names[] = {"127.0.0.1", "localhost", "[::1]"};

// The name part of a Host value: up to the port's colon, brackets kept.
std::string host_name(const std::string& host)
{
	size_t colon = host.rfind(':');
	size_t bracket = host.rfind(']');
	if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
		return host;
	return host.substr(0, colon);
}

} // namespace

int same_origin(const std::string& origin, const std::string& host, int loopback)
{
	if (host.empty() || origin != "http://" + host)
		return 0;
	if (!loopback)
		return 1;
	std::string name = host_name(host);
	for (const char* n : local_names)
		if (name == n)
			return 1;
	return 0;
}
