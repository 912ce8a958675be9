// The kept certificate: made, kept, checked and fingerprinted through
// OpenSSL's API; see certificate.hpp.
#include "certificate.hpp"
#include "host.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

const long day = 86400;
const long valid_days = 365; // about a year
const long renew_days = 30;  // made anew when it ends sooner than this
const char cert_name[] = "view-cert.pem";
const char key_name[] = "view-key.pem";

// What a certificate is for: a server's, and no authority.
const struct {
	int nid;
	const char* value;
} extensions[] = {
	{NID_basic_constraints, "critical,CA:FALSE"},
	{NID_key_usage, "critical,digitalSignature"},
	{NID_ext_key_usage, "serverAuth"},
	{NID_subject_key_identifier, "hash"},
};

// OpenSSL's objects, freed when they go out of scope.
struct Free {
	void operator()(X509* p) { X509_free(p); }
	void operator()(EVP_PKEY* p) { EVP_PKEY_free(p); }
	void operator()(BIO* p) { BIO_free(p); }
	void operator()(BIGNUM* p) { BN_free(p); }
	void operator()(GENERAL_NAMES* p) { GENERAL_NAMES_free(p); }
	void operator()(X509_EXTENSION* p) { X509_EXTENSION_free(p); }
};
template <class T> using Own = std::unique_ptr<T, Free>;

// A key file that asks for a passphrase is refused rather than asked about.
int no_passphrase(char*, int, int, void*)
{
	return 0;
}

// ---- the folder and its files ----------------------------------------------------

// $XDG_CONFIG_HOME/rivo, or ~/.config/rivo when that is unset or not an
// absolute path, as the XDG folders' rules have it; empty without a home.
std::string config_dir()
{
	const char* xdg = std::getenv("XDG_CONFIG_HOME");
	if (xdg && xdg[0] == '/')
		return std::string(xdg) + "/rivo";
	const char* home = std::getenv("HOME");
	if (!home || home[0] != '/') {
		struct passwd* pw = getpwuid(getuid());
		home = pw ? pw->pw_dir : nullptr;
	}
	return home && home[0] == '/' ? std::string(home) + "/.config/rivo" : std::string();
}

// The folder and those above it that are missing, each made 0700 as the
// XDG folders are; 1 when it is there.
int make_dirs(const std::string& dir)
{
	for (size_t at = 1; at <= dir.size(); at++) {
		if (at < dir.size() && dir[at] != '/')
			continue;
		if (mkdir(dir.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST)
			return 0;
	}
	struct stat st;
	return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes bytes to path through a new file made with mode from the start
// (O_EXCL: never a file another made, nor a moment with wider permissions),
// then renamed over the old one, so that a reader finds the old file or
// the new one whole.  1 when written; errno says why not.
int write_new(const std::string& path, const std::string& bytes, mode_t mode)
{
	std::string tmp = path + ".new";
	unlink(tmp.c_str()); // left by a start that was ended while writing
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
	if (fd < 0)
		return 0;
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	int ok = done == bytes.size() && fsync(fd) == 0;
	ok = close(fd) == 0 && ok;
	if (ok && rename(tmp.c_str(), path.c_str()) == 0)
		return 1;
	int e = errno;
	unlink(tmp.c_str());
	errno = e;
	return 0;
}

X509* read_cert(const std::string& path)
{
	FILE* f = std::fopen(path.c_str(), "r");
	if (!f)
		return nullptr;
	X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
	std::fclose(f);
	return x;
}

EVP_PKEY* read_key(const std::string& path)
{
	FILE* f = std::fopen(path.c_str(), "r");
	if (!f)
		return nullptr;
	EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, no_passphrase, nullptr);
	std::fclose(f);
	return k;
}

// ---- names -----------------------------------------------------------------------

std::string host_name()
{
	char name[256] = {};
	if (gethostname(name, sizeof name - 1) != 0)
		return "";
	return name;
}

// The addresses the certificate must name: the one listened on, or for a
// listener on all of them this machine's IPv4 addresses (its IPv6 ones are
// named too, but not asked for, as temporary ones come and go).
std::vector<std::string> wanted(const std::string& listen)
{
	if (!listen.empty())
		return {listen};
	std::vector<std::string> v4;
	for (const std::string& a : machine_addresses())
		if (a.find(':') == std::string::npos)
			v4.push_back(a);
	return v4;
}

// Why the kept pair cannot serve as it is; empty when it can.
std::string unfit(const std::string& cert, const std::string& key, const std::string& listen)
{
	if (access(cert.c_str(), F_OK) != 0 && access(key.c_str(), F_OK) != 0)
		return "there was none";
	Own<X509> x(read_cert(cert));
	Own<EVP_PKEY> k(read_key(key));
	ERR_clear_error();
	if (!x || !k)
		return "the one kept could not be read";
	if (X509_check_private_key(x.get(), k.get()) != 1) {
		ERR_clear_error();
		return "the one kept did not match its key";
	}
	time_t soon = std::time(nullptr) + renew_days * day;
	if (X509_cmp_time(X509_get0_notAfter(x.get()), &soon) <= 0)
		return "the one kept ends within 30 days";
	for (const std::string& a : wanted(listen))
		if (X509_check_ip_asc(x.get(), a.c_str(), 0) != 1)
			return "the one kept does not name " + a;
	return "";
}

// subjectAltName: localhost, the host name, the loopback addresses, this
// machine's and the one listened on.
int add_names(X509* x, const std::string& listen)
{
	std::vector<std::pair<int, std::string>> all = {{GEN_DNS, "localhost"}};
	std::string host = host_name();
	if (!host.empty() && host != "localhost")
		all.push_back({GEN_DNS, host});
	std::vector<std::string> ips = {"127.0.0.1", "::1"};
	for (const std::string& a : machine_addresses())
		ips.push_back(a);
	if (!listen.empty() && std::find(ips.begin(), ips.end(), listen) == ips.end())
		ips.push_back(listen);
	for (const std::string& a : ips)
		all.push_back({GEN_IPADD, a});
	Own<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
	if (!names)
		return 0;
	for (const auto& [type, value] : all) {
		GENERAL_NAME* g = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0);
		if (g && !sk_GENERAL_NAME_push(names.get(), g))
			GENERAL_NAME_free(g);
	}
	return X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

int add_extensions(X509* x)
{
	X509V3_CTX ctx;
	X509V3_set_ctx_nodb(&ctx);
	X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
	for (const auto& e : extensions) {
		Own<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value));
		if (!ext || !X509_add_ext(x, ext.get(), -1))
			return 0;
	}
	return 1;
}

// A random serial of 127 bits: positive, and one of its own among the
// certificates a browser was told to trust.
int set_serial(X509* x)
{
	unsigned char raw[16];
	if (RAND_bytes(raw, sizeof raw) != 1)
		return 0;
	raw[0] &= 0x7f;
	Own<BIGNUM> serial(BN_bin2bn(raw, sizeof raw, nullptr));
	return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr;
}

std::string pem(int (*write)(BIO*, void*), void* what)
{
	Own<BIO> b(BIO_new(BIO_s_mem()));
	if (!b || !write(b.get(), what))
		return "";
	char* data;
	long n = BIO_get_mem_data(b.get(), &data);
	std::string out(data, (size_t)n);
	OPENSSL_cleanse(data, (size_t)n);
	return out;
}

int write_cert(BIO* b, void* x)
{
	return PEM_write_bio_X509(b, (X509*)x);
}

int write_key(BIO* b, void* k)
{
	return PEM_write_bio_PrivateKey(b, (EVP_PKEY*)k, nullptr, nullptr, 0, nullptr, nullptr);
}

// A self-signed certificate with a new EC P-256 key, valid from an hour
// ago (clocks differ) for valid_days, as PEM.
int make_pair(const std::string& listen, std::string* cert_pem, std::string* key_pem)
{
	Own<EVP_PKEY> key(EVP_EC_gen("P-256"));
	Own<X509> x(X509_new());
	if (!key || !x)
		return 0;
	std::string cn = ("rivo-host view on " + host_name()).substr(0, 64);
	X509_NAME* name = X509_get_subject_name(x.get());
	int ok = X509_set_version(x.get(), X509_VERSION_3) && set_serial(x.get()) &&
	         X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
	         X509_gmtime_adj(X509_getm_notAfter(x.get()), valid_days * day) &&
	         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)cn.c_str(), -1, -1, 0) &&
	         X509_set_issuer_name(x.get(), name) && X509_set_pubkey(x.get(), key.get()) &&
	         add_names(x.get(), listen) && add_extensions(x.get()) && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
	if (!ok)
		return 0;
	*cert_pem = pem(write_cert, x.get());
	*key_pem = pem(write_key, key.get());
	return !cert_pem->empty() && !key_pem->empty();
}

} // namespace

int keep_certificate(const std::string& listen, std::string* cert, std::string* key)
{
	std::string dir = config_dir();
	if (dir.empty())
		return fail("found no home folder to keep view's certificate in; set HOME or XDG_CONFIG_HOME, or give "
		            "--cert and --key.");
	*cert = dir + "/" + cert_name;
	*key = dir + "/" + key_name;
	std::string why = unfit(*cert, *key, listen);
	if (why.empty())
		return 0;
	if (!make_dirs(dir))
		return fail("cannot make the folder %s for view's certificate: %s.", dir.c_str(), std::strerror(errno));
	std::string cert_pem, key_pem;
	if (!make_pair(listen, &cert_pem, &key_pem)) {
		unsigned long e = ERR_get_error();
		ERR_clear_error();
		return fail("cannot make a certificate for view: %s.", e ? ERR_reason_error_string(e) : "no reason given");
	}
	// The key first: a start ended between the two finds them unmatched and
	// makes a pair anew.
	int ok = write_new(*key, key_pem, 0600) && write_new(*cert, cert_pem, 0644);
	int e = errno;
	OPENSSL_cleanse(key_pem.data(), key_pem.size());
	if (!ok)
		return fail("cannot write view's certificate in %s: %s.", dir.c_str(), std::strerror(e));
	std::fprintf(stderr, "host: made a new certificate for view in %s, as %s; a browser that accepted the one "
	                     "before asks again.\n",
	             cert->c_str(), why.c_str());
	return 0;
}

std::string fingerprint(X509* x)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	if (!x || X509_digest(x, EVP_sha256(), md, &n) != 1)
		return "";
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	for (unsigned int i = 0; i < n; i++) {
		if (i)
			out += ':';
		out += hex[md[i] >> 4];
		out += hex[md[i] & 15];
	}
	return out;
}

std::vector<std::string> machine_addresses()
{
	std::vector<std::string> v4, v6;
	struct ifaddrs* all;
	if (getifaddrs(&all) != 0)
		return {};
	for (struct ifaddrs* i = all; i; i = i->ifa_next) {
		if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
			continue;
		char text[INET6_ADDRSTRLEN];
		if (i->ifa_addr->sa_family == AF_INET) {
			const in_addr* a = &((const sockaddr_in*)(const void*)i->ifa_addr)->sin_addr;
			if (inet_ntop(AF_INET, a, text, sizeof text))
				v4.push_back(text);
		} else if (i->ifa_addr->sa_family == AF_INET6) {
			const in6_addr* a = &((const sockaddr_in6*)(const void*)i->ifa_addr)->sin6_addr;
			if (!IN6_IS_ADDR_LINKLOCAL(a) && !IN6_IS_ADDR_LOOPBACK(a) && inet_ntop(AF_INET6, a, text, sizeof text))
				v6.push_back(text);
		}
	}
	freeifaddrs(all);
	// An address on two interfaces is named once.
	std::vector<std::string> out;
	for (const std::vector<std::string>* family : {&v4, &v6})
		for (const std::string& a : *family)
			if (std::find(out.begin(), out.end(), a) == out.end())
				out.push_back(a);
	return out;
}
