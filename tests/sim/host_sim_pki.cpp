// The simulated host's certificates: a CA and a server certificate for 127.0.0.1, made with
// OpenSSL when a host starts, so no key or certificate is kept in the source tree.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "sim/host_sim.hpp"

namespace sim {

namespace {

// One deleter with an overload per OpenSSL type, so that Own<T> calls the matching free function
// on every return path.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// Holds null when the generation fails; the caller has to test it.
Own<EVP_PKEY> NewKey() { return Own<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Adds one extension from its OpenSSL configuration text. False means the text was not accepted or
// the extension could not be added.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the text access to both certificates: "hash" is worked out from the
  // subject's key, "keyid:always" from the issuer's key identifier. For the CA both are the same
  // certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Own<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Fills in all but the issuer, the extensions and the signature, which the caller adds in that
// order.
Own<X509> NewCert(EVP_PKEY* key, const char* cn, long serial) {
  Own<X509> cert(X509_new());
  if (!cert) return cert;
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a small clock difference does not make the certificate "not yet
  // valid", until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This name belongs to the certificate: it is edited in place and must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("linvarro tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  return cert;
}

std::string CertPem(X509* cert) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own memory, so the text is copied out before bio is
  // freed. The length is passed because the buffer has no terminating zero.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY* key) {
  Own<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the PEM holds the key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

// `out` must not be null, while `error` may be. `out` is filled only after both certificates are
// signed, so a failure leaves it as it was.
bool MakeTestPki(TestPki* out, std::string* error, const std::string& ca_name) {
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = what;
    return false;
  };
  Own<EVP_PKEY> ca_key = NewKey();
  Own<EVP_PKEY> srv_key = NewKey();
  if (!ca_key || !srv_key) return fail("key generation failed");

  Own<X509> ca = NewCert(ca_key.get(), ca_name.c_str(), 1);
  if (!ca) return fail("CA certificate failed");
  // The issuer is its own subject, which makes this a self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash"))
    return fail("CA extensions failed");
  // Signing comes last because the signature covers the names and extensions; a later change would
  // invalidate it. X509_sign returns 0 on failure.
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return fail("CA signing failed");

  // Serial 2, since serials must differ among certificates of one issuer and the CA itself has 1.
  Own<X509> srv = NewCert(srv_key.get(), "127.0.0.1", 2);
  if (!srv) return fail("server certificate failed");
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  // The authority key identifier is read from the CA certificate, so the CA's subject key
  // identifier must already be in place.
  if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(srv.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always"))
    return fail("server extensions failed");
  if (X509_sign(srv.get(), ca_key.get(), EVP_sha256()) == 0) return fail("server signing failed");

  out->ca_cert = CertPem(ca.get());
  out->ca_key = KeyPem(ca_key.get());
  out->server_cert = CertPem(srv.get());
  out->server_key = KeyPem(srv_key.get());
  return true;
}

}  // namespace sim
