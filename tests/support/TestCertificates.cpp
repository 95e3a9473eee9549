/*
 * Creates a throwaway certificate authority in a temporary folder and issues key and certificate
 * files from it. The constructor generates the authority and writes it as PEM; Issue reads those
 * files back to sign each new certificate, and CaFolder arranges the authority for lookup by
 * subject hash. The helpers build a certificate in a fixed order: basic fields and public key,
 * then issuer and extensions, and the signature last because it covers all the rest. Failures are
 * thrown as std::runtime_error, and the destructor removes the folder.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quill::test {

namespace fs = std::filesystem;

namespace {

// Deleters for the OpenSSL objects, so they are also released when Fail throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("TestCertificates: " + what); }

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Fail("cannot make a key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so an extension value has to be complete in itself and
  // cannot refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("bad extension " + value);
  // The certificate takes its own copy of the extension, at the end of its list, so ours is freed
  // afterwards.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result has no issuer, extensions or signature yet; the caller adds these.
Cert NewCert(const std::string& commonName, EVP_PKEY* key, int notBeforeDays, int notAfterDays) {
  // Shared by all authorities and certificates of the process, so no serial number is handed out
  // twice.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Both times are offsets from now in seconds, so -1 day is -86400 and a negative notAfterDays
  // gives an expired certificate. The cast comes before the multiplication because an int would
  // overflow beyond 24855 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfterDays) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr || PEM_write_X509(out, cert) != 1) Fail("cannot write " + path);
  std::fclose(out);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* out = std::fopen(path.c_str(), "w");
  // The null cipher writes the key unencrypted, so a server can load it without a passphrase.
  if (out == nullptr || PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("cannot write " + path);
  }
  std::fclose(out);
}

Key ReadKey(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) Fail("cannot read " + path);
  Key key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  if (!key) Fail("cannot read " + path);
  return key;
}

Cert ReadCert(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) Fail("cannot read " + path);
  Cert cert(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  if (!cert) Fail("cannot read " + path);
  return cert;
}

}  // namespace

TestCertificates::TestCertificates() {
  std::string pattern = (fs::temp_directory_path() / "quill-certs-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
  folder_ = pattern;
  // nginx workers may run as another user: let them read the files.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  static std::atomic<int> authorities{0};
  Key key = NewKey();
  // The counter gives every authority its own name, such as "Quill Test CA 2", so two in one
  // process have different subjects. Validity starts a day back and lasts 3650 days from now.
  Cert cert = NewCert("Quill Test CA " + std::to_string(++authorities), key.get(), -1, 3650);
  // Issuer and subject are the same name, which makes this a self-signed root.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" derives the identifier from the public key, which NewCert has already set.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("cannot sign the authority");
  caCert_ = folder_ + "/ca.pem";
  caKey_ = folder_ + "/ca.key";
  WriteCert(caCert_, cert.get());
  WriteKey(caKey_, key.get());
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string TestCertificates::CaFolder() const {
  const std::string folder = folder_ + "/ca.d";
  fs::create_directories(folder);
  Cert cert = ReadCert(caCert_);
  char name[32];
  // OpenSSL looks up authorities in a folder by file name: eight hex digits of the subject hash
  // and a running number. A hash of 0x1a2b3c gives "001a2b3c.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  const fs::path link = fs::path(folder) / name;
  std::error_code ignored;
  // copy_file fails if its target exists, so the file of an earlier call is removed to let
  // CaFolder be called again.
  fs::remove(link, ignored);
  fs::copy_file(caCert_, link);
  return folder;
}

TestCertificates::Issued TestCertificates::Issue(const std::string& name, const Request& request) const {
  Key key = NewKey();
  Cert cert = NewCert(request.commonName, key.get(), request.notBeforeDays, request.notAfterDays);
  Key caKey = request.selfSigned ? Key() : ReadKey(caKey_);
  Cert caCert = request.selfSigned ? Cert() : ReadCert(caCert_);
  // Borrowed from one of the two owners above, which live until the end of the function. A
  // self-signed certificate is its own issuer and is signed with its own key below.
  X509* issuer = request.selfSigned ? cert.get() : caCert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  std::string names;
  for (const std::string& dns : request.dnsNames) names += (names.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : request.ipAddresses) names += (names.empty() ? "" : ",") + ("IP:" + ip);
  if (!names.empty()) AddExtension(cert.get(), issuer, NID_subject_alt_name, names);
  AddExtension(cert.get(), issuer, NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (X509_sign(cert.get(), request.selfSigned ? key.get() : caKey.get(), EVP_sha256()) == 0) {
    Fail("cannot sign " + name);
  }
  // The name becomes the file name, so issuing again under the same name overwrites the earlier
  // pair.
  Issued issued{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
  WriteCert(issued.certFile, cert.get());
  WriteKey(issued.keyFile, key.get());
  return issued;
}

}  // namespace quill::test
