// The shared page core: scripts in document order, the globals, outcomes, plug-in elements
// through an ElementHost, and calls that reach the page thread while it is idle.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "hosts/PageCore.h"
#ifndef _WIN32
#include "platform/win/messages.h"
#include "platform/win/process.h"
#endif
#include "test_support.h"

using hosts::PageOutcome;

namespace {

// Returns a bare path with no scheme, so tests built on this also load pages by plain path. The
// default name matters: the uncaught-error test looks for "page.html:3)" in the reported position.
std::string writePage(const std::string& html, const std::string& name = "page.html") {
  auto dir = testsupport::freshDir("pages");
  testsupport::writeFile(dir / name, html);
  return (dir / name).string();
}

// A local page's address as the page sees it: "file://" + the absolute path, which on Windows
// starts with its drive ("file:///C:/...").
std::string fileAddress(const std::filesystem::path& path) {
#ifdef _WIN32
  return "file:///" + std::filesystem::absolute(path).generic_string();
#else
  return "file://" + path.string();
#endif
}

// A null host runs the page without a browser behind its plug-in elements. A page has to call
// close() to end as Closed; one that stays open costs the whole timeout, which is why a test
// expecting that passes a short one.
hosts::PageResult run(const std::string& path, hosts::ElementHost* host = nullptr, int timeoutMs = 5000) {
  hosts::PageOptions o;
  o.address = path;
  o.timeout = std::chrono::milliseconds(timeoutMs);
  return hosts::runPage(o, host);
}

TEST(PageCore, ScriptsRunInDocumentOrderWithTheGlobals) {
  auto dir = testsupport::freshDir("site");
  // Loaded after element b has been parsed, so typeof gives "object", and its global var is
  // visible to the inline script that follows: fromFile is "file object".
  testsupport::writeFile(dir / "lib" / "helper.js", "var fromFile = 'file ' + typeof document.getElementById('b');\n");
  testsupport::writeFile(dir / "index.html", R"html(<!doctype html><html><body>
<p id="a">first</p>
<script>console.log('before b:', document.getElementById('b'));</script>
<div id="b">second</div>
<script src="lib/helper.js"></script>
<script type="text/plain">console.log('not a script');</script>
<script>
  console.log(fromFile, document.getElementById('a').textContent, document.getElementById('a').tagName);
  console.log(window === this, location.protocol, location.host === '', location.pathname.slice(-10));
  console.warn('careful'); alert('hi');
  var el = document.getElementById('b'); el.note = 1;
  setTimeout(function () { console.log('t20'); window.close(); console.log('after close'); }, 20);
  setTimeout("console.log('t0', document.getElementById('b').note)", 0);
  var dropped = setTimeout(function () { console.log('never'); }, 10); clearTimeout(dropped);
</script></body></html>)html");
  auto r = run((dir / "index.html").string());
  EXPECT_EQ(r.outcome, PageOutcome::Closed) << r.failure;
  // The first lookup is null because b stands later in the document than that script. "index.html"
  // is exactly the 10 characters that slice(-10) takes. Timers fire by delay and not by
  // registration, so "t0" precedes "t20", and the cleared 10 ms timer leaves no line. "after
  // close" is expected because window.close() lets the running callback finish.
  std::vector<std::string> want = {
      "before b: null", "file object first P", "true file: true index.html", "[warn] careful", "[alert] hi",
      "t0 1", "t20", "after close"};
  EXPECT_EQ(r.console, want);
  EXPECT_EQ(r.location, fileAddress(dir / "index.html"));
}

// What pages time their calls with: milliseconds from the page's start, finer than one.
TEST(PageCore, PerformanceNowCountsFromThePageStartInFractionsOfAMillisecond) {
  // Five readings are taken because a single one could happen to fall on a whole millisecond. The
  // elapsed bound is 19 for a 20 ms timer, so a timer that fires slightly early by this clock
  // still passes.
  auto r = run(writePage(R"html(<script>
  var t0 = performance.now(), fractional = false;
  for (var i = 0; i < 5; i++) fractional = fractional || performance.now() % 1 !== 0;
  setTimeout(function () { console.log(t0 >= 0, fractional, performance.now() - t0 >= 19); close(); }, 20);
</script>)html"));
  EXPECT_EQ(r.outcome, PageOutcome::Closed) << r.failure;
  EXPECT_EQ(r.console, std::vector<std::string>{"true true true"});
}

TEST(PageCore, UncaughtErrorFailsThePageAtOnceWithWhereItHappened) {
  auto path = writePage("<script>\nvar x = 1;\nnoSuchFunction();\n</script><script>console.log('later')</script>");
  auto r = run(path);
  EXPECT_EQ(r.outcome, PageOutcome::Failed);
  // A single console line shows two things: the error itself is written to the console, and the
  // second script, which would have printed "later", did not run.
  ASSERT_EQ(r.console.size(), 1u);
  EXPECT_NE(r.console[0].find("ReferenceError"), std::string::npos) << r.console[0];
  EXPECT_NE(r.console[0].find("page.html:3)"), std::string::npos) << r.console[0];
  EXPECT_EQ(r.failure, r.console[0]);

  // Throws a plain string from a timer, so the failure has to be caught outside the initial script
  // run and described without an Error object's message or stack.
  auto thrown = run(writePage("<script>setTimeout(function(){ throw 'boom'; }, 0);</script>"));
  EXPECT_EQ(thrown.outcome, PageOutcome::Failed);
  EXPECT_NE(thrown.failure.find("boom"), std::string::npos) << thrown.failure;

  auto caught = run(writePage("<script>try { null.x; } catch (e) { console.log('caught'); } close();</script>"));
  EXPECT_EQ(caught.outcome, PageOutcome::Closed);
}

TEST(PageCore, OutcomesOfPagesThatNeverCloseOrCannotLoad) {
  // The page has no close() and no timers, so it sits idle until the 200 ms limit. The timeout
  // notice comes after the page's own "waiting", hence back().
  auto idle = run(writePage("<script>console.log('waiting');</script>"), nullptr, 200);
  EXPECT_EQ(idle.outcome, PageOutcome::TimedOut);
  EXPECT_EQ(idle.console.back(), "The page timed out");

  auto missing = run((testsupport::root() / "no-such-page.html").string());
  EXPECT_EQ(missing.outcome, PageOutcome::Failed);
  EXPECT_NE(missing.failure.find("Cannot load page"), std::string::npos);

  // The second script would close the page normally, so Failed shows that a script file that
  // cannot be loaded stops the page and is not skipped over.
  auto badScript = run(writePage("<script src='missing.js'></script><script>close()</script>"));
  EXPECT_EQ(badScript.outcome, PageOutcome::Failed);
  EXPECT_NE(badScript.failure.find("missing.js"), std::string::npos);

  auto ftp = run("ftp://example.invalid/page.html");
  EXPECT_EQ(ftp.outcome, PageOutcome::Failed);
}

// A browser double whose plug-in objects have one method, add(a, b), and a method that fails.
struct Calculator : hosts::HostObject {
  // Points at the counter in TestBrowser and does not own it. The browser must therefore outlive
  // the script engine, whose release of the last reference runs the destructor below.
  std::atomic<int>* alive;
  explicit Calculator(std::atomic<int>* a) : alive(a) { ++*alive; }
  ~Calculator() override { --*alive; }
  bool hasMethod(hosts::Page&, const std::string& name) override { return name == "add" || name == "fail"; }
  // The arguments are the count stack slots starting at first. Success leaves one result on top of
  // the Duktape stack; failure pushes nothing and fills error, which the page turns into an
  // exception reading "fail failed: refused".
  bool call(hosts::Page& page, const std::string& name, duk_idx_t first, duk_idx_t count, std::string& error) override {
    if (name == "fail") {
      error = "refused";
      return false;
    }
    double sum = 0;
    // An argument that is not a number counts as 0. The loop pushes nothing, so the indexes stay
    // valid until the sum is pushed: 2 + 3 + 4.5 gives 9.5.
    for (duk_idx_t i = first; i < first + count; ++i) sum += duk_get_number_default(page.ctx(), i, 0);
    duk_push_number(page.ctx(), sum);
    return true;
  }
  // True means a value was pushed, false that there is no such property and the stack is
  // untouched. With hasMethod also false, a name such as "nothing" reads as undefined in the
  // script.
  bool getProperty(hosts::Page& page, const std::string& name) override {
    if (name != "kind") return false;
    duk_push_string(page.ctx(), "calculator");
    return true;
  }
};

// Records the order of creation, first touch and teardown in events. Elements keep a raw pointer
// back to this object and write to it from their destructors, so it has to be declared before the
// run and live past it.
struct TestBrowser : hosts::ElementHost {
  std::vector<std::string> events;
  std::atomic<int> alive{0};
  struct Element : hosts::EmbeddedElement {
    TestBrowser* b;
    std::string id;
    Element(TestBrowser* b, std::string id) : b(b), id(std::move(id)) {}
    // The count is taken while the element is being destroyed, so it tells whether the script's
    // objects still exist at that moment.
    ~Element() override { b->events.push_back("destroy " + id + " objects alive " + std::to_string(b->alive.load())); }
    // Makes a new Calculator on every call. The page must keep the value from the first touch, or
    // two lookups of the same id would not compare equal and a second "touch" event would appear.
    void pushScriptValue(hosts::Page& page) override {
      b->events.push_back("touch " + id);
      page.pushHostObject(std::make_shared<Calculator>(&b->alive));
      // The page can tell its own host objects from script values.
      b->events.push_back(page.hostObjectAt(-1) ? "is host object" : "not host object");
    }
  };
  // Returning null declines the element, and the page then tries the elements nested inside it.
  // The event is recorded before the type check, so declined elements show up too.
  std::unique_ptr<hosts::EmbeddedElement> createElement(hosts::Page&, const hosts::ElementInfo& info) override {
    events.push_back("create " + info.tag + " " + info.id + " " + info.type + " " + info.attribute("width"));
    if (info.type != "application/x-calc") return nullptr;
    return std::make_unique<Element>(this, info.id);
  }
  void pageUnloaded() override { events.push_back("unloaded objects alive " + std::to_string(alive.load())); }
};

TEST(PageCore, PluginElementsBecomeHostObjectsOnFirstTouch) {
  // The two objects cover both nesting cases: calc is accepted, so its inner embed is not created
  // and its lookup gives null; other is declined, so its fallback embed takes its place.
  auto path = writePage(R"html(<body>
<object id="calc" type="application/x-calc" width="1"><embed id="inner" type="application/x-calc"></object>
<object id="other" type="application/x-other"><embed id="fallback" type="application/x-calc" width="2"></object>
<script>
  var c = document.getElementById('calc');
  console.log(c === document.getElementById('calc'), c.kind, typeof c.add, typeof c.nothing, 'add' in c);
  console.log(c.add(2, 3, 4.5));
  try { c.fail(); } catch (e) { console.log('error:', e.message); }
  try { c.kind = 'x'; } catch (e) { console.log(e.name); }
  console.log(document.getElementById('inner'));
  window.keep = document.getElementById('fallback');
  close();
</script></body>)html");
  TestBrowser browser;
  auto r = run(path, &browser);
  EXPECT_EQ(r.outcome, PageOutcome::Closed) << r.failure;
  std::vector<std::string> console = {"true calculator function undefined true", "9.5", "error: fail failed: refused",
                                      "TypeError", "null"};
  EXPECT_EQ(r.console, console);
  // The line for "other" ends in a space because that element has no width and the attribute reads
  // as empty. Both Calculators are still alive when the elements go, as the script holds them in c
  // and window.keep.
  std::vector<std::string> events = {"create object calc application/x-calc 1",
                                     "create object other application/x-other ",
                                     "create embed fallback application/x-calc 2",
                                     "touch calc",
                                     "is host object",
                                     "touch fallback",
                                     "is host object",
                                     // Elements go first, last one first; the script's objects
                                     // go with the engine, before the browser's own teardown.
                                     "destroy fallback objects alive 2",
                                     "destroy calc objects alive 2",
                                     "unloaded objects alive 0"};
  EXPECT_EQ(browser.events, events);
}

#ifndef _WIN32
// Work handed to the page thread from a worker (what a marshalled call is) runs while the page
// is idle, on the page thread, and can run script there.
struct WorkerBrowser : hosts::ElementHost {
  std::thread worker;
  DWORD pageThread = 0;
  std::atomic<DWORD> ranOn{0};
  void pageStarting(hosts::Page& page) override {
    // Set before the worker starts, so the worker can read it without a lock.
    pageThread = GetCurrentThreadId();
    hosts::Page* p = &page;
    worker = std::thread([this, p] {
      // Gives the page's own script time to finish, so the posted work arrives while the page is
      // idle.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::win::postWork(pageThread, [this, p] {
        ranOn = GetCurrentThreadId();
        // The raw page pointer is usable here because the work runs on the page's thread while the
        // page is open. This call also closes the page, which has no close() of its own and would
        // otherwise time out.
        p->evaluate("console.log('from worker', typeof ready); close();", "callback", false);
      });
    });
  }
  std::unique_ptr<hosts::EmbeddedElement> createElement(hosts::Page&, const hosts::ElementInfo&) override {
    return nullptr;
  }
  // Destroying a std::thread that was not joined ends the process, so the join has to happen
  // before this object goes.
  void pageUnloaded() override { worker.join(); }
};

TEST(PageCore, WorkPostedToThePageThreadRunsInThePageWhileIdle) {
  WorkerBrowser browser;
  auto r = run(writePage("<script>var ready = true;</script>"), &browser);
  EXPECT_EQ(r.outcome, PageOutcome::Closed) << r.failure;
  // "boolean" shows that the posted script sees the page's own globals and ran after the page set
  // them.
  EXPECT_EQ(r.console, std::vector<std::string>{"from worker boolean"});
  EXPECT_EQ(browser.ranOn.load(), browser.pageThread);
}
#endif

TEST(PageCore, AddressesAndTheirParts) {
  hosts::Url u;
  // Scheme and host are expected in lower case, while path, query and fragment stay as written.
  // The port is not the default one for https, so it stays in href, host and origin.
  ASSERT_TRUE(hosts::parseUrl("HTTPS://Tender.Example:8443/a/b.html?x=1#top", u));
  EXPECT_EQ(u.href, "https://tender.example:8443/a/b.html?x=1#top");
  EXPECT_EQ(u.protocol, "https:");
  EXPECT_EQ(u.host, "tender.example:8443");
  EXPECT_EQ(u.hostname, "tender.example");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.pathname, "/a/b.html");
  EXPECT_EQ(u.search, "?x=1");
  EXPECT_EQ(u.hash, "#top");
  EXPECT_EQ(u.origin(), "https://tender.example:8443");
  // Port 80 is the default for http, so it is dropped from href and port is empty; the missing
  // path becomes "/".
  ASSERT_TRUE(hosts::parseUrl("http://127.0.0.1:80", u));
  EXPECT_EQ(u.href, "http://127.0.0.1/");
  EXPECT_EQ(u.port, "");
  EXPECT_FALSE(hosts::parseUrl("no address", u));

  // References resolve against the base's folder: "../d.js?v=1" from /a/b/ climbs to /a/ and keeps
  // its own query. "//cdn/z.js" borrows just the scheme, and "#f" keeps the base's path and query.
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"http://h/a/b/c.html", "d.js", "http://h/a/b/d.js"},
      {"http://h/a/b/c.html", "../d.js?v=1", "http://h/a/d.js?v=1"},
      {"http://h/a/b/c.html", "/x/./y.js", "http://h/x/y.js"},
      {"http://h/a/b/c.html", "//cdn/z.js", "http://cdn/z.js"},
      {"https://h:1/a", "http://other/q", "http://other/q"},
      {"file:///srv/pages/p.html", "js/s.js", "file:///srv/pages/js/s.js"},
      {"http://h/a/b.html?q", "#f", "http://h/a/b.html?q#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts::resolveUrl(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

}  // namespace

namespace {

TEST(PageCore, ThePageCannotReplaceItsLocation) {
  const std::string page = std::string(BIDHAVEN_SOURCE_DIR) + "/tests/fixtures/pages/fake-location.html";
  auto r = run(page);
  EXPECT_EQ(r.outcome, PageOutcome::Closed) << r.failure;
  const std::string real = fileAddress(page);
  EXPECT_EQ(r.location, real);
  // The counts 9 and 5 are printed by the fixture page, so a change to its attempts must be
  // matched here. Both location lines must show the real address, whatever the page tried.
  const std::vector<std::string> want = {"[fake] tries 9, refused with an error 5", "[fake] location " + real,
                                         "[fake] document.location " + real, "[fake] no plug-in"};
  EXPECT_EQ(r.console, want);
}

// A vendor's folder with a space and non-ASCII letters: every spelling of its address loads
// the page, its script and its relative script, and the location is the encoded one.
TEST(PageCore, FileAddressesWithSpacesAndNonAsciiLetters) {
  const auto dir = testsupport::freshDir("pages") / "My Tenders" / "\xD0\xA2\xD0\xB5\xD0\xBD\xD0\xB4\xD0\xB5\xD1\x80";
  // The 16 characters taken are "/bid%20page.html", so the script sees the encoded path even when
  // the page was opened by its raw one.
  testsupport::writeFile(dir / "lib 1" / "s.js", "console.log('script', location.pathname.slice(-16));");
  testsupport::writeFile(dir / "bid page.html", "<script src=\"lib 1/s.js\"></script><script>close();</script>");
  const std::string raw = (dir / "bid page.html").string();
  // Just the last two folders and the file name are written out encoded; the part above is copied
  // as it is, so the test folder's own path must need no escaping.
  const std::string encoded =
      "file://" + (dir.parent_path().parent_path()).string() +
      "/My%20Tenders/%D0%A2%D0%B5%D0%BD%D0%B4%D0%B5%D1%80/bid%20page.html";
  for (const std::string& address : {raw, "file://" + raw, encoded}) {
    auto r = run(address);
    EXPECT_EQ(r.outcome, PageOutcome::Closed) << address << ": " << r.failure;
    EXPECT_EQ(r.location, encoded) << address;
    EXPECT_EQ(r.console, std::vector<std::string>{"script /bid%20page.html"}) << address;
  }
}

}  // namespace
