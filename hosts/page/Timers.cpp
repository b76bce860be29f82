// Timers: setTimeout/clearTimeout (a function or script text) and firing what is due.
#include "hosts/page/Timers.h"

#include <algorithm>
#include <string>

namespace hosts {

namespace {
// Keeps the page's pending timeouts in an unsorted list and runs the due ones when runDue is
// called. setTimeout holds the function or text in the engine through retainValue; clearTimeout,
// runDue and clear release it as the entry goes. The natives reach the Timers object through a
// pointer in the stash, so it must stay in place while script can run.
constexpr const char* kTimersKey = DUK_HIDDEN_SYMBOL("timers");
}  // namespace

Timers::Timers(Page& page) : page_(page) {
  duk_context* ctx = page.ctx();
  duk_push_global_stash(ctx);
  duk_push_pointer(ctx, this);
  duk_put_prop_string(ctx, -2, kTimersKey);
  duk_pop(ctx);
}

Timers* Timers::of(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kTimersKey);
  auto* t = static_cast<Timers*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return t;
}

duk_ret_t Timers::setTimeout(duk_context* ctx) {
  std::uint32_t id = 0;
  {
    Timers* r = of(ctx);
    if (duk_get_top(ctx) < 1) duk_push_undefined(ctx);
    if (!duk_is_function(ctx, 0)) {
      std::string text = r->page_.describe(0);
      duk_push_string(ctx, text.c_str());
      duk_replace(ctx, 0);
    }
    double ms = duk_get_top(ctx) > 1 ? duk_get_number_default(ctx, 1, 0) : 0;
    // Written as a negation so that NaN, like a negative delay, becomes 0; the cap below keeps the
    // cast to an integer in range.
    if (!(ms > 0)) ms = 0;
    ms = std::min(ms, 1e9);
    id = r->nextTimer_++;
    r->timers_.push_back(
        {id, Clock::now() + std::chrono::milliseconds(static_cast<long long>(ms)), r->page_.retainValue(0)});
  }
  duk_push_uint(ctx, id);
  return 1;
}

duk_ret_t Timers::clearTimeout(duk_context* ctx) {
  {
    Timers* r = of(ctx);
    std::uint32_t id = duk_get_uint_default(ctx, 0, 0);
    for (auto it = r->timers_.begin(); it != r->timers_.end(); ++it) {
      if (it->id == id) {
        r->page_.releaseValue(it->what);
        r->timers_.erase(it);
        break;
      }
    }
  }
  return 0;
}

void Timers::runDue() {
  for (;;) {
    if (page_.ending()) return;
    auto now = Clock::now();
    // The list is searched afresh each round, because the script just run may have added or
    // cleared timers. With equal due times, id 3 runs before id 5.
    auto due = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.due != b.due ? a.due < b.due : a.id < b.id;
    });
    if (due == timers_.end() || due->due > now) return;
    Timer t = *due;
    timers_.erase(due);
    duk_context* ctx = page_.ctx();
    page_.pushValue(t.what);
    // Released only once it is on the stack, which keeps it alive for the call. The entry is gone
    // too, so a callback that clears its own id changes nothing.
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
      page_.evaluate(text, page_.location().href, false);
    }
  }
}

Timers::Clock::time_point Timers::nextDue(Clock::time_point limit) const {
  for (const auto& t : timers_) limit = std::min(limit, t.due);
  return limit;
}

void Timers::clear() {
  for (const auto& t : timers_) page_.releaseValue(t.what);
  timers_.clear();
}

}  // namespace hosts
