// The page core that both browser stand-ins share: it loads one page, parses its HTML, runs
// its scripts in an embedded JavaScript engine on a page thread, and hands every plug-in
// element (<embed>, <object>) to the browser that embeds it.
//
// Contract:
// - Address: a file path ("pages/a.html", absolute or relative), a file:// URL, or an http://
//   or https:// URL (fetched with libcurl, redirects followed, certificates verified; the
//   address after redirects is the page's location; a file: address's host is kept in the
//   location, the file read locally from its percent-decoded path). Script src= addresses
//   are resolved against the page's location and fetched the same way. The location is
//   reported percent-encoded, as browsers report it (spaces, non-ASCII letters).
// - HTML is parsed with gumbo. Walking the document in order, each <script> (inline or src=)
//   runs at once, and each <embed>/<object> is offered to the ElementHost, so a script sees
//   the elements above it, as in a browser.
// - Script globals: `window` (the global object), `window.location`/`location` (href,
//   protocol, host, hostname, port, pathname, search, hash, origin), `document.getElementById`,
//   `document.location`, `console.log/info/warn/error`,
//   `alert` (printed as "[alert] text"), `setTimeout`/`clearTimeout` (function or text), and
//   `window.close()` (ends the page once the running script returns). The location object
//   is the browser's: its parts cannot be changed, and `window`, `self`, `document` and the
//   `location` of window and document cannot be replaced; assigning a location throws a
//   TypeError, since this browser does not navigate.
// - Threads: runPage starts one page thread, a single-threaded COM apartment. Everything here
//   and every ElementHost/EmbeddedElement/HostObject call runs on it. Between scripts and
//   timers the thread pumps its apartment, so calls marshalled to it from workers (an upload's
//   callback) run in the page.
// - Outcome: Closed when window.close() ended the page; Failed when the page could not be
//   loaded or a script error was not caught (the first one ends the page, so a scenario page
//   fails fast); TimedOut when neither happened before the timeout. As a process exit status:
//   0, 1, 2. Every console line, alert and uncaught error (with file and line) is printed.
// - The engine is duktape, a C library that unwinds with longjmp: a native function must hold
//   no C++ object with a destructor when it calls anything that can throw a script error.
//
// Inside (hosts/page/): PageRunner.cpp runs the page thread over Fetch (loading), Document
// (the HTML walk and getElementById), Window (the globals), Timers, and Page.cpp (the engine
// bindings: the Page and host objects below).
//
// Extension point: an ElementHost (one per browser stand-in) decides what an embedded
// element becomes; script reaches it through the EmbeddedElement's scripting value, which is
// usually a HostObject (an object implemented outside the engine, method calls by name).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <duktape.h>

namespace hosts {

enum class PageOutcome : int { Closed = 0, Failed = 1, TimedOut = 2 };
const char* outcomeName(PageOutcome outcome);

struct PageOptions {
  std::string address;
  // How long the page may run before it counts as timed out.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A CA bundle for https pages (a test site with its own certificate); empty: the system's.
  std::string caFile;
  // Console lines are also written here as they come (the programs pass std::cout).
  std::ostream* echo = nullptr;
};

struct PageResult {
  PageOutcome outcome = PageOutcome::Failed;
  std::string location;               // the page's address as script saw it
  std::vector<std::string> console;   // console lines, alerts and uncaught errors, in order
  std::string failure;                // why the page failed (load error, first uncaught error)
};

// The parts of an address, as window.location shows them.
struct Url {
  std::string href, protocol, host, hostname, port, pathname, search, hash;
  std::string origin() const;
};
// False for text that is no absolute address with a scheme.
bool parseUrl(const std::string& text, Url& out);
// `ref` resolved against the absolute address `base` (absolute, "//host", "/path", relative,
// "?query", "#fragment").
std::string resolveUrl(const std::string& base, const std::string& ref);
// A file path as a file:// address (made absolute, percent-encoded).
std::string fileUrl(const std::string& path);

// An element the ElementHost was offered, attributes as written (names in lower case).
struct ElementInfo {
  std::string tag;   // "embed" or "object"
  std::string id;
  std::string type;  // the type attribute (MIME type), empty when absent
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string attribute(const std::string& name) const;  // empty when absent
};

class Page;

// An object implemented outside the engine. Script sees it as an object whose property reads
// give a callable function for each method name and, otherwise, getProperty's answer.
class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual bool hasMethod(Page& page, const std::string& name) = 0;
  // Arguments at stack indexes [first, first + count). True: exactly one result value pushed.
  // False: nothing pushed, `error` says why; the page throws it to the calling script.
  virtual bool call(Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) = 0;
  // A property read of a name that is no method: push one value and return true, or return
  // false (undefined).
  virtual bool getProperty(Page& page, const std::string& name) { return false; }
  // A property write: true when taken; false throws a TypeError.
  virtual bool setProperty(Page& page, const std::string& name, duk_idx_t value) { return false; }
};

// What an embedded element became. Destroyed (in reverse document order) when the page
// unloads, before the engine goes; script values that still hold its HostObject may outlive it.
class EmbeddedElement {
 public:
  virtual ~EmbeddedElement() = default;
  // Pushes the element's scripting value (exactly one value; undefined when it has none).
  // Called the first time script reaches the element; the page keeps the value for later.
  virtual void pushScriptValue(Page& page) = 0;
};

// The browser side: one per page run, all calls on the page thread.
class ElementHost {
 public:
  virtual ~ElementHost() = default;
  // The engine and the globals are ready; nothing has run yet.
  virtual void pageStarting(Page& page) {}
  // An <embed>/<object> reached in document order; null shows nothing for it.
  virtual std::unique_ptr<EmbeddedElement> createElement(Page& page, const ElementInfo& info) = 0;
  // The page is unloading: called after the elements were destroyed and the engine with its
  // values has gone (every HostObject the script held has been released).
  virtual void pageUnloaded() {}
};

// The running page (page thread only).
class Page {
 public:
  duk_context* ctx() const { return ctx_; }
  const Url& location() const { return location_; }
  // One console line (also echoed).
  void print(const std::string& line);
  // Runs `source` as a program in the global scope. True: the completion value is pushed when
  // pushResult. False: the error was printed as an uncaught error (the page fails), nothing
  // is pushed.
  bool evaluate(const std::string& source, const std::string& name, bool pushResult);
  // Records and prints an uncaught error in the script at the top of the stack (popped).
  void reportUncaught(const std::string& where);
  // Prints the line and fails the page (the first failure is the page's).
  void fail(const std::string& line);
  // Ends the page as window.close() does.
  void close() { closed_ = true; }
  bool ending() const { return closed_ || failed_; }

  // Script values kept outside the engine: window, location and script objects that a
  // plug-in holds. A reference keeps its value alive until released.
  using ValueRef = std::uint32_t;
  ValueRef retainValue(duk_idx_t index);
  void pushValue(ValueRef ref);
  void releaseValue(ValueRef ref);

  // Pushes a script object standing for `object` (one object per call).
  void pushHostObject(std::shared_ptr<HostObject> object);
  // The HostObject behind a value made by pushHostObject, else null.
  HostObject* hostObjectAt(duk_idx_t index);

  // Text of the value at index for messages (never throws).
  std::string describe(duk_idx_t index);

  // The page whose engine `ctx` is (for native functions).
  static Page& of(duk_context* ctx);

 private:
  friend class PageRunner;
  Page() = default;
  void startEngine();  // a new heap with the page's slots in its stash
  void stopEngine();   // the heap destroyed with every value script held
  duk_context* ctx_ = nullptr;
  Url location_;
  bool closed_ = false;
  bool failed_ = false;
  PageResult* result_ = nullptr;
  std::ostream* echo_ = nullptr;
  ValueRef nextRef_ = 1;
};

// Runs one page to its end on a new page thread and returns how it ended.
PageResult runPage(const PageOptions& options, ElementHost* host);

}  // namespace hosts
