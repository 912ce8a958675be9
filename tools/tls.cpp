// view's TLS; see tls.hpp.
#include "tls.hpp"
#include "certificate.hpp"
#include "host.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's ciphers: forward secret and authenticated, ECDHE with AES-GCM
// or ChaCha20-Poly1305; TLS 1.3 has only such ones.
const char ciphers_12[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

std::unique_ptr<ssl::context> current;
std::string served; // the fingerprint of the certificate current serves

// What the certificate is read from again on SIGHUP: the person's files,
// or the kept ones for the address listened on (empty for all).
std::string own_cert, own_key;
std::string listen_at;

// A key file that asks for a passphrase is refused rather than asked about.
int no_passphrase(char*, int, int, void*)
{
	return 0;
}

// OpenSSL's reason for its last failure, for a sentence.
const char* reason()
{
	unsigned long e = ERR_peek_last_error();
	const char* r = e ? ERR_reason_error_string(e) : nullptr;
	return r ? r : "no reason given";
}

// The file opened for reading, or a sentence and status 2.
FILE* open_file(const char* what, const std::string& path, int* status)
{
	FILE* f = std::fopen(path.c_str(), "r");
	if (!f)
		*status = misuse("cannot read the %s %s: %s.", what, path.c_str(), std::strerror(errno));
	return f;
}

int read_key(const std::string& path, EVP_PKEY** key)
{
	int status = 0;
	FILE* f = open_file("key", path, &status);
	if (!f)
		return status;
	*key = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
	std::fclose(f);
	if (!*key)
		return misuse("%s holds no private key in PEM form without a passphrase (%s).", path.c_str(), reason());
	return 0;
}

// The protocol versions and ciphers every context has.
int set_protocols(SSL_CTX* h)
{
	SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
	if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) == 1 && SSL_CTX_set_cipher_list(h, ciphers_12) == 1)
		return 0;
	return fail("cannot set up TLS: %s.", reason());
}

// A context serving the certificate (its chain whole) and the key it
// matches; 0, or a sentence and the status.
int make_context(const std::string& cert, const std::string& key, std::unique_ptr<ssl::context>* out)
{
	int status = 0;
	FILE* f = open_file("certificate", cert, &status);
	if (!f)
		return status;
	std::fclose(f);
	auto c = std::make_unique<ssl::context>(ssl::context::tls_server);
	SSL_CTX* h = c->native_handle();
	SSL_CTX_set_default_passwd_cb(h, no_passphrase);
	if (int s = set_protocols(h))
		return s;
	if (SSL_CTX_use_certificate_chain_file(h, cert.c_str()) != 1)
		return misuse("%s holds no certificate in PEM form (%s).", cert.c_str(), reason());
	EVP_PKEY* k = nullptr;
	if (int s = read_key(key, &k))
		return s;
	int ok = SSL_CTX_use_PrivateKey(h, k) == 1 && SSL_CTX_check_private_key(h) == 1;
	EVP_PKEY_free(k);
	if (!ok)
		return misuse("the key %s does not match the certificate %s.", key.c_str(), cert.c_str());
	*out = std::move(c);
	return 0;
}

int load()
{
	std::string cert = own_cert, key = own_key;
	if (cert.empty())
		if (int s = keep_certificate(listen_at, &cert, &key))
			return s;
	std::unique_ptr<ssl::context> c;
	int s = make_context(cert, key, &c);
	ERR_clear_error();
	if (s)
		return s;
	served = fingerprint(SSL_CTX_get0_certificate(c->native_handle()));
	// The context before goes: the connections made with it keep what they
	// need, as each holds a reference to OpenSSL's own context.
	current = std::move(c);
	return 0;
}

} // namespace

int tls_open(const char* cert, const char* key, const boost::asio::ip::address& at)
{
	if (!cert != !key)
		return misuse("--cert and --key go together: the certificate's file and its key's.");
	if (cert) {
		own_cert = cert;
		own_key = key;
	}
	listen_at = at.is_unspecified() ? std::string() : at.to_string();
	return load();
}

int tls_reload()
{
	return load();
}

void tls_close()
{
	current.reset();
}

boost::asio::ssl::context& tls_context()
{
	return *current;
}

std::string tls_fingerprint()
{
	return served;
}

void tls_handshake(tls_stream& s, std::function<void(boost::system::error_code)> done)
{
	s.async_handshake(boost::asio::ssl::stream_base::server, std::move(done));
}
