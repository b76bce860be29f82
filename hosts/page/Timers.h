// Timers: setTimeout/clearTimeout (a function or script text) and firing what is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "hosts/PageCore.h"

namespace hosts {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  // The page's timers; script finds them through the engine (which must be started).
  explicit Timers(Page& page);

  // The window's natives.
  static duk_ret_t setTimeout(duk_context* ctx);
  static duk_ret_t clearTimeout(duk_context* ctx);

  // Runs every timer that is due, in order of due time then id, until none is or the page ends.
  void runDue();
  // The earliest due time, or `limit` when that is sooner.
  Clock::time_point nextDue(Clock::time_point limit) const;
  // Drops every timer (at unload).
  void clear();

 private:
  struct Timer {
    std::uint32_t id;
    Clock::time_point due;
    Page::ValueRef what;  // a function, or script text
  };
  static Timers* of(duk_context* ctx);

  Page& page_;
  std::vector<Timer> timers_;
  std::uint32_t nextTimer_ = 1;
};

}  // namespace hosts
