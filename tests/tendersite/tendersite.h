// The tender site's upload endpoint as tests meet it: a real HTTPS server (tender_site.py,
// Python's ssl module) on a free loopback port that requires a client certificate, keeps
// what it received and answers per path; and the certificates it needs, made with the
// openssl tool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tendersite {

namespace fs = std::filesystem;

// A certificate with its private key, as PEM files, and what tests compare against.
struct Identity {
  fs::path cert;  // PEM
  fs::path key;   // PEM, unencrypted (test files only)
  std::string der;
  std::string serial;   // serial number text (upper-case hex octets)
  std::string subject;  // as the openssl tool prints it (RFC 2253)
};

// Test certificates: a root CA and an intermediate below it; the server's certificate for
// localhost, 127.0.0.1 and ::1 from the root; vendors' client certificates. Every key is
// RSA 2048.
struct Pki {
  fs::path dir;
  Identity root;
  Identity intermediate;
  Identity server;
  Identity vendor;    // issued by the root
  Identity chained;   // issued by the intermediate: verifies only with the chain sent
  Identity stranger;  // self-issued: no server here accepts it
};

// Makes the certificates in dir (one run of the openssl tool per step).
Pki makePki(const fs::path& dir);

// Points SSL_CERT_FILE at the root, so OpenSSL's default verification trusts the test
// server. Call before any thread starts.
void trustRoot(const Pki& pki);

// Puts an identity's certificate into the current user's "My" store with its key in an
// encrypted key file under `passphrase`, as on a vendor's machine.
void addToMy(const Identity& id, const std::string& passphrase);

struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string clientSubject;  // RFC 4514 form, as Python's ssl module reads it; empty if none
  std::string clientCertDer;
  std::string tlsVersion;  // "TLSv1.3", ...
  std::string body;
  fs::path bodyFile;
  // The first header of that name (letter case ignored); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct SiteOptions {
  std::string tlsMax = "1.3";  // "1.2" caps the server at TLS 1.2
  bool clientCaIsIntermediate = false;  // trust client certificates below the intermediate only
};

class Site {
 public:
  explicit Site(const Pki& pki, SiteOptions options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  int port() const { return port_; }
  // https://127.0.0.1:<port><path> (host given: the same port under that name).
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

  // Sets the answer for a path: a JSON object as tender_site.py describes.
  void route(const std::string& path, const std::string& answerJson);
  // Shorthand: status 200 with this text.
  void answer(const std::string& path, const std::string& text, int status = 200);

  // Requests received so far, in order of arrival; connections refused in the handshake.
  std::vector<Received> received() const;
  std::vector<std::string> refused() const;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string routes_ = "{}";
};

// Escapes text as a JSON string literal.
std::string jsonString(const std::string& text);

}  // namespace tendersite
