/*
 * Provides a test CA and a loopback server certificate signed by it, all as PEM text.
 * LoadOrMakeCertificates reuses the set on disk when its three files can be read, and otherwise
 * has MakeCertificates build a new one, which calls NewCertificate first for the self-signed CA
 * and then for the server. OpenSSL objects stay inside this code, held by owning pointers. The
 * CA's private key is never stored, so once a set is made its CA can sign nothing more.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "files.h"

namespace standin {

namespace {

// The freeing function is a template argument, so the deleter holds no data. It must return void,
// which is why BioPtr uses BIO_free_all and not BIO_free.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

sc::Error OpenSSLError(std::string_view what) { return sc::Error::New(fmt::format("certificates: {} failed", what)); }

sc::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sc::Fail(OpenSSLError("key generation"));
  return key;
}

// The context lets "hash" read the key of `cert` and "keyid:always" the key identifier of
// `issuer`, so both must be in place before the call. X509_add_ext stores a copy, so `ext` is
// freed whether or not adding worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Whether the ECDSA signature of `cert` has an r and an s of 32 bytes each.
bool FullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, cert);
  if (!bits) return false;
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  if (!sig) return false;
  // BN_num_bytes ignores leading zero bytes, so an r whose top byte is zero counts as 31 or fewer.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (the
// certificate itself when `issuer` is null: self-signed).
sc::Result<CertPtr> NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                                   long days, bool ca) {
  CertPtr cert(X509_new());
  if (!cert) return sc::Fail(OpenSSLError("certificate allocation"));
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared (0x9C becomes 0x1C) the serial needs no extra zero byte in DER and
  // stays within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Site collector stand-in"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // The subject must be complete by now, because a self-signed certificate copies its own subject
  // as issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    // A path length of zero lets this CA sign end certificates but no further CA.
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         // The loopback address also as a DNS name: Wine's certificate
         // policy matches a host against the DNS entries only, where
         // Windows and OpenSSL match an address against the IP entries.
         AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:127.0.0.1");
  }
  if (!ok) return sc::Fail(OpenSSLError("certificate extensions"));
  // Signed again (with a fresh random nonce) until both halves of the ECDSA
  // signature take their full 32 bytes: Wine's certificate checks refuse a
  // signature whose r or s is shorter, which one in about a hundred is.
  for (int attempt = 0;; ++attempt) {
    // Signing comes last because the signature covers all fields and extensions set above; a later
    // change would invalidate it.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return sc::Fail(OpenSSLError("signing"));
    // Attempts run from 0 to 100, so after at most 101 signings the last signature is kept
    // whatever its length.
    if (FullLengthSignature(cert.get()) || attempt == 100) break;
  }
  return cert;
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before `bio` is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the private key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

sc::Result<Certificates> MakeCertificates() {
  SC_ASSIGN_OR_RETURN(KeyPtr caKey, NewKey());
  SC_ASSIGN_OR_RETURN(CertPtr ca, NewCertificate(caKey.get(), "Site collector stand-in test CA", nullptr,
                                                 caKey.get(), 3650, true));
  SC_ASSIGN_OR_RETURN(KeyPtr serverKey, NewKey());
  SC_ASSIGN_OR_RETURN(CertPtr server,
                      NewCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 1825, false));
  Certificates out;
  out.caPEM = CertPEM(ca.get());
  // The server's certificate must come before its issuer's, the order in which TLS presents a
  // chain.
  out.serverPEM = CertPEM(server.get()) + out.caPEM;
  out.serverKeyPEM = KeyPEM(serverKey.get());
  return out;
}

sc::Result<Certificates> LoadOrMakeCertificates(const std::string& dir) {
  const std::string caPath = dir + "/ca.pem", serverPath = dir + "/server.pem", keyPath = dir + "/server-key.pem";
  Certificates c;
  auto ca = ReadSmallFile(caPath), server = ReadSmallFile(serverPath), key = ReadSmallFile(keyPath);
  // All three or none: a certificate kept from one set would not match a key made for another.
  if (ca && server && key) {
    c.caPEM = *ca;
    c.serverPEM = *server;
    c.serverKeyPEM = *key;
    return c;
  }
  SC_ASSIGN_OR_RETURN(c, MakeCertificates());
  // ca.pem is written last, so in an empty directory an interrupted run leaves it missing and the
  // next call makes a complete new set.
  SC_TRY(WriteFileAtomic(keyPath, c.serverKeyPEM));
  SC_TRY(WriteFileAtomic(serverPath, c.serverPEM));
  SC_TRY(WriteFileAtomic(caPath, c.caPEM));
  return c;
}

}  // namespace standin
