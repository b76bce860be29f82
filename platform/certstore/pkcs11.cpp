// PKCS#11 tokens through libp11 and p11-kit's proxy module, which forwards to every module
// registered with p11-kit (SoftHSM2, OpenSC, ...).
//
// One module context lives for the whole process and is never finalised: keys handed out
// keep pointing into it, and the modules behind the proxy may already be unloaded at exit.
// The slot list is refreshed whenever tokens are listed or a key is looked up, so tokens
// inserted or removed while the process runs are noticed. A token's login state is kept by
// the module for the process: the PIN is asked once per token and process. The PIN prompt
// itself runs without the module's lock.
#include <libp11.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/certstore/internal.h"
#include "platform/ui/language.h"
#include "platform/ui/ui.h"

namespace platform::certstore {
namespace {

// PKCS#11 return values that tell us what a failed login or lookup meant.
constexpr unsigned long kCkrDeviceRemoved = 0x32;
constexpr unsigned long kCkrPinIncorrect = 0xA0;
constexpr unsigned long kCkrPinInvalid = 0xA1;
constexpr unsigned long kCkrPinLenRange = 0xA2;
constexpr unsigned long kCkrPinLocked = 0xA4;
constexpr unsigned long kCkrTokenNotPresent = 0xE0;

struct Module {
  std::mutex mutex;
  // Everything below is guarded by mutex.
  PKCS11_CTX* ctx = nullptr;
  PKCS11_SLOT* slots = nullptr;
  unsigned int nslots = 0;
  unsigned int visible = 0;     // slots usable after the last refresh (0 when listing failed)
  // Slots given a session pool once. Opening it again on a slot listed anew would close the
  // token's sessions, and with them its login.
  std::set<unsigned long> openedSlots;
  // Tokens this process logged in to. libp11 forgets its login flag when the slots are
  // listed again while the token keeps the login, so the process remembers it itself.
  std::set<std::string> loggedIn;
  // Tokens whose PIN prompt is open (the prompt runs with mutex released); promptDone is
  // signalled when one closes.
  std::set<std::string> prompting;
  std::condition_variable promptDone;
};

Module& module() {
  static Module* m = new Module;  // never destroyed, see above
  return *m;
}

std::string modulePath() {
  const char* env = std::getenv("BIDHAVEN_PKCS11_MODULE");
  if (env != nullptr && *env != '\0') return env;
  return BIDHAVEN_P11KIT_PROXY;
}

std::string tokenKey(const PKCS11_TOKEN* t) {
  return std::string(t->label ? t->label : "") + '\n' + (t->serialnr ? t->serialnr : "");
}

// Loads the module and refreshes the slot list; false when the module cannot be loaded.
bool refresh(Module& m) {
  if (m.ctx == nullptr) {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (ctx == nullptr) return false;
    if (PKCS11_CTX_load(ctx, modulePath().c_str()) != 0) {
      PKCS11_CTX_free(ctx);
      ERR_clear_error();
      return false;
    }
    m.ctx = ctx;
  }
  // libp11 cannot list zero slots (as when the last token went away): that, like any
  // failure to list, means no token is present now. The old list stays allocated unused.
  m.visible = 0;
  if (PKCS11_enumerate_slots(m.ctx, &m.slots, &m.nslots) != 0) {
    ERR_clear_error();
    return true;
  }
  m.visible = m.nslots;
  std::set<std::string> present;
  for (unsigned int i = 0; i < m.nslots; ++i) {
    PKCS11_SLOT* slot = &m.slots[i];
    if (slot->token == nullptr) continue;
    if (m.openedSlots.insert(PKCS11_get_slotid_from_slot(slot)).second) PKCS11_open_session(slot, 0);
    present.insert(tokenKey(slot->token));
  }
  // A token taken out has lost its login.
  std::erase_if(m.loggedIn, [&](const std::string& t) { return present.count(t) == 0; });
  return true;
}

std::string percentEncode(const uint8_t* p, size_t n, bool all) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain && !all) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

std::string percentEncode(const std::string& s) {
  return percentEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size(), false);
}

struct Uri {
  std::string token, serial, object;
  std::string id;  // raw bytes
  bool hasId = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) throw Error(E_INVALIDARG, "Malformed pkcs11: URI");
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) throw Error(E_INVALIDARG, "Malformed pkcs11: URI");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// RFC 7512 path attributes we need. The query part (which could carry a PIN in the clear)
// is ignored: the PIN always comes from the prompt.
Uri parseUri(const std::string& text) {
  if (text.rfind("pkcs11:", 0) != 0) throw Error(E_INVALIDARG, "Not a pkcs11: URI");
  std::string path = text.substr(7);
  path = path.substr(0, path.find('?'));
  Uri uri;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(';', pos);
    if (end == std::string::npos) end = path.size();
    std::string attr = path.substr(pos, end - pos);
    size_t eq = attr.find('=');
    if (eq != std::string::npos) {
      std::string name = attr.substr(0, eq);
      std::string value = percentDecode(attr.substr(eq + 1));
      if (name == "token") uri.token = value;
      else if (name == "serial") uri.serial = value;
      else if (name == "object") uri.object = value;
      else if (name == "id") {
        uri.id = value;
        uri.hasId = true;
      }
    }
    pos = end + 1;
  }
  return uri;
}

std::string keyUri(const PKCS11_TOKEN* token, const unsigned char* id, size_t idLen, const char* label) {
  std::string uri = "pkcs11:token=" + percentEncode(token->label ? token->label : "");
  if (token->serialnr != nullptr && *token->serialnr != '\0') uri += ";serial=" + percentEncode(token->serialnr);
  if (idLen > 0) uri += ";id=" + percentEncode(id, idLen, true);
  else if (label != nullptr) uri += ";object=" + percentEncode(label);
  return uri + ";type=private";
}

bool tokenMatches(const PKCS11_TOKEN* token, const Uri& uri) {
  if (!uri.token.empty() && uri.token != (token->label ? token->label : "")) return false;
  if (!uri.serial.empty() && uri.serial != (token->serialnr ? token->serialnr : "")) return false;
  return true;
}

unsigned long lastCkr() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  return ERR_GET_REASON(e);
}

}  // namespace

std::string Certificate::tokenLabel() const {
  const Context& c = ctx();
  if (c.origin != "file") return c.origin;
  if (c.keyKind != KeyKind::Token) return {};
  try {
    return parseUri(c.keyData).token;
  } catch (const Error&) {
    return {};  // a damaged binding names no token
  }
}

std::vector<TokenCertificate> tokenCertificates(std::string_view tokenLabel) {
  std::vector<TokenCertificate> out;
  Module& m = module();
  std::lock_guard lock(m.mutex);
  if (!refresh(m)) return out;
  for (unsigned int i = 0; i < m.visible; ++i) {
    PKCS11_TOKEN* token = m.slots[i].token;
    if (token == nullptr || !token->initialized) continue;
    std::string label = token->label ? token->label : "";
    if (!tokenLabel.empty() && label != tokenLabel) continue;
    PKCS11_CERT* certs = nullptr;
    unsigned int ncerts = 0;
    if (PKCS11_enumerate_certs(token, &certs, &ncerts) != 0) {
      ERR_clear_error();
      continue;
    }
    bool keysHidden = token->loginRequired && m.loggedIn.count(tokenKey(token)) == 0;
    for (unsigned int c = 0; c < ncerts; ++c) {
      PKCS11_CERT* cert = &certs[c];
      if (cert->x509 == nullptr) continue;
      // Only certificates with a key on the token are personal certificates. Before login a
      // token may hide its keys; an end-entity certificate with an id is then taken to have one
      // (authority certificates kept on cards have no key there).
      bool hasKey = PKCS11_find_key(cert) != nullptr ||
                    (keysHidden && cert->id_len > 0 && X509_check_ca(cert->x509) == 0);
      ERR_clear_error();
      if (!hasKey) continue;
      unsigned char* der = nullptr;
      int len = i2d_X509(cert->x509, &der);
      if (len <= 0) {
        ERR_clear_error();
        continue;
      }
      std::shared_ptr<Certificate::Context> ctx;
      try {
        ctx = newContext(der, static_cast<size_t>(len));
      } catch (const Error&) {
        OPENSSL_free(der);
        continue;
      }
      OPENSSL_free(der);
      ctx->keyKind = KeyKind::Token;
      ctx->keyData = keyUri(token, cert->id, cert->id_len, cert->label);
      ctx->origin = label;
      out.push_back({label, Access::make(std::move(ctx))});
    }
  }
  return out;
}

EVP_PKEY* unlockTokenKey(const Certificate::Context& cert) {
  Uri uri = parseUri(cert.keyData);
  Module& m = module();
  std::unique_lock lock(m.mutex);
  std::string what = "token \"" + uri.token + "\"";

  // Slot pointers last only until the next refresh, which another thread may make whenever
  // the lock is released: the slot is looked up again after every wait.
  auto findSlot = [&]() -> PKCS11_SLOT* {
    if (!refresh(m)) throw Error(SCARD_E_NO_SMARTCARD, "No PKCS#11 module is available for the " + what);
    for (unsigned int i = 0; i < m.visible; ++i)
      if (m.slots[i].token != nullptr && m.slots[i].token->initialized && tokenMatches(m.slots[i].token, uri))
        return &m.slots[i];
    throw Error(SCARD_E_NO_SMARTCARD, "The " + what + " that holds the private key is not present");
  };
  PKCS11_SLOT* slot = findSlot();

  // The PIN prompt waits for the user with the lock released, so that other threads can open
  // stores and use other keys meanwhile. A thread that needs the same token waits for the
  // prompt already open instead of asking a second time.
  auto login = [&] {
    const std::string token = tokenKey(slot->token);
    m.promptDone.wait(lock, [&] { return m.prompting.count(token) == 0; });
    slot = findSlot();
    if (m.loggedIn.count(token) != 0) return;
    m.prompting.insert(token);
    struct PromptOver {
      Module& m;
      std::unique_lock<std::mutex>& lock;
      const std::string& token;
      ~PromptOver() {
        if (!lock.owns_lock()) lock.lock();
        m.prompting.erase(token);
        m.promptDone.notify_all();
      }
    } over{m, lock, token};

    ui::SecretPromptOptions prompt;
    prompt.title = ui::tr(kUnlockTitle);
    prompt.kind = ui::SecretKind::Pin;
    prompt.text = ui::trf("Enter the PIN of the token \"{1}\" that holds the signing key of {2}, to sign and send "
                          "your proposal.",
                          {uri.token, holderText(cert.x509)});
    // A mistyped PIN is asked again a few times, with what the token says of the tries left;
    // cancelling, a locked PIN or any other refusal ends at once.
    for (int attempt = 1;; ++attempt) {
      lock.unlock();
      ui::SecretPromptResult answer = ui::PromptForSecret(prompt);
      lock.lock();
      if (answer.status == ui::Status::Cancelled)
        throw Error(SCARD_W_CANCELLED_BY_USER, "The PIN prompt for the " + what + " was cancelled");
      if (answer.status != ui::Status::Chosen)
        throw Error(SCARD_W_CANCELLED_BY_USER, "The PIN for the " + what + " cannot be asked: " + answer.error);
      // libp11 wants a C string: one copy, sized once so that no reallocation leaves a piece of
      // the PIN behind, wiped right after the login.
      std::vector<char> pin(answer.secret.size() + 1, '\0');
      std::memcpy(pin.data(), answer.secret.data(), answer.secret.size());
      answer.secret.clear();
      int rc = 0;
      try {
        slot = findSlot();
        rc = PKCS11_login(slot, 0, pin.data());
      } catch (...) {
        OPENSSL_cleanse(pin.data(), pin.size());
        throw;
      }
      OPENSSL_cleanse(pin.data(), pin.size());
      if (rc == 0) break;
      unsigned long ckr = lastCkr();
      if (ckr == kCkrPinIncorrect || ckr == kCkrPinInvalid || ckr == kCkrPinLenRange) {
        if (attempt == kUnlockAttempts) throw Error(SCARD_W_WRONG_CHV, "The PIN for the " + what + " is not correct");
        slot = findSlot();  // fresh token flags: the tries left
        if (slot->token->userPinLocked) throw Error(SCARD_W_CHV_BLOCKED, "The PIN of the " + what + " is locked");
        prompt.notice = ui::tr("The PIN is not correct");
        if (slot->token->userPinFinalTry)
          prompt.notice += "\n" + ui::tr("One try is left before the token locks its PIN.");
        else if (slot->token->userPinCountLow)
          prompt.notice += "\n" + ui::tr("Few tries are left before the token locks its PIN.");
        continue;
      }
      if (ckr == kCkrPinLocked) throw Error(SCARD_W_CHV_BLOCKED, "The PIN of the " + what + " is locked");
      if (ckr == kCkrTokenNotPresent || ckr == kCkrDeviceRemoved)
        throw Error(SCARD_E_NO_SMARTCARD, "The " + what + " was removed");
      throw Error(NTE_FAIL, "The " + what + " refused the login");
    }
    m.loggedIn.insert(token);
  };

  auto findKey = [&]() -> EVP_PKEY* {
    PKCS11_KEY* keys = nullptr;
    unsigned int nkeys = 0;
    if (PKCS11_enumerate_keys(slot->token, &keys, &nkeys) != 0) {
      unsigned long ckr = lastCkr();
      if (ckr == kCkrTokenNotPresent || ckr == kCkrDeviceRemoved)
        throw Error(SCARD_E_NO_SMARTCARD, "The " + what + " was removed");
      throw Error(NTE_BAD_KEYSET, "The keys of the " + what + " cannot be read");
    }
    for (unsigned int i = 0; i < nkeys; ++i) {
      PKCS11_KEY* key = &keys[i];
      bool match = uri.hasId ? std::string(reinterpret_cast<const char*>(key->id), key->id_len) == uri.id
                             : (key->label != nullptr && uri.object == key->label);
      if (match && key->isPrivate) return PKCS11_get_private_key(key);
    }
    return nullptr;
  };

  const bool needsLogin = slot->token->loginRequired != 0;
  const bool wasLoggedIn = m.loggedIn.count(tokenKey(slot->token)) != 0;
  if (needsLogin && !wasLoggedIn) login();
  EVP_PKEY* pkey = findKey();
  if (pkey == nullptr && needsLogin && wasLoggedIn) {
    // The token lost its login behind our back (taken out and put back): ask again.
    m.loggedIn.erase(tokenKey(slot->token));
    login();
    pkey = findKey();
  }
  lock.unlock();
  if (pkey == nullptr) {
    ERR_clear_error();
    throw Error(NTE_BAD_KEYSET, "The private key is not on the " + what);
  }
  // A token, or a key object on it, can be named like the real one: only the key that
  // belongs to the certificate's public key is used.
  if (X509_check_private_key(cert.x509, pkey) != 1) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    throw Error(NTE_BAD_KEYSET, "The private key on the " + what + " does not belong to the certificate");
  }
  return pkey;
}

}  // namespace platform::certstore
