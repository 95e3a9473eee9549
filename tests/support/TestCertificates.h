#pragma once

// Certificates for TLS tests, made with OpenSSL in a temporary folder that goes with the object:
// a certificate authority of its own (CaFile(), to trust through a CA-file setting), and server or
// client certificates it issues, each with the names, addresses and validity a test asks for.
// Keys are EC P-256, so making them takes milliseconds.

#include <string>
#include <vector>

namespace quill::test {

class TestCertificates {
 public:
  struct Request {
    std::string commonName = "localhost";
    // Subject alternative names: host names and IP addresses.
    std::vector<std::string> dnsNames = {"localhost"};
    std::vector<std::string> ipAddresses{};
    // Validity relative to now, in days (an expired certificate ends in the past).
    int notBeforeDays = -1;
    int notAfterDays = 30;
    // Signed by its own key instead of the authority's.
    bool selfSigned = false;
  };
  struct Issued {
    std::string certFile;  // PEM: the certificate
    std::string keyFile;   // PEM: its private key
  };

  // Makes the folder and the authority ("Quill Test CA <n>"); throws std::runtime_error on failure.
  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& Folder() const { return folder_; }
  // The authority's certificate (PEM).
  const std::string& CaFile() const { return caCert_; }
  // A folder holding the authority's certificate under its OpenSSL subject hash ("<hash>.0"), for
  // a CA-folder setting.
  std::string CaFolder() const;

  // Issues a certificate under `name` (files <name>.pem and <name>.key in Folder()).
  Issued Issue(const std::string& name, const Request& request) const;
  Issued Issue(const std::string& name) const { return Issue(name, Request{}); }

 private:
  std::string folder_;
  std::string caCert_;
  std::string caKey_;
};

}  // namespace quill::test
