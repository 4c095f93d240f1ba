/*
 * Makes a throwaway certificate authority plus a server and a client certificate signed by it,
 * each on a fresh P-256 key, and writes every certificate and key as a PEM file into one folder.
 * make_cert builds and signs one certificate, adding its extensions through add_extension.
 * make_test_certificates makes the CA first because the other two need its certificate and key as
 * issuer, then hands all six objects to write_pem. Any failure returns -1 with a message taken
 * from errno or, when errno is zero, from OpenSSL's error queue.
 */
#include "certificate_maker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dm/paths.h"

namespace kspd {

namespace {

// Lets unique_ptr release each OpenSSL object with its matching free function, so every early
// return frees the keys and certificates made so far.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

// Only the oldest error in OpenSSL's queue is reported; an empty queue gives "no detail".
std::string ssl_errors() {
  char buf[256];
  unsigned long e = ERR_get_error();
  if (!e) return "no detail";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is set as context so that "keyid" for the authority key identifier can be read from
  // the issuer's subject key identifier, while "hash" is computed from the certificate's own key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by issuer/issuer_key
// (itself when issuer is null).
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, int days,
               const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the 128-bit serial positive, since the encoded integer is signed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour back, so a clock slightly behind still accepts it; it expires `days` days
  // ahead, e.g. 30 days gives 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test plant"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // With no issuer the certificate signs itself: its issuer name is its own subject and it is
  // signed with its own key.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions)
    if (!add_extension(cert.get(), signer, nid, value)) return nullptr;
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

bool write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // Key files get mode 0600 and certificates 0644, applied only when the file is created; an
  // existing file is truncated, and a link at the name is refused.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, key ? 0600 : 0644);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    close(fd);
    return false;
  }
  // The private key is written unencrypted, with no cipher or passphrase.
  bool ok = key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                : PEM_write_X509(f, cert) == 1;
  // fclose flushes the buffered PEM text, so a failed close counts as a failed write.
  return fclose(f) == 0 && ok;
}

}  // namespace

int make_test_certificates(const std::string& folder, const std::vector<std::string>& hosts, int days,
                           std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = what + ": " + (errno ? strerror(errno) : ssl_errors());
    return -1;
  };
  // Cleared first so that fail reports OpenSSL's queue unless a system call has since set errno.
  errno = 0;
  if (dm_MakeFolders(folder.c_str()) != 0) return fail("cannot make " + folder);
  Key ca_key(EVP_EC_gen("P-256")), server_key(EVP_EC_gen("P-256")), client_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key || !client_key) return fail("cannot make keys");
  Cert ca = make_cert(ca_key.get(), "Test plant CA", nullptr, nullptr, days,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return fail("cannot make the CA certificate");
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  std::string self = dm_GetComputerName();
  if (!self.empty()) names += ",DNS:" + self;
  for (const auto& h : hosts) {
    in6_addr a6;
    in_addr a4;
    bool address = inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
    names += (address ? ",IP:" : ",DNS:") + h;
  }
  // The server's common name is the first host, or localhost when none is given.
  Cert server = make_cert(server_key.get(), hosts.empty() ? "localhost" : hosts[0], ca.get(), ca_key.get(), days,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, names},
                           {NID_authority_key_identifier, "keyid"}});
  Cert client = make_cert(client_key.get(), "Test plant client", ca.get(), ca_key.get(), days,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "clientAuth"},
                           {NID_authority_key_identifier, "keyid"}});
  if (!server || !client) return fail("cannot make the server and client certificates");
  const std::string f = folder + "/";
  // Writing stops at the first failure, and files already written stay in place.
  if (!write_pem(f + "ca.pem", ca.get(), nullptr) || !write_pem(f + "ca.key", nullptr, ca_key.get()) ||
      !write_pem(f + "server.pem", server.get(), nullptr) || !write_pem(f + "server.key", nullptr, server_key.get()) ||
      !write_pem(f + "client.pem", client.get(), nullptr) || !write_pem(f + "client.key", nullptr, client_key.get()))
    return fail("cannot write the files in " + folder);
  return 0;
}

}  // namespace kspd
