// view's TLS: the server's context (TLS 1.2 and 1.3 only, through OpenSSL
// as Boost.Asio's ssl stream has it), the person's certificate or the kept
// one (certificate.hpp), read again on SIGHUP, and the handshake.
#pragma once

// Before asio: Boost 1.74 uses std::exchange without including it.
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

#include <functional>
#include <string>

using tls_stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The context for a listener on at: the person's certificate (a chain in
// the file is served whole) and key, both PEM, when cert and key are given,
// else the kept one, made or made anew as it must (certificate.hpp).  0, or
// the status to exit with after one sentence on standard error: 2 for
// files that cannot be used (unreadable, malformed, a key that does not
// match), before anything is served.
int tls_open(const char* cert, const char* key, const boost::asio::ip::address& at);

// Reads the certificate again, as on the first start, for the connections
// that come next (those open keep theirs); 0, or the status with its
// sentence said, the certificate served before kept.
int tls_reload();

// Lets go of the context, before OpenSSL's own end at exit.
void tls_close();

// The context new connections take.
boost::asio::ssl::context& tls_context();

// "AB:CD:...": the SHA-256 fingerprint of the certificate served.
std::string tls_fingerprint();

// The server's handshake on a new connection; its deadline is the
// connection's own (the tcp_stream's).
void tls_handshake(tls_stream& s, std::function<void(boost::system::error_code)> done);
