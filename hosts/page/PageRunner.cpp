// The page thread: it loads the page, starts the engine with the globals, walks the document,
// then pumps the apartment and fires timers until the page ends, and unloads it.
#include <thread>

#include "hosts/PageCore.h"
#include "hosts/page/Document.h"
#include "hosts/page/Fetch.h"
#include "hosts/page/Timers.h"
#include "hosts/page/Window.h"
#include "platform/com/apartment.h"

namespace hosts {

const char* outcomeName(PageOutcome outcome) {
  switch (outcome) {
    case PageOutcome::Closed: return "closed";
    case PageOutcome::Failed: return "failed";
    case PageOutcome::TimedOut: return "timed out";
  }
  return "?";
}

class PageRunner {
 public:
  PageRunner(const PageOptions& options, ElementHost* host, PageResult& result)
      : options_(options), host_(host), result_(result) {
    page_.result_ = &result;
    page_.echo_ = options.echo;
  }

  void run();

 private:
  using Clock = Timers::Clock;

  const PageOptions& options_;
  ElementHost* host_;
  PageResult& result_;
  Page page_;
};

void PageRunner::run() {
  const Clock::time_point deadline = Clock::now() + options_.timeout;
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

  page_.startEngine();
  {
    Timers timers(page_);
    Document document(page_, host_, options_.caFile);
    installWindow(page_);
    if (host_) host_->pageStarting(page_);

    document.load(doc.body);

    // Idle: pump the apartment (marshalled calls run here) and fire timers until the page ends.
    while (!page_.ending()) {
      auto now = Clock::now();
      if (now >= deadline) break;
      auto wake = timers.nextDue(deadline);
      bool woke = platform::com::pumpUntil([&] { return page_.ending() || Clock::now() >= wake; }, wake);
      if (!woke && Clock::now() < wake && !page_.ending()) {
        page_.print("The page thread was asked to quit");
        page_.close();
      }
      timers.runDue();
    }

    // Unload: timers dropped, elements destroyed (last first), then the engine with every
    // value script held, then the browser's own teardown.
    timers.clear();
    document.destroyElements();
    page_.stopEngine();
    if (host_) host_->pageUnloaded();
  }

  result_.outcome = page_.failed_ ? PageOutcome::Failed : page_.closed_ ? PageOutcome::Closed : PageOutcome::TimedOut;
  if (result_.outcome == PageOutcome::TimedOut) page_.print("The page timed out");
  if (SUCCEEDED(hrInit)) CoUninitialize();
}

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
