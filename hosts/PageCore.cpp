// The page thread: loading, HTML walk, script globals, timers and the apartment's pump.
#include "hosts/PageCore.h"

#include <curl/curl.h>
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/com/apartment.h"
#include "platform/win/text.h"

namespace hosts {

const char* outcomeName(PageOutcome outcome) {
  switch (outcome) {
    case PageOutcome::Closed: return "closed";
    case PageOutcome::Failed: return "failed";
    case PageOutcome::TimedOut: return "timed out";
  }
  // Reached only by a value outside the listed cases, so the result is printable and not null for
  // such a value too.
  return "?";
}

namespace {

using Clock = std::chrono::steady_clock;

// ---- loading ----------------------------------------------------------------------------

struct Fetched {
  bool ok = false;
  // Where the content really came from: for HTTP the address after redirects. It becomes the
  // page's location, or the name under which a script's errors are reported.
  std::string url;
  std::string body;
  std::string error;
};

bool startsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The write callback for libcurl, which may call it many times per transfer with successive
// pieces. Returning a number other than the byte count it was given would make libcurl abort the
// transfer.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

Fetched fetchHttp(const std::string& url, const std::string& caFile) {
  static std::once_flag once;
  // Global initialisation must happen once per process, and each page runs on a thread of its own,
  // so two pages could arrive here together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Fetched f;
  CURL* curl = curl_easy_init();
  if (!curl) {
    f.error = "cannot start an HTTP client";
    return f;
  }
  // Zeroed so that errbuf[0] later tells whether libcurl wrote a detailed message. The handle
  // keeps a pointer to this buffer, which therefore has to live until the cleanup below.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot redirect the page to a file:
  // address.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Transfers run on the page thread; without this option libcurl may use signals for its
  // timeouts, which does not suit a multi-threaded process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective address belongs to the handle, so it is copied before curl_easy_cleanup.
  f.url = effective ? effective : url;
  // A transport error is looked at first because the status means little then. libcurl counts a
  // 404 as a completed transfer, so statuses from 400 up are turned into failures here; the body
  // may then hold the server's error page while ok stays false.
  if (rc != CURLE_OK) {
    f.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  } else if (status >= 400) {
    f.error = "HTTP status " + std::to_string(status);
  } else {
    f.ok = true;
  }
  curl_easy_cleanup(curl);
  return f;
}

// The path and the address are passed apart because the path is already decoded, while the address
// stays as written and becomes the location.
Fetched fetchFile(const std::string& path, const std::string& url) {
  Fetched f;
  f.url = url;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    f.error = "cannot open " + path;
    return f;
  }
  std::ostringstream s;
  // Inserting an empty file sets the stream's fail bit, but str() still gives an empty string, so
  // an empty file counts as loaded.
  s << in.rdbuf();
  f.body = s.str();
  f.ok = true;
  return f;
}

// Chooses the loader by the form of the address: HTTP, file: address, or plain path. Both the page
// itself and its external scripts come through here.
Fetched fetch(const std::string& address, const std::string& caFile) {
  if (startsWithNoCase(address, "http://") || startsWithNoCase(address, "https://"))
    return fetchHttp(platform::percentEncodeUnsafe(address), caFile);
  if (startsWithNoCase(address, "file://")) {
    // A host in a file: address (a file server's name) is kept in the location; the file
    // itself is read from the local path, decoded as a browser decodes it.
    std::string path = address.substr(7);
    path = path.substr(0, path.find_first_of("?#"));
    if (!path.empty() && path[0] != '/') {
      size_t slash = path.find('/');
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return fetchFile(platform::percentDecode(path), address);
  }
  Url other;
  // A protocol of one or two characters falls through to the plain path below, so a Windows path
  // such as "C:\page.html" is not refused as an unknown scheme.
  if (parseUrl(address, other) && other.protocol.size() > 2) {
    Fetched f;
    f.error = "unsupported address " + address;
    return f;
  }
  // A plain path is opened exactly as given, without percent-decoding; only the location gets the
  // file: form.
  return fetchFile(address, fileUrl(address));
}

// ---- HTML -------------------------------------------------------------------------------

std::string lowerAscii(std::string s) {
  // The cast matters: passing a negative char to tolower is undefined, and bytes above 127 are
  // negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing attribute and an empty one both give "", so callers cannot tell them apart.
std::string attributeOf(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : "";
}

// Joins the text of all descendants in document order: "<b>a<i>b</i>c</b>" gives "abc". Comments
// and other node kinds add nothing.
std::string textOf(const GumboNode* node) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE)
    return node->v.text.text;
  if (node->type != GUMBO_NODE_ELEMENT) return {};
  std::string out;
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) out += textOf(static_cast<const GumboNode*>(kids.data[i]));
  return out;
}

// A script without a type runs. The match is exact after lowering, so "module" or a type with
// parameters, such as "text/javascript; charset=utf-8", is skipped.
bool isScriptType(const std::string& type) {
  std::string t = lowerAscii(type);
  return t.empty() || t == "text/javascript" || t == "application/javascript" || t == "application/ecmascript" ||
         t == "text/ecmascript";
}

// Hidden symbols are keys that only native code can form. Native pointers and internal tables are
// kept under them, so page script can neither read nor overwrite them by name.
constexpr const char* kRunnerKey = DUK_HIDDEN_SYMBOL("runner");
constexpr const char* kRefsKey = DUK_HIDDEN_SYMBOL("refs");
constexpr const char* kHolderKey = DUK_HIDDEN_SYMBOL("host");
constexpr const char* kTargetKey = DUK_HIDDEN_SYMBOL("target");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("hostHandler");
constexpr const char* kDescribeKey = DUK_HIDDEN_SYMBOL("describeError");
constexpr const char* kLocationKey = DUK_HIDDEN_SYMBOL("location");

using HostHolder = std::shared_ptr<HostObject>;

}  // namespace

// ---- the runner -------------------------------------------------------------------------

class PageRunner {
 public:
  // The page can print as soon as it is constructed, which run() needs to report a failed load;
  // its script context exists only later, once the document has been fetched.
  PageRunner(const PageOptions& options, ElementHost* host, PageResult& result)
      : options_(options), host_(host), result_(result) {
    page_.result_ = &result;
    page_.echo_ = options.echo;
  }

  void run();

  // Native functions get only the context, so they find their runner through the pointer that
  // setUpGlobals put in the stash. It stays valid because run() destroys the heap before the
  // runner goes.
  static PageRunner* of(duk_context* ctx) {
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kRunnerKey);
    auto* r = static_cast<PageRunner*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return r;
  }
  Page& page() { return page_; }

  // Native functions of the globals.
  static duk_ret_t consoleLog(duk_context* ctx);
  static duk_ret_t alert(duk_context* ctx);
  static duk_ret_t setTimeout(duk_context* ctx);
  static duk_ret_t clearTimeout(duk_context* ctx);
  static duk_ret_t windowClose(duk_context* ctx);
  static duk_ret_t getElementById(duk_context* ctx);
  static duk_ret_t locationGet(duk_context* ctx);
  static duk_ret_t locationSet(duk_context* ctx);

 private:
  struct Timer {
    // Also the tie-breaker between timers due at the same moment: the lower id runs first.
    std::uint32_t id;
    Clock::time_point due;
    Page::ValueRef what;  // a function, or script text
  };
  struct Element {
    // Null for a plain element, which gets an entry only when script asks for it.
    std::unique_ptr<EmbeddedElement> embedded;
    Page::ValueRef scriptValue = 0;  // 0 until script first reached it
  };

  void setUpGlobals();
  void walk(GumboNode* node);
  void runScript(GumboNode* node);
  void offerElement(GumboNode* node, bool& handled);
  void runTimers();
  void pushElement(GumboNode* node);

  const PageOptions& options_;
  ElementHost* host_;
  PageResult& result_;
  Page page_;
  // Set before the document is fetched, so loading time counts against the page's timeout.
  Clock::time_point deadline_;
  std::vector<Timer> timers_;
  // Starts at 1 because clearTimeout falls back to 0 when its argument is no number.
  std::uint32_t nextTimer_ = 1;
  std::unordered_map<std::string, GumboNode*> ids_;  // ids of elements reached so far, first wins
  // A std::map keeps references to its entries valid across insertions; pushElement relies on this
  // while an embedded element produces its script value.
  std::map<GumboNode*, Element> elements_;
  // Embedded elements only, in creation order, so that unloading can go through them backwards.
  std::vector<GumboNode*> elementOrder_;
};

// ---- Page ---------------------------------------------------------------------------------

void Page::print(const std::string& line) {
  result_->console.push_back(line);
  if (echo_) {
    *echo_ << line << '\n';
    // Flushed line by line, so the output so far is not lost if the script engine fails and the
    // process aborts.
    echo_->flush();
  }
}

// Replaces the value in its stack slot with its string form. If the conversion throws, the error
// is caught and its own text used, so this can be called outside a protected call.
std::string Page::describe(duk_idx_t index) {
  const char* s = duk_safe_to_string(ctx_, index);
  return s ? s : "";
}

// Expects the thrown value on top of the stack and pops it. Every failure is printed, but only the
// first is kept as the page's failure, since later ones are often its consequences.
void Page::reportUncaught(const std::string& where) {
  // The description runs as script (it may meet getters) under its own protection.
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kDescribeKey);
  duk_remove(ctx_, -2);
  // The stack is now [error, function]; the copied error becomes the argument. The call leaves
  // [error, text or new error], and the pop below clears both.
  duk_dup(ctx_, -2);
  std::string text;
  if (duk_pcall(ctx_, 1) == 0) text = describe(-1);
  duk_pop_2(ctx_);
  if (text.empty()) text = "uncaught exception";
  std::string line = "Uncaught " + text;
  // A " (" in the text is taken as a position already being there. An Error ending in
  // "(page.html:3)" is left alone, while a thrown 5, described as "uncaught exception: 5", gains "
  // (timer)".
  if (text.find(" (") == std::string::npos && !where.empty()) line += " (" + where + ")";
  print(line);
  if (!failed_) result_->failure = line;
  failed_ = true;
}

// Runs source as a program in the global scope, with name as its file name in errors. On failure
// nothing is left on the stack; on success the completion value stays there only if pushResult is
// set.
bool Page::evaluate(const std::string& source, const std::string& name, bool pushResult) {
  duk_push_lstring(ctx_, source.data(), source.size());
  duk_push_string(ctx_, name.c_str());
  // A failed compile skips the call. Either failure leaves exactly one error value, which is what
  // reportUncaught takes.
  if (duk_pcompile(ctx_, 0) != 0 || duk_pcall(ctx_, 0) != 0) {
    reportUncaught(name);
    return false;
  }
  if (!pushResult) duk_pop(ctx_);
  return true;
}

// Storing the value in a stash table keeps it reachable for the garbage collector until
// releaseValue. The value itself stays on the stack.
Page::ValueRef Page::retainValue(duk_idx_t index) {
  // A negative index counts from the top and would shift with the pushes below: with three values,
  // -1 becomes 2 and goes on naming the same value.
  index = duk_normalize_index(ctx_, index);
  ValueRef ref = nextRef_++;
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kRefsKey);
  duk_dup(ctx_, index);
  duk_put_prop_index(ctx_, -2, ref);
  duk_pop_2(ctx_);
  return ref;
}

void Page::pushValue(ValueRef ref) {
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kRefsKey);
  duk_get_prop_index(ctx_, -1, ref);
  // Removes the table and then the stash from beneath the value, so the net effect is one pushed
  // value; a released reference gives undefined.
  duk_remove(ctx_, -2);
  duk_remove(ctx_, -2);
}

void Page::releaseValue(ValueRef ref) {
  // A release can still arrive after the heap is destroyed, for instance from the host's
  // pageUnloaded. The values went with the heap, so there is nothing to do.
  if (!ctx_) return;
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kRefsKey);
  duk_del_prop_index(ctx_, -1, ref);
  duk_pop_2(ctx_);
}

namespace {

// Gives null for anything that carries no holder. The pointer is borrowed: it lasts only as long
// as the holder's shared_ptr or another owner keeps the object.
HostObject* holderOf(duk_context* ctx, duk_idx_t index) {
  if (!duk_is_object(ctx, index)) return nullptr;
  duk_get_prop_string(ctx, index, kHolderKey);
  auto* holder = static_cast<HostHolder*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  return holder ? holder->get() : nullptr;
}

duk_ret_t hostTargetFinalizer(duk_context* ctx) {
  duk_get_prop_string(ctx, 0, kHolderKey);
  auto* holder = static_cast<HostHolder*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  if (holder) {
    // Cleared before the delete, so that a second run of the finalizer on the same target finds no
    // holder and does not free it twice.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kHolderKey);
    delete holder;
  }
  return 0;
}

// A method of a host object, called from script: [args...], this function holds the target.
duk_ret_t hostMethodCall(duk_context* ctx) {
  // Taken before anything is pushed: the arguments occupy slots 0 to count - 1, which is the range
  // passed to call().
  duk_idx_t count = duk_get_top(ctx);
  bool ok = false;
  {
    Page& page = PageRunner::of(ctx)->page();
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kTargetKey);
    HostObject* object = holderOf(ctx, -1);
    duk_get_prop_string(ctx, -2, kNameKey);
    std::string name = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    // Leaves just the arguments on the stack. The target stays alive through the running function,
    // which still refers to it, so object remains usable.
    duk_pop_3(ctx);
    std::string error;
    if (!object) {
      error = "the object is gone";
    } else {
      duk_idx_t before = duk_get_top(ctx);
      ok = object->call(page, name, 0, count, error);
      // Success must leave exactly one new value. Anything else is trimmed and becomes a script
      // error, since returning 1 would hand script some unrelated stack value.
      if (ok && duk_get_top(ctx) != before + 1) {
        duk_set_top(ctx, before);
        ok = false;
        error = "no result";
      }
    }
    if (!ok) duk_push_error_object(ctx, DUK_ERR_ERROR, "%s failed%s%s", name.c_str(), error.empty() ? "" : ": ",
                                   error.c_str());
  }
  // Throwing may leave this function by a long jump that skips C++ destructors. The strings live
  // in the block above and are gone by now; only plain values remain.
  if (!ok) return duk_throw(ctx);
  return 1;
}

// Proxy traps: get(target, key, receiver), set(target, key, value, receiver), has(target, key).
duk_ret_t hostGet(duk_context* ctx) {
  // Duktape also reports symbols as strings, hence the second test. Keys that are not plain
  // strings read as undefined.
  if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  {
    Page& page = PageRunner::of(ctx)->page();
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    if (!object) return 0;
    // Methods are tried before properties, so a name that is both reads as a method. Each read
    // builds a new function, so comparing two reads of one method gives false.
    if (object->hasMethod(page, name)) {
      duk_push_c_function(ctx, hostMethodCall, DUK_VARARGS);
      duk_dup(ctx, 0);
      // The function holds the target, so the host object survives if script keeps only the
      // method, as in "var f = plugin.run".
      duk_put_prop_string(ctx, -2, kTargetKey);
      duk_push_string(ctx, name.c_str());
      duk_put_prop_string(ctx, -2, kNameKey);
      return 1;
    }
    duk_idx_t before = duk_get_top(ctx);
    if (object->getProperty(page, name) && duk_get_top(ctx) == before + 1) return 1;
    // Drops whatever a failed or miscounting getProperty left behind; the read then gives
    // undefined and not an error.
    duk_set_top(ctx, before);
  }
  return 0;
}

duk_ret_t hostSet(duk_context* ctx) {
  bool ok = false;
  if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    Page& page = PageRunner::of(ctx)->page();
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    ok = object && object->setProperty(page, name, 2);
  }
  // A refused assignment throws even in non-strict script. As in hostMethodCall, the C++ locals
  // are out of scope before the jump.
  if (!ok) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "property cannot be set on a plug-in object");
  duk_push_true(ctx);
  return 1;
}

// The "in" operator answers for methods only: a property that can be read is still reported as
// absent.
duk_ret_t hostHas(duk_context* ctx) {
  bool has = false;
  if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    Page& page = PageRunner::of(ctx)->page();
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    has = object && object->hasMethod(page, name);
  }
  duk_push_boolean(ctx, has);
  return 1;
}

}  // namespace

void Page::pushHostObject(std::shared_ptr<HostObject> object) {
  // Script values can store only a raw pointer, so the shared_ptr itself lives on the heap. The
  // target owns it, and hostTargetFinalizer deletes it.
  auto* holder = new HostHolder(std::move(object));
  duk_push_object(ctx_);  // target
  duk_push_pointer(ctx_, holder);
  duk_put_prop_string(ctx_, -2, kHolderKey);
  duk_push_c_function(ctx_, hostTargetFinalizer, 1);
  duk_set_finalizer(ctx_, -2);
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kHandlerKey);
  duk_remove(ctx_, -2);
  // Takes target and handler off the stack and leaves the proxy, which keeps both reachable. The
  // finalizer sits on the target, so it waits until neither a proxy nor a method function refers
  // to it.
  duk_push_proxy(ctx_, 0);
  // Hidden keys never reach the traps: the proxy itself names its holder for hostObjectAt.
  duk_push_pointer(ctx_, holder);
  duk_put_prop_string(ctx_, -2, kHolderKey);
}

HostObject* Page::hostObjectAt(duk_idx_t index) { return holderOf(ctx_, index); }

// ---- globals ------------------------------------------------------------------------------

duk_ret_t PageRunner::consoleLog(duk_context* ctx) {
  {
    Page& page = of(ctx)->page();
    duk_idx_t n = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < n; ++i) {
      if (i) line += ' ';
      line += page.describe(i);
    }
    duk_push_current_function(ctx);
    // One native function serves all console methods and reads its level from itself: "warn"
    // prints "[warn] disk full", while an empty level adds no prefix.
    duk_get_prop_string(ctx, -1, kNameKey);
    const char* level = duk_get_string(ctx, -1);
    if (level && *level) line = std::string("[") + level + "] " + line;
    duk_pop_2(ctx);
    page.print(line);
  }
  return 0;
}

duk_ret_t PageRunner::alert(duk_context* ctx) {
  {
    Page& page = of(ctx)->page();
    page.print("[alert] " + (duk_get_top(ctx) > 0 ? page.describe(0) : std::string()));
  }
  return 0;
}

duk_ret_t PageRunner::setTimeout(duk_context* ctx) {
  std::uint32_t id = 0;
  {
    PageRunner* r = of(ctx);
    // Makes sure slot 0 exists, since duk_replace and retainValue below use it.
    if (duk_get_top(ctx) < 1) duk_push_undefined(ctx);
    // Anything but a function is turned into text now and run as source when the timer fires, so
    // later changes to the value have no effect.
    if (!duk_is_function(ctx, 0)) {
      std::string text = r->page_.describe(0);
      duk_push_string(ctx, text.c_str());
      duk_replace(ctx, 0);
    }
    double ms = duk_get_top(ctx) > 1 ? duk_get_number_default(ctx, 1, 0) : 0;
    // Written as a negated comparison so that NaN, for which every comparison is false, also
    // becomes 0.
    if (!(ms > 0)) ms = 0;
    // The cap of 1e9 ms, about 11.6 days, keeps the cast to an integer and the addition to the
    // clock in range, even for Infinity.
    ms = std::min(ms, 1e9);
    id = r->nextTimer_++;
    r->timers_.push_back(
        {id, Clock::now() + std::chrono::milliseconds(static_cast<long long>(ms)), r->page_.retainValue(0)});
  }
  duk_push_uint(ctx, id);
  return 1;
}

duk_ret_t PageRunner::clearTimeout(duk_context* ctx) {
  {
    PageRunner* r = of(ctx);
    std::uint32_t id = duk_get_uint_default(ctx, 0, 0);
    for (auto it = r->timers_.begin(); it != r->timers_.end(); ++it) {
      if (it->id == id) {
        r->page_.releaseValue(it->what);
        r->timers_.erase(it);
        // erase invalidates the iterator, so the loop has to stop here. A timer that is already
        // running has left the list, and clearing it does nothing.
        break;
      }
    }
  }
  return 0;
}

duk_ret_t PageRunner::windowClose(duk_context* ctx) {
  // The calling script carries on after this; the page's loops stop when they next check ending().
  of(ctx)->page_.close();
  return 0;
}

// Pushes exactly one value. It is made on first request and then retained, so repeated lookups of
// an element give the same object and notes script put on it persist.
void PageRunner::pushElement(GumboNode* node) {
  auto it = elements_.find(node);
  if (it == elements_.end()) {
    // A plain element: one script object per element, so script can keep notes on it.
    elements_[node];
    it = elements_.find(node);
  }
  Element& e = it->second;
  if (e.scriptValue == 0) {
    duk_idx_t before = duk_get_top(page_.ctx_);
    if (e.embedded) {
      e.embedded->pushScriptValue(page_);
      // Forces the count to one: if the element pushed nothing this adds undefined, and extra
      // values are cut off.
      duk_set_top(page_.ctx_, before + 1);
    } else {
      // A snapshot: script may change these properties, but the parsed tree does not follow.
      const GumboElement& el = node->v.element;
      duk_push_object(page_.ctx_);
      std::string tag = el.tag == GUMBO_TAG_UNKNOWN ? "UNKNOWN" : gumbo_normalized_tagname(el.tag);
      for (auto& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      duk_push_string(page_.ctx_, tag.c_str());
      duk_put_prop_string(page_.ctx_, -2, "tagName");
      duk_push_string(page_.ctx_, attributeOf(el, "id").c_str());
      duk_put_prop_string(page_.ctx_, -2, "id");
      duk_push_string(page_.ctx_, textOf(node).c_str());
      duk_put_prop_string(page_.ctx_, -2, "textContent");
    }
    e.scriptValue = page_.retainValue(-1);
    return;
  }
  page_.pushValue(e.scriptValue);
}

duk_ret_t PageRunner::getElementById(duk_context* ctx) {
  {
    PageRunner* r = of(ctx);
    std::string id = r->page_.describe(0);
    // The table fills as the walk advances, so a script looking for an element further down the
    // document gets null, as it would in a browser still parsing.
    auto it = r->ids_.find(id);
    if (it == r->ids_.end()) {
      duk_push_null(ctx);
    } else {
      r->pushElement(it->second);
    }
  }
  return 1;
}

duk_ret_t PageRunner::locationGet(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kLocationKey);
  return 1;
}

// Assigning a new address would navigate; this browser loads one page per run, so it refuses.
duk_ret_t PageRunner::locationSet(duk_context* ctx) {
  return duk_error(ctx, DUK_ERR_TYPE_ERROR, "location cannot be replaced: this browser does not navigate (%s)",
                   of(ctx)->page_.location_.href.c_str());
}

// Must run before pageStarting and any page script: retained values need the reference table, host
// objects the proxy handler, and error reports the describe function.
void PageRunner::setUpGlobals() {
  duk_context* ctx = page_.ctx_;
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, this);
  duk_put_prop_string(ctx, -2, kRunnerKey);
  duk_push_object(ctx);
  duk_put_prop_string(ctx, -2, kRefsKey);
  duk_push_object(ctx);  // the proxy handler shared by every host object
  duk_push_c_function(ctx, hostGet, 3);
  duk_put_prop_string(ctx, -2, "get");
  duk_push_c_function(ctx, hostSet, 4);
  duk_put_prop_string(ctx, -2, "set");
  duk_push_c_function(ctx, hostHas, 2);
  duk_put_prop_string(ctx, -2, "has");
  duk_put_prop_string(ctx, -2, kHandlerKey);
  // Compiled before any page code runs. An error with a file name gives "TypeError: x
  // (page.html:3)"; the catch covers values whose getters or string conversion throw.
  duk_eval_string(ctx,
                  "(function (e) {"
                  "  try {"
                  "    if (e instanceof Error) {"
                  "      var where = e.fileName !== undefined ? ' (' + e.fileName + ':' + e.lineNumber + ')' : '';"
                  "      return e.name + ': ' + e.message + where;"
                  "    }"
                  "    return 'uncaught exception: ' + String(e);"
                  "  } catch (x) { return 'uncaught exception'; }"
                  "})");
  duk_put_prop_string(ctx, -2, kDescribeKey);
  duk_pop(ctx);

  duk_push_global_object(ctx);
  for (const char* name : {"window", "self"}) {  // the page cannot put another window in their place
    duk_push_string(ctx, name);
    duk_push_global_object(ctx);
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WC | DUK_DEFPROP_SET_ENUMERABLE);
  }

  // The location object is the browser's: its parts are the page's address, fixed for the page
  // (nothing navigates here), and the page can replace neither them nor window.location or
  // document.location, so what a plug-in reads back is the address the page came from.
  const Url& u = page_.location_;
  duk_push_object(ctx);
  const std::pair<const char*, std::string> parts[] = {
      {"href", u.href},     {"protocol", u.protocol}, {"host", u.host}, {"hostname", u.hostname},
      {"port", u.port},     {"pathname", u.pathname}, {"search", u.search}, {"hash", u.hash},
      {"origin", u.origin()}};
  for (const auto& [key, value] : parts) {
    duk_push_string(ctx, key);
    duk_push_string(ctx, value.c_str());
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WC | DUK_DEFPROP_SET_ENUMERABLE);
  }
  duk_eval_string(ctx, "(function () { return this.href; })");
  duk_put_prop_string(ctx, -2, "toString");
  // Frozen only after toString is in place, because a frozen object accepts no new properties.
  duk_freeze(ctx, -1);
  duk_push_global_stash(ctx);
  // Kept in the stash so that window.location and document.location return the same object.
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, kLocationKey);
  duk_pop_2(ctx);  // stash, location

  const auto defineLocation = [](duk_context* c, duk_idx_t owner) {
    // Made absolute before the pushes below, since both callers pass -1.
    owner = duk_normalize_index(c, owner);
    duk_push_string(c, "location");
    duk_push_c_function(c, locationGet, 0);
    duk_push_c_function(c, locationSet, 1);
    duk_def_prop(c, owner,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_CLEAR_CONFIGURABLE |
                     DUK_DEFPROP_SET_ENUMERABLE);
  };
  defineLocation(ctx, -1);

  duk_push_object(ctx);  // document
  duk_push_c_function(ctx, getElementById, 1);
  duk_put_prop_string(ctx, -2, "getElementById");
  defineLocation(ctx, -1);
  duk_push_string(ctx, "document");
  // duk_def_prop wants the key beneath the value, and the document object was pushed first.
  duk_insert(ctx, -2);
  duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WC | DUK_DEFPROP_SET_ENUMERABLE);

  duk_push_object(ctx);  // console
  for (const char* level : {"log", "info", "warn", "error"}) {
    duk_push_c_function(ctx, consoleLog, DUK_VARARGS);
    duk_push_string(ctx, std::string(level) == "log" || std::string(level) == "info" ? "" : level);
    duk_put_prop_string(ctx, -2, kNameKey);
    duk_put_prop_string(ctx, -2, level);
  }
  duk_put_prop_string(ctx, -2, "console");
  duk_push_c_function(ctx, alert, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "alert");
  duk_push_c_function(ctx, setTimeout, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "setTimeout");
  duk_push_c_function(ctx, clearTimeout, 1);
  duk_put_prop_string(ctx, -2, "clearTimeout");
  duk_push_c_function(ctx, windowClose, 0);
  duk_put_prop_string(ctx, -2, "close");
  duk_pop(ctx);
}

void PageRunner::runScript(GumboNode* node) {
  const GumboElement& el = node->v.element;
  if (!isScriptType(attributeOf(el, "type"))) return;
  std::string src = attributeOf(el, "src");
  if (!src.empty()) {
    // A relative src is resolved against the page's location, which is the address after
    // redirects.
    std::string url = resolveUrl(page_.location_.href, src);
    Fetched f = fetch(url, options_.caFile);
    if (!f.ok) {
      std::string line = "Failed to load script " + url + ": " + f.error;
      page_.print(line);
      if (!page_.failed_) result_.failure = line;
      // Marks the whole run as failed, but the walk goes on with the elements after this script,
      // as it does after a script error.
      page_.failed_ = true;
      return;
    }
    page_.evaluate(f.body, f.url, false);
    // When src is given, inline text in the same element is ignored.
    return;
  }
  page_.evaluate(textOf(node), page_.location_.href, false);
}

void PageRunner::offerElement(GumboNode* node, bool& handled) {
  const GumboElement& el = node->v.element;
  ElementInfo info;
  info.tag = el.tag == GUMBO_TAG_EMBED ? "embed" : "object";
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    auto* a = static_cast<GumboAttribute*>(el.attributes.data[i]);
    info.attributes.emplace_back(lowerAscii(a->name), a->value);
  }
  info.id = info.attribute("id");
  info.type = info.attribute("type");
  // Without a host, or when the host returns null, the element stays plain and walk() goes on into
  // its children.
  std::unique_ptr<EmbeddedElement> made = host_ ? host_->createElement(page_, info) : nullptr;
  handled = made != nullptr;
  if (made) {
    elements_[node].embedded = std::move(made);
    elementOrder_.push_back(node);
  }
}

void PageRunner::walk(GumboNode* node) {
  if (page_.ending() || node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  std::string id = attributeOf(el, "id");
  // emplace keeps the first element for a duplicate id. Registering comes before the element's own
  // script or control runs, so a script can already find itself.
  if (!id.empty()) ids_.emplace(id, node);
  if (el.tag == GUMBO_TAG_SCRIPT) {
    runScript(node);
    return;
  }
  if (el.tag == GUMBO_TAG_EMBED || el.tag == GUMBO_TAG_OBJECT) {
    bool handled = false;
    offerElement(node, handled);
    // An <object> that became something shows no fallback content (often an <embed> for
    // the other browser family), as browsers do.
    if (handled) return;
  }
  for (unsigned i = 0; i < el.children.length && !page_.ending(); ++i) walk(static_cast<GumboNode*>(el.children.data[i]));
}

void PageRunner::runTimers() {
  // The search starts afresh each round because a callback may add or clear timers, which would
  // invalidate an iterator kept across the call.
  for (;;) {
    if (page_.ending()) return;
    auto now = Clock::now();
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.id < b.id;
    });
    if (due == timers_.end() || due->due > now) return;
    Timer t = *due;
    // Copied and removed before it runs, so each timer fires once and its callback can change the
    // list freely.
    timers_.erase(due);
    duk_context* ctx = page_.ctx_;
    // Pushed before it is released: the stack then keeps the value alive during the call.
    page_.pushValue(t.what);
    page_.releaseValue(t.what);
    if (duk_is_function(ctx, -1)) {
      if (duk_pcall(ctx, 0) != 0) {
        page_.reportUncaught("timer");
      } else {
        duk_pop(ctx);
      }
    } else {
      std::string text = page_.describe(-1);
      duk_pop(ctx);
      page_.evaluate(text, page_.location_.href, false);
    }
  }
}

namespace {
void fatalHandler(void*, const char* msg) {
  // Duktape does not allow a fatal handler to return, as the heap is unusable afterwards; hence
  // the abort.
  fprintf(stderr, "script engine failure: %s\n", msg ? msg : "");
  abort();
}
}  // namespace

void PageRunner::run() {
  deadline_ = Clock::now() + options_.timeout;
  // S_FALSE, for an apartment already initialised on this thread, is a success too and needs its
  // matching CoUninitialize; a failure must not have one.
  HRESULT hrInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  Fetched doc = fetch(options_.address, options_.caFile);
  if (!doc.ok || !parseUrl(doc.url, page_.location_)) {
    std::string line = "Cannot load page " + options_.address + ": " + (doc.ok ? "bad address" : doc.error);
    page_.print(line);
    result_.failure = line;
    result_.outcome = PageOutcome::Failed;
    if (SUCCEEDED(hrInit)) CoUninitialize();
    return;
  }
  result_.location = page_.location_.href;

  page_.ctx_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
  setUpGlobals();
  // Comes after the globals exist and before any element is created, so the host can already work
  // with the script context.
  if (host_) host_->pageStarting(page_);

  GumboOutput* html = gumbo_parse_with_options(&kGumboDefaultOptions, doc.body.data(), doc.body.size());
  walk(html->root);

  // Idle: pump the apartment (marshalled calls run here) and fire timers until the page ends.
  while (!page_.ending()) {
    auto now = Clock::now();
    if (now >= deadline_) break;
    auto wake = deadline_;
    // Sleeps until the nearest event: with the deadline 10 s away and timers due in 200 ms and 3
    // s, wake is 200 ms from now.
    for (const auto& t : timers_) wake = std::min(wake, t.due);
    bool woke = platform::com::pumpUntil([&] { return page_.ending() || Clock::now() >= wake; }, wake);
    // The pump stopped although neither the page nor the wait had ended, which is treated as a
    // request to quit.
    if (!woke && Clock::now() < wake && !page_.ending()) {
      page_.print("The page thread was asked to quit");
      page_.close();
    }
    runTimers();
  }

  // Unload: timers dropped, elements destroyed (last first), then the engine with every
  // value script held, then the browser's own teardown.
  for (const auto& t : timers_) page_.releaseValue(t.what);
  timers_.clear();
  // The script context is still alive here, so elements can release values they retained.
  for (auto it = elementOrder_.rbegin(); it != elementOrder_.rend(); ++it) elements_[*it].embedded.reset();
  elements_.clear();
  // Destroying the heap runs the remaining finalizers, which drop script's host objects. It must
  // precede pageUnloaded, where the host takes down what those objects may depend on.
  duk_destroy_heap(page_.ctx_);
  page_.ctx_ = nullptr;
  if (host_) host_->pageUnloaded();
  // Freed after elements_ is cleared, since its keys are nodes of this tree.
  gumbo_destroy_output(&kGumboDefaultOptions, html);

  // Failure outranks closing: a page that hits a script error and then calls window.close() ends
  // as Failed.
  result_.outcome = page_.failed_ ? PageOutcome::Failed : page_.closed_ ? PageOutcome::Closed : PageOutcome::TimedOut;
  if (result_.outcome == PageOutcome::TimedOut) page_.print("The page timed out");
  if (SUCCEEDED(hrInit)) CoUninitialize();
}

// A thread of its own gives each page a fresh apartment, whatever COM state the caller's thread
// has. Joining makes the call synchronous and keeps the captured references valid.
PageResult runPage(const PageOptions& options, ElementHost* host) {
  PageResult result;
  std::thread pageThread([&] {
    PageRunner runner(options, host, result);
    runner.run();
  });
  pageThread.join();
  return result;
}

}  // namespace hosts
