// The certificate view serves under TLS when the person brings none: made
// through OpenSSL's API on first use, kept under $XDG_CONFIG_HOME/rivo/
// (default ~/.config/rivo/; the folder 0700, the key 0600 from its
// creation) and used again on every later start, so that a person trusts it
// once.  Also the SHA-256 fingerprint of any certificate and this machine's
// addresses.
#pragma once
#include <openssl/x509.h>

#include <string>
#include <vector>

// The kept certificate's and key's files in *cert and *key.  They are made
// anew, and standard error says so and why, only when there are none, they
// cannot be read, the key does not match, the certificate does not name
// `listen` (an IP address as text, or empty for every IPv4 address of this
// machine, as a listener on all of them has) or it ends within 30 days.
// Status 0, or fail()'s.
int keep_certificate(const std::string& listen, std::string* cert, std::string* key);

// "AB:CD:...": the SHA-256 digest of the certificate's DER form.
std::string fingerprint(X509* x);

// The addresses of this machine's interfaces as text, IPv4 before IPv6,
// loopback and link-local ones left out.
std::vector<std::string> machine_addresses();
