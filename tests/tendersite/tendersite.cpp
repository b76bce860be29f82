/*
 * Issues a small set of test certificates with the openssl tool and runs a Python HTTPS server
 * that uses them. makePki comes first: it fills a directory from a cache shared by the build tree,
 * or issues the certificates and then fills that cache. A Site takes the resulting Pki, starts the
 * server and exchanges data with it only through files in its own directory: routes.json carries
 * the answers in, while requests and refused bring back what happened. Because received and
 * refused reread those directories on every call, a test sees the state at that moment.
 */
#include "tendersite.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <stdexcept>

#include "platform/certstore/certstore.h"
#include "test_support.h"

extern char** environ;

namespace tendersite {
namespace {

// The single quotes keep the shell from splitting or expanding the path, so the path itself must
// contain no apostrophe.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void openssl(const std::string& args) {
  auto r = testsupport::run("openssl " + args);
  if (r.status != 0) throw std::runtime_error("openssl " + args + " failed:\n" + r.output);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Issues a certificate for subject, signed by issuer (null: self-issued), with extensions.
Identity issue(const fs::path& dir, const std::string& name, const std::string& subject,
               const std::string& serialHex, const Identity* issuer, const std::string& extensions) {
  Identity id;
  id.cert = dir / (name + ".pem");
  id.key = dir / (name + ".key");
  fs::path ext = dir / (name + ".ext");
  // One file serves both branches: req reads it as its whole configuration and needs the [req]
  // section with a distinguished_name entry, while x509 takes only the v3 section from it. The
  // [dn] section can stay empty because the subject comes from -subj.
  testsupport::writeFile(ext, "[req]\ndistinguished_name = dn\n[dn]\n[v3]\n" + extensions + "\n");
  if (issuer == nullptr) {
    openssl("req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " + quoted(id.key) + " -out " +
            quoted(id.cert) + " -subj '" + subject + "' -set_serial 0x" + serialHex +
            " -config " + quoted(ext) + " -extensions v3");
  } else {
    // The request carries just the subject and the public key; the extensions are added at
    // signing, through -extfile.
    fs::path csr = dir / (name + ".csr");
    openssl("req -new -newkey rsa:2048 -nodes -keyout " + quoted(id.key) + " -out " + quoted(csr) + " -subj '" +
            subject + "'");
    openssl("x509 -req -sha256 -days 30 -in " + quoted(csr) + " -CA " + quoted(issuer->cert) + " -CAkey " +
            quoted(issuer->key) + " -set_serial 0x" + serialHex + " -extfile " + quoted(ext) +
            " -extensions v3 -out " + quoted(id.cert));
  }
  fs::path der = dir / (name + ".der");
  openssl("x509 -in " + quoted(id.cert) + " -outform DER -out " + quoted(der));
  id.der = testsupport::readFile(der);
  // The tool prints a line such as serial=1001, and the text after the first equals sign is kept.
  // Standard error is left out so that a warning cannot end up in the value.
  auto s = testsupport::run("openssl x509 -in " + quoted(id.cert) + " -noout -serial", false);
  id.serial = trimmed(s.output.substr(s.output.find('=') + 1));
  // The octets as encoded: whole octets, and a 00 first when the top bit is set (DER INTEGER).
  if (id.serial.size() % 2 == 1) id.serial = "0" + id.serial;
  // A first hex digit of 8 or above means the top bit is set. Serial 00C4A1 is printed as C4A1 and
  // becomes 00C4A1 again here, while 5EED01 stays as it is.
  if (std::string("89ABCDEF").find(id.serial[0]) != std::string::npos) id.serial = "00" + id.serial;
  auto subj = testsupport::run("openssl x509 -in " + quoted(id.cert) + " -noout -subject -nameopt RFC2253", false);
  // Cutting at the first equals sign removes only the label: subject=CN=localhost,O=Tender Test
  // gives CN=localhost,O=Tender Test.
  id.subject = trimmed(subj.output.substr(subj.output.find('=') + 1));
  return id;
}

constexpr const char* kCaExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign";
constexpr const char* kClientExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=clientAuth";

}  // namespace

namespace {

// These are the file stems passed to issue and the keys in pki.json. The order must match
// identities(), since both are walked with the same index.
const char* const kNames[] = {"root", "intermediate", "server", "vendor", "chained", "stranger"};

// The pointers lead into p, so fromCache can fill the members through them; they are valid only as
// long as p is.
std::vector<Identity*> identities(Pki& p) {
  return {&p.root, &p.intermediate, &p.server, &p.vendor, &p.chained, &p.stranger};
}

// Key generation and the openssl runs take seconds on a busy machine, and every test runs in
// a process of its own: the certificates are made once per build tree (and again after a
// day, well inside their 30 days) and copied from there.
fs::path cacheDir() { return fs::path(BIDHAVEN_BINARY_DIR) / "tendersite-pki"; }

// Returns false when the index is absent, is older than 24 hours or the copy fails, and makePki
// then issues everything anew. Serial and subject come from pki.json, which saves running openssl
// to read them again.
bool fromCache(const fs::path& dir, Pki& p) {
  std::error_code ec;
  const fs::path index = cacheDir() / "pki.json";
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(index, ec);
  if (ec || age > std::chrono::hours(24)) return false;
  auto j = nlohmann::json::parse(testsupport::readFile(index));
  fs::copy(cacheDir(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  p.dir = dir;
  auto ids = identities(p);
  for (size_t i = 0; i < ids.size(); ++i) {
    Identity& id = *ids[i];
    id.cert = dir / (std::string(kNames[i]) + ".pem");
    id.key = dir / (std::string(kNames[i]) + ".key");
    id.der = testsupport::readFile(dir / (std::string(kNames[i]) + ".der"));
    id.serial = j.at(kNames[i]).at("serial");
    id.subject = j.at(kNames[i]).at("subject");
  }
  return true;
}

void toCache(const fs::path& dir, Pki& p) {
  nlohmann::json j;
  auto ids = identities(p);
  for (size_t i = 0; i < ids.size(); ++i) j[kNames[i]] = {{"serial", ids[i]->serial}, {"subject", ids[i]->subject}};
  // The index must be in dir before the copy below, as fromCache looks for it in the cache.
  testsupport::writeFile(dir / "pki.json", j.dump());
  // Another test process may be filling the cache at the same time: the first rename wins.
  std::error_code ec;
  // The process id gives concurrent processes separate copies, and a sibling of the cache
  // directory can be renamed into place without copying again.
  const fs::path tmp = cacheDir().string() + ".tmp" + std::to_string(getpid());
  fs::copy(dir, tmp, fs::copy_options::recursive, ec);
  if (!ec) {
    // A directory cannot be renamed onto one that has content, so an expired cache has to go
    // first. Errors end up in ec: a cache that cannot be written costs time later but does not
    // fail the test.
    fs::remove_all(cacheDir(), ec);
    fs::rename(tmp, cacheDir(), ec);
  }
  fs::remove_all(tmp, ec);
}

}  // namespace

// Issuers come before what they sign, because issue reads the issuer's certificate and key files:
// root, then intermediate, then chained.
Pki makePki(const fs::path& dir) {
  fs::create_directories(dir);
  Pki p;
  if (fromCache(dir, p)) return p;
  p.dir = dir;
  p.root = issue(dir, "root", "/O=Tender Test/CN=Tender Test Root", "01", nullptr, kCaExt);
  // With pathlen:0 the intermediate may sign end certificates such as chained, but no further CA.
  p.intermediate = issue(dir, "intermediate", "/O=Tender Test/CN=Tender Test Vendor CA", "02", &p.root,
                         "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign");
  p.server = issue(dir, "server", "/O=Tender Test/CN=localhost", "1001", &p.root,
                   "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                   "extendedKeyUsage=serverAuth");
  p.vendor = issue(dir, "vendor", "/C=IL/O=Vendor Ltd/OU=Sales/CN=Dana Vendor", "5EED01", &p.root, kClientExt);
  p.chained = issue(dir, "chained", "/C=IL/O=Other Vendor/OU=Bids/CN=Chen Chained", "00C4A1", &p.intermediate,
                    kClientExt);
  p.stranger = issue(dir, "stranger", "/O=Nobody/CN=Stranger", "0BAD", nullptr, kClientExt);
  toCache(dir, p);
  return p;
}

// The final 1 replaces a value already present in the environment.
void trustRoot(const Pki& pki) { setenv("SSL_CERT_FILE", pki.root.cert.c_str(), 1); }

void addToMy(const Identity& id, const std::string& passphrase) {
  namespace cs = platform::certstore;
  FILE* f = fopen(id.key.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + id.key.string());
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  cs::NewKey key{cs::KeyKind::EncryptedFile, cs::encryptPrivateKey(k, passphrase), {}};
  EVP_PKEY_free(k);
  cs::addCertificate("My", cs::StoreLocation::CurrentUser, cs::Bytes(id.der.begin(), id.der.end()), key);
}

std::string Received::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // The four-iterator form of std::equal also compares lengths, so a mere prefix does not match.
    // The casts are needed because tolower is undefined for negative char values.
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); }))
      return v;
  }
  return {};
}

// Tells an absent header from one with an empty value, which header() returns alike.
bool Received::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // The size check must come first, as this form of std::equal reads as many characters from
    // name as h.first has.
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

Site::Site(const Pki& pki, SiteOptions options) : dir_(testsupport::freshDir("tender-site")) {
  // Written before the server starts, so the file already exists with an empty route table.
  testsupport::writeFile(dir_ / "routes.json", routes_);
  const fs::path script = fs::path(BIDHAVEN_SOURCE_DIR) / "tests" / "tendersite" / "tender_site.py";
  std::vector<std::string> args = {"python3",
                                   script.string(),
                                   "--dir",
                                   dir_.string(),
                                   "--cert",
                                   pki.server.cert.string(),
                                   "--key",
                                   pki.server.key.string(),
                                   "--client-ca",
                                   (options.clientCaIsIntermediate ? pki.intermediate.cert : pki.root.cert).string(),
                                   "--tls-max",
                                   options.tlsMax};
  // The first line is "PORT <n>" once it listens; anything else means it failed to start.
  const auto started = testsupport::startServer(std::move(args), "tender site");
  pid_ = started.pid;
  stdinFd_ = started.stdinFd;
  port_ = started.port;
}

Site::~Site() {
  // The guard matters: kill with -1 would signal every process the user may signal. Waiting
  // afterwards reaps the child and ensures it has ended before the destructor returns.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
}

std::string Site::url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

// Earlier routes are kept, and a second call for the same path replaces its answer. Invalid JSON
// throws before routes_ or the file changes.
void Site::route(const std::string& path, const std::string& answerJson) {
  nlohmann::json routes = nlohmann::json::parse(routes_);
  routes[path] = nlohmann::json::parse(answerJson);
  routes_ = routes.dump();
  fs::path tmp = dir_ / "routes.json.new";
  testsupport::writeFile(tmp, routes_);
  // Renaming within one directory swaps the file in a single step, so a reader finds either the
  // old table or the new one, never half of it.
  fs::rename(tmp, dir_ / "routes.json");
}

// Text ok with status 200 becomes {"status":200,"body":"ok"}; jsonString supplies the quotes
// around the body.
void Site::answer(const std::string& path, const std::string& text, int status) {
  route(path, R"({"status":)" + std::to_string(status) + R"(,"body":)" + jsonString(text) + "}");
}

std::vector<Received> Site::received() const {
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(dir_ / "requests"))
    if (e.path().extension() == ".json") records.push_back(e.path());
  // Directory iteration has no defined order, so the order of arrival rests on the record names
  // sorting that way.
  std::sort(records.begin(), records.end());
  std::vector<Received> out;
  for (const fs::path& p : records) {
    auto j = nlohmann::json::parse(testsupport::readFile(p));
    Received r;
    r.method = j.at("method");
    r.path = j.at("path");
    for (const auto& h : j.at("headers")) r.headers.emplace_back(h.at(0), h.at(1));
    // Converting a JSON null to a string would throw, so without a client certificate the field
    // stays empty.
    if (!j.at("clientSubject").is_null()) r.clientSubject = j.at("clientSubject");
    r.tlsVersion = j.at("tlsVersion");
    fs::path base = p;
    r.bodyFile = base.replace_extension(".body");
    r.body = testsupport::readFile(r.bodyFile);
    std::error_code ec;
    // replace_extension changes base itself, so the readFile that follows reads the .cer file.
    // bodyFile holds its own copy of the earlier path.
    if (fs::exists(base.replace_extension(".cer"), ec)) r.clientCertDer = testsupport::readFile(base);
    out.push_back(std::move(r));
  }
  return out;
}

// Gives the whole text of one .txt file per entry, sorted by file name.
std::vector<std::string> Site::refused() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "refused"))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& p : files) out.push_back(testsupport::readFile(p));
  return out;
}

// The result includes the surrounding quotes. The text must be valid UTF-8, otherwise dump throws.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace tendersite
