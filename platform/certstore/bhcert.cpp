// bhcert: manages the user's certificate stores from the command line.
//
// Passwords never come from the command line (other users can read it): they come from an
// environment variable or a file descriptor named by an option, or are asked on the terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore/certstore.h"

namespace cs = platform::certstore;

#if defined(__SANITIZE_ADDRESS__)
// libp11 0.4.12 loses its previous slot list each time the slots are listed again.
extern "C" const char* __lsan_default_suppressions() { return "leak:libp11.so\n"; }
#endif

namespace {

// Goes to standard output for --help and to standard error after a usage mistake.
const char kUsage[] =
    "Usage: bhcert [--store NAME] [--machine] COMMAND [ARGS] [SECRET OPTIONS]\n"
    "Commands:\n"
    "  list                        list the certificates of the store\n"
    "  import-pkcs12 FILE          import a PKCS#12 (.pfx/.p12) file with its key\n"
    "  import-cert FILE [--key KEYFILE]\n"
    "                              import a PEM or DER certificate, optionally with its key\n"
    "  import-token [LABEL]        import the certificates of the tokens present (or of one)\n"
    "  export ID OUTFILE           write a certificate as DER\n"
    "  delete ID                   remove a certificate and its key file\n"
    "ID is a thumbprint or a serial number (hex, case and hyphens ignored).\n"
    "The store is the current user's \"My\" unless --store or --machine says otherwise.\n"
    "Secret options (a secret is asked on the terminal when none is given):\n"
    "  --password-env VAR | --password-fd N\n"
    "        password of the PKCS#12 file or of an encrypted key file\n"
    "  --passphrase-env VAR | --passphrase-fd N\n"
    "        passphrase that will protect the stored key; it is asked on the\n"
    "        terminal (twice) when none is given, never taken from the file's password\n"
    "The issuer certificates of a PKCS#12 file go to the intermediate store \"CA\"\n"
    "(of the same location), from which they are sent along with the certificate.\n";

// What the commands throw for an expected failure. It does not derive from std::exception, so only
// a handler naming Failure, or catch (...), receives it. The message is printed after "bhcert: "
// and needs no prefix of its own.
struct Failure {
  std::string message;
};

// A secret that is wiped when it goes away, and with it every buffer it leaves: a moved-from
// string keeps short contents in its own inline buffer, so the whole capacity is wiped.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view s) : s_(s.data(), s.size()) {}
  // Declaring the move operations removes the implicit copies, so a secret has one owner at a time
  // and cannot be duplicated by accident.
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    // The old value must be wiped before the assignment, which may free its buffer or hand it to
    // the other string.
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
    return *this;
  }
  ~Secret() { wipe(); }
  const std::string& str() const { return s_; }

 private:
  void wipe() {
    // Cleansing size() bytes would do nothing for a moved-from string, whose size is typically 0
    // while its inline buffer still holds the characters. OPENSSL_cleanse is used because a plain
    // memset on a dying buffer may be optimised away.
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }
  std::string s_;
};

// Where a secret comes from when not typed. Descriptor 0 is a valid choice, so -1 marks "none"; if
// both sources are set, getSecret takes the environment variable.
struct SecretSource {
  std::string env;
  int fd = -1;
  bool given() const { return !env.empty() || fd >= 0; }
};

// The parsed command line. args holds the words after the command name, and each command checks
// their number itself. Only import-cert reads keyFile.
struct Options {
  std::string store = "My";
  cs::StoreLocation location = cs::StoreLocation::CurrentUser;
  SecretSource password, passphrase;
  std::string keyFile;
  std::vector<std::string> args;
};

// Reads one line as a secret, ending at a newline or at the end of input. The line end is not part
// of the result, and an empty line gives an empty secret.
Secret readFd(int fd) {
  // A fixed buffer: a growing string would leave copies of the secret behind in the memory
  // it gives back.
  char buf[1024];
  size_t used = 0;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the newline is consumed. Password and passphrase can
    // thus share a descriptor: the first call takes line one, the next call line two.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    // Tested before storing, so 1024 characters fit and the 1025th is refused rather than cut off,
    // since a shortened secret would fail later without a clear cause.
    if (used == sizeof buf) {
      OPENSSL_cleanse(buf, sizeof buf);
      throw Failure{"The secret is longer than " + std::to_string(sizeof buf) + " characters"};
    }
    buf[used++] = c;
  }
  // Drops the carriage return of a CRLF line, so "abc\r\n" gives "abc".
  if (used > 0 && buf[used - 1] == '\r') --used;
  Secret out(std::string_view(buf, used));
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

// Prompts on the controlling terminal rather than standard input and output, so it works while
// those are redirected and the prompt never mixes with the output of a command.
Secret askTerminal(const std::string& prompt) {
  int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0)
    throw Failure{"No terminal to ask for the " + prompt + "; use the -env or -fd option (see bhcert --help)"};
  termios old {};
  // The old settings are restored only if they could be read; otherwise old holds nothing but
  // zeros.
  bool restore = ::tcgetattr(tty, &old) == 0;
  if (restore) {
    termios quiet = old;
    // Only echo is switched off. Line editing stays on, so the user can correct typing before
    // pressing Enter. TCSAFLUSH also discards input typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  std::string text = "Enter the " + prompt + ": ";
  // A failed prompt is ignored and the read goes ahead; the same holds for the newline below,
  // which stands in for the unechoed Enter.
  if (::write(tty, text.data(), text.size()) < 0) {
  }
  Secret s = readFd(tty);
  if (restore) ::tcsetattr(tty, TCSAFLUSH, &old);
  if (::write(tty, "\n", 1) < 0) {
  }
  ::close(tty);
  return s;
}

// Declared ahead because newPassphrase uses it.
Secret getSecret(const SecretSource& src, const std::string& what);

// The passphrase that will protect a stored key: its own, given or typed twice. The file's
// password is never reused for it, so that whoever learns one does not learn the other.
Secret newPassphrase(const SecretSource& src) {
  const std::string what = "passphrase for the stored key";
  // A passphrase from a variable or descriptor is taken as it is; only typed input, where a slip
  // would go unseen, is asked for twice.
  if (src.given()) return getSecret(src, what);
  Secret first = askTerminal(what);
  Secret again = askTerminal("passphrase again");
  if (again.str() != first.str()) throw Failure{"The passphrases do not match"};
  return first;
}

// Tries the environment variable, then the descriptor, then the terminal. A named variable that is
// not set is an error and does not fall through to the next source, but one set to an empty value
// counts as an empty secret.
Secret getSecret(const SecretSource& src, const std::string& what) {
  if (!src.env.empty()) {
    const char* v = std::getenv(src.env.c_str());
    if (v == nullptr) throw Failure{"The environment variable " + src.env + " for the " + what + " is not set"};
    return Secret(v);
  }
  if (src.fd >= 0) return readFd(src.fd);
  return askTerminal(what);
}

// Reads in binary mode, since the input may be DER with any byte values. An empty file gives an
// empty string; rejecting it is left to the decoder.
std::string readWholeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw Failure{"Cannot read " + path + ": " + std::strerror(errno)};
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so only ferror tells a complete
  // file from a broken read. It must be asked before fclose.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) throw Failure{"Cannot read " + path};
  return data;
}

// Replaces the content of the file at path. A file it creates is readable and writable by its
// owner only.
void writePrivateFile(const std::string& path, const cs::Bytes& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure{"Cannot write " + path + ": " + std::strerror(errno)};
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the data, so the loop goes on from done until all bytes are
    // out.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message would then name the wrong
      // cause.
      int err = errno;
      ::close(fd);
      throw Failure{"Cannot write " + path + ": " + std::strerror(err)};
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only when
  // close succeeds.
  if (::close(fd) != 0) throw Failure{"Cannot write " + path + ": " + std::strerror(errno)};
}

// Formats seconds since 1970 in UTC, independent of the local time zone: 0 gives "1970-01-01
// 00:00:00 UTC".
std::string timeText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Brings an ID to the form it is compared in: "ab-cd:12" and "AB CD 12" both become "ABCD12".
// Characters that are not hex digits are kept, so a mistyped ID simply matches nothing.
std::string normalizedId(const std::string& id) {
  std::string out;
  for (char c : id)
    if (c != '-' && c != ':' && c != ' ') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// The store's certificates that an ID names (thumbprint first, then serial number).
std::vector<cs::Certificate> findById(const cs::Store& store, const std::string& id) {
  // The comparisons below are exact, so they count on the store giving thumbprints and serial
  // numbers in this same upper-case form without separators.
  std::string want = normalizedId(id);
  std::vector<cs::Certificate> byThumb, bySerial;
  for (const cs::Certificate& c : store.certificates()) {
    if (c.thumbprint() == want) byThumb.push_back(c);
    else if (c.serialNumber() == want) bySerial.push_back(c);
  }
  // One thumbprint match hides all serial matches, so a full thumbprint is not made ambiguous by
  // another certificate's serial number.
  return byThumb.empty() ? bySerial : byThumb;
}

// Turns an ID into exactly one certificate or throws. Serial numbers are unique only per issuer,
// so several matches are possible; the message then lists the thumbprints to choose from.
cs::Certificate findOne(const cs::Store& store, const std::string& id) {
  std::vector<cs::Certificate> found = findById(store, id);
  if (found.empty()) throw Failure{"No certificate " + id + " in the store"};
  if (found.size() > 1) {
    std::string msg = "Several certificates have the serial number " + id + "; give a thumbprint:";
    for (const cs::Certificate& c : found) msg += "\n  " + c.thumbprint();
    throw Failure{msg};
  }
  return found.front();
}

int cmdList(const Options& o) {
  cs::Store store = cs::Store::open(o.store, o.location);
  const auto& certs = store.certificates();
  if (certs.empty()) std::cout << "The store is empty.\n";
  std::time_t now = std::time(nullptr);
  int n = 0;
  for (const cs::Certificate& c : certs) {
    std::string key = "no";
    if (c.keyKind() == cs::KeyKind::EncryptedFile) key = "yes (encrypted key file)";
    if (c.keyKind() == cs::KeyKind::Token) key = "yes (token " + c.tokenKeyUri() + ")";
    std::string validity = timeText(c.notBefore()) + " to " + timeText(c.notAfter());
    // Both limits are inclusive: a certificate whose notAfter equals the current second is not yet
    // marked expired.
    if (c.notAfter() < now) validity += " (expired)";
    else if (c.notBefore() > now) validity += " (not yet valid)";
    std::cout << "[" << ++n << "] Serial: " << c.serialNumber() << "\n"
              << "    Subject: " << c.subject() << "\n"
              << "    Issuer: " << c.issuer() << "\n"
              << "    Valid: " << validity << "\n"
              << "    Private key: " << key << "\n"
              << "    Thumbprint: " << c.thumbprint() << "\n"
              << "    Source: " << (c.origin() == "file" ? "store file" : "token \"" + c.origin() + "\"") << "\n";
  }
  return 0;
}

void report(const std::string& what, const cs::Certificate& c) {
  std::cout << what << " " << c.subject() << " (serial " << c.serialNumber() << ", thumbprint " << c.thumbprint()
            << ")\n";
}

int cmdImportPkcs12(const Options& o) {
  if (o.args.size() != 1) throw Failure{"import-pkcs12 needs one file"};
  std::string data = readWholeFile(o.args[0]);
  const cs::Bytes file(data.begin(), data.end());
  cs::Pkcs12Contents contents;
  try {
    // A file that is not PKCS#12 is said before any password is asked.
    cs::readPkcs12(file, "");
  } catch (const cs::Error& e) {
    if (e.code() == CRYPT_E_ASN1_BADTAG) throw Failure{o.args[0] + " is not a PKCS#12 file"};
  }
  {
    Secret password = getSecret(o.password, "password of " + o.args[0]);
    try {
      contents = cs::readPkcs12(file, password.str());
    } catch (const cs::Error& e) {
      if (e.code() == HRESULT_FROM_WIN32(ERROR_INVALID_PASSWORD))
        throw Failure{"The password of " + o.args[0] + " is not correct"};
      throw Failure{o.args[0] + " holds no certificate that can be read"};
    }
  }
  Secret passphrase;
  if (contents.key) passphrase = newPassphrase(o.passphrase);
  cs::addPkcs12(o.store, o.location, contents, passphrase.str());
  cs::Certificate c = cs::Certificate::decode(contents.certificate);
  report(contents.key ? "Imported with its private key" : "Imported (no private key)", c);
  for (const cs::Bytes& issuer : contents.issuers)
    report(std::string("Added to the intermediate store \"") + cs::kIntermediateStore + "\":",
           cs::Certificate::decode(issuer));
  return 0;
}

// Called by OpenSSL when a key turns out to be encrypted. userdata is the pair built in
// cmdImportCert: the options and a slot for the password. OpenSSL takes the returned length, so no
// terminator is written.
int passwordCallback(char* buf, int size, int, void* userdata) {
  auto* ctx = static_cast<std::pair<const Options*, std::optional<Secret>*>*>(userdata);
  // The first call fills the slot and later ones reuse it. When a second format is tried, the user
  // is not asked again and a descriptor is not read past its line.
  if (!ctx->second->has_value()) ctx->second->emplace(getSecret(ctx->first->password, "password of the key file"));
  const std::string& s = (*ctx->second)->str();
  // A password that does not fit is refused with -1 instead of being truncated, which would only
  // look like a wrong password.
  if (static_cast<int>(s.size()) > size) return -1;
  std::memcpy(buf, s.data(), s.size());
  return static_cast<int>(s.size());
}

// Stores a certificate, optionally with a key from a separate file. The key is tried as PEM, then
// as encrypted PKCS#8 in DER, then as unencrypted DER, and is always stored encrypted under a new
// passphrase.
int cmdImportCert(const Options& o) {
  if (o.args.size() != 1) throw Failure{"import-cert needs one certificate file"};
  std::string data = readWholeFile(o.args[0]);
  cs::Certificate cert = cs::Certificate::decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  cs::NewKey newKey;
  if (!o.keyFile.empty()) {
    std::string keyData = readWholeFile(o.keyFile);
    std::optional<Secret> keyPassword;
    std::pair<const Options*, std::optional<Secret>*> cb{&o, &keyPassword};
    BIO* bio = BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, passwordCallback, &cb);
    if (key == nullptr) {
      BIO_free(bio);
      // The failed attempt has consumed the BIO, so each format starts on a fresh one over the
      // same bytes.
      bio = BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()));
      key = d2i_PKCS8PrivateKey_bio(bio, nullptr, passwordCallback, &cb);
    }
    if (key == nullptr) {
      BIO_free(bio);
      bio = BIO_new_mem_buf(keyData.data(), static_cast<int>(keyData.size()));
      key = d2i_PrivateKey_bio(bio, nullptr);
    }
    BIO_free(bio);
    // The file may hold the key unencrypted, so its bytes are wiped as soon as the last attempt is
    // over, before any error is thrown.
    OPENSSL_cleanse(keyData.data(), keyData.size());
    ERR_clear_error();
    if (key == nullptr)
      throw Failure{keyPassword ? "The key file " + o.keyFile + " cannot be read: wrong password or not a key"
                                : "The key file " + o.keyFile + " holds no private key that can be read"};
    try {
      // Done before the passphrase is asked for, so a key that does not match costs the user no
      // typing and never reaches the store.
      if (X509_check_private_key(cert.x509(), key) != 1) {
        ERR_clear_error();
        throw Failure{"The key in " + o.keyFile + " does not belong to the certificate"};
      }
      Secret passphrase = newPassphrase(o.passphrase);
      newKey.kind = cs::KeyKind::EncryptedFile;
      newKey.encryptedPkcs8Pem = cs::encryptPrivateKey(key, passphrase.str());
    } catch (...) {
      EVP_PKEY_free(key);
      throw;
    }
    EVP_PKEY_free(key);
  }
  cs::addCertificate(o.store, o.location, cert.der(), newKey);
  report(newKey.kind == cs::KeyKind::None ? "Imported (no private key)" : "Imported with its private key", cert);
  return 0;
}

// Records certificates found on tokens in the store. The private key stays on the token: only its
// URI is saved, so no passphrase is involved. Without a label, certificates from all tokens
// present are taken.
int cmdImportToken(const Options& o) {
  if (o.args.size() > 1) throw Failure{"import-token takes at most one token label"};
  std::vector<cs::TokenCertificate> found = cs::tokenCertificates(o.args.empty() ? "" : o.args[0]);
  if (found.empty())
    throw Failure{o.args.empty() ? std::string("No token with certificates is present")
                                 : "No certificates on a token labelled \"" + o.args[0] + "\""};
  for (const cs::TokenCertificate& t : found) {
    cs::NewKey key;
    key.kind = cs::KeyKind::Token;
    key.tokenUri = t.certificate.tokenKeyUri();
    cs::addCertificate(o.store, o.location, t.certificate.der(), key);
    report("Imported from token \"" + t.tokenLabel + "\":", t.certificate);
  }
  return 0;
}

// Writes the certificate only, never a key. findOne runs before the output file is opened, so an
// unknown or ambiguous ID does not truncate an existing file.
int cmdExport(const Options& o) {
  if (o.args.size() != 2) throw Failure{"export needs an ID and an output file"};
  cs::Store store = cs::Store::open(o.store, o.location);
  cs::Certificate c = findOne(store, o.args[0]);
  writePrivateFile(o.args[1], c.der());
  report("Exported", c);
  return 0;
}

// Deletes in two stages: first by thumbprint against the index alone, then by opening the store,
// which also finds serial numbers.
int cmdDelete(const Options& o) {
  if (o.args.size() != 1) throw Failure{"delete needs an ID"};
  std::string want = normalizedId(o.args[0]);
  // A thumbprint from the index works even when entries of the store are damaged.
  std::vector<std::string> index = cs::storeIndex(o.store, o.location);
  for (const std::string& t : index) {
    if (t == want) {
      cs::removeCertificate(o.store, o.location, t);
      std::cout << "Deleted " << t << "\n";
      return 0;
    }
  }
  cs::Store store = cs::Store::open(o.store, o.location);
  std::vector<cs::Certificate> fileEntries;
  for (const cs::Certificate& c : findById(store, o.args[0]))
    if (c.origin() == "file") fileEntries.push_back(c);
  if (fileEntries.empty()) {
    // Reached only if no store file entry matched, so a match here must come from a token. It is
    // looked up again just to pick the right message.
    if (!findById(store, o.args[0]).empty())
      throw Failure{"The certificate " + o.args[0] + " is on a token; remove it with the token's own tools"};
    throw Failure{"No certificate " + o.args[0] + " in the store"};
  }
  // Token entries are already filtered out, so a serial number shared by one file entry and one
  // token entry is not ambiguous here.
  if (fileEntries.size() > 1) {
    std::string msg = "Several certificates have the serial number " + o.args[0] + "; give a thumbprint:";
    for (const cs::Certificate& c : fileEntries) msg += "\n  " + c.thumbprint();
    throw Failure{msg};
  }
  cs::removeCertificate(o.store, o.location, fileEntries.front().thumbprint());
  report("Deleted", fileEntries.front());
  return 0;
}

int parseFd(const std::string& s) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // strtol reads "" as 0 and stops at the x in "3x", so the empty string and leftover characters
  // are tested separately. An overflowing number comes back as the largest long and fails the
  // upper limit.
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) throw Failure{"Not a file descriptor: " + s};
  return static_cast<int>(v);
}

}  // namespace

// Parses the whole command line before any command runs. Exit status is 0 for success, 1 when a
// command fails and 2 for a usage mistake, which also prints the usage text.
int main(int argc, char** argv) {
  Options o;
  std::string command;
  try {
    // Options may stand before or after the command, so "list --machine" equals "--machine list".
    // The first word that is not an option is the command, and a repeated option overrides the
    // earlier one.
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) throw Failure{std::string(name) + " needs a value"};
        // Advances the loop's own index, so the value is not parsed again as an option or
        // argument.
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (a == "--store") o.store = value("--store");
      else if (a == "--machine") o.location = cs::StoreLocation::LocalMachine;
      else if (a == "--key") o.keyFile = value("--key");
      else if (a == "--password-env") o.password.env = value("--password-env");
      else if (a == "--password-fd") o.password.fd = parseFd(value("--password-fd"));
      else if (a == "--passphrase-env") o.passphrase.env = value("--passphrase-env");
      else if (a == "--passphrase-fd") o.passphrase.fd = parseFd(value("--passphrase-fd"));
      else if (a == "--password" || a == "--passphrase" || a == "--pin")
        throw Failure{a + " is not accepted: secrets on the command line are visible to other users; use " + a +
                      "-env or " + a + "-fd"};
      else if (a.rfind("--", 0) == 0) throw Failure{"Unknown option " + a};
      else if (command.empty()) command = a;
      else o.args.push_back(a);
    }
  } catch (const Failure& f) {
    std::cerr << "bhcert: " << f.message << "\n" << kUsage;
    return 2;
  }
  try {
    if (command == "list") return cmdList(o);
    if (command == "import-pkcs12") return cmdImportPkcs12(o);
    if (command == "import-cert") return cmdImportCert(o);
    if (command == "import-token") return cmdImportToken(o);
    if (command == "export") return cmdExport(o);
    if (command == "delete") return cmdDelete(o);
    std::cerr << (command.empty() ? std::string("bhcert: no command given\n") : "bhcert: unknown command " + command + "\n")
              << kUsage;
    return 2;
  } catch (const Failure& f) {
    std::cerr << "bhcert: " << f.message << "\n";
  } catch (const cs::Error& e) {
    std::cerr << "bhcert: " << e.what() << "\n";
  }
  // Reached only from the two handlers above, since each path through the try block returns.
  return 1;
}
