// The page's globals: window (and self), location, document, console, alert, the timers,
// performance.now and close. Which name is what is here; the DOM's and the timers' natives are theirs.
#include "hosts/page/Window.h"

#include <chrono>
#include <string>
#include <utility>

#include "hosts/page/Document.h"
#include "hosts/page/Timers.h"

namespace hosts {

namespace {

constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kLocationKey = DUK_HIDDEN_SYMBOL("location");
constexpr const char* kTimeOriginKey = DUK_HIDDEN_SYMBOL("timeOrigin");

double steadyMilliseconds() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Milliseconds since the page's globals were made, with sub-millisecond resolution: what pages
// time their calls with.
duk_ret_t performanceNow(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kTimeOriginKey);
  const double origin = duk_get_number(ctx, -1);
  duk_pop_2(ctx);
  duk_push_number(ctx, steadyMilliseconds() - origin);
  return 1;
}

duk_ret_t consoleLog(duk_context* ctx) {
  {
    Page& page = Page::of(ctx);
    duk_idx_t n = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < n; ++i) {
      if (i) line += ' ';
      line += page.describe(i);
    }
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kNameKey);
    const char* level = duk_get_string(ctx, -1);
    if (level && *level) line = std::string("[") + level + "] " + line;
    duk_pop_2(ctx);
    page.print(line);
  }
  return 0;
}

duk_ret_t alert(duk_context* ctx) {
  {
    Page& page = Page::of(ctx);
    page.print("[alert] " + (duk_get_top(ctx) > 0 ? page.describe(0) : std::string()));
  }
  return 0;
}

duk_ret_t windowClose(duk_context* ctx) {
  Page::of(ctx).close();
  return 0;
}

duk_ret_t locationGet(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kLocationKey);
  return 1;
}

// Assigning a new address would navigate; this browser loads one page per run, so it refuses.
duk_ret_t locationSet(duk_context* ctx) {
  return duk_error(ctx, DUK_ERR_TYPE_ERROR, "location cannot be replaced: this browser does not navigate (%s)",
                   Page::of(ctx).location().href.c_str());
}

}  // namespace

void installWindow(Page& page) {
  duk_context* ctx = page.ctx();
  duk_push_global_object(ctx);
  for (const char* name : {"window", "self"}) {  // the page cannot put another window in their place
    duk_push_string(ctx, name);
    duk_push_global_object(ctx);
    duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_CLEAR_WC | DUK_DEFPROP_SET_ENUMERABLE);
  }

  // The location object is the browser's: its parts are the page's address, fixed for the page
  // (nothing navigates here), and the page can replace neither them nor window.location or
  // document.location, so what a plug-in reads back is the address the page came from.
  const Url& u = page.location();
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
  duk_freeze(ctx, -1);
  duk_push_global_stash(ctx);
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, kLocationKey);
  duk_pop_2(ctx);  // stash, location

  const auto defineLocation = [](duk_context* c, duk_idx_t owner) {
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
  duk_push_c_function(ctx, Document::getElementById, 1);
  duk_put_prop_string(ctx, -2, "getElementById");
  defineLocation(ctx, -1);
  duk_push_string(ctx, "document");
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
  duk_push_c_function(ctx, Timers::setTimeout, DUK_VARARGS);
  duk_put_prop_string(ctx, -2, "setTimeout");
  duk_push_c_function(ctx, Timers::clearTimeout, 1);
  duk_put_prop_string(ctx, -2, "clearTimeout");
  duk_push_c_function(ctx, windowClose, 0);
  duk_put_prop_string(ctx, -2, "close");
  duk_push_object(ctx);  // performance
  duk_push_c_function(ctx, performanceNow, 0);
  duk_push_number(ctx, steadyMilliseconds());
  duk_put_prop_string(ctx, -2, kTimeOriginKey);
  duk_put_prop_string(ctx, -2, "now");
  duk_put_prop_string(ctx, -2, "performance");
  duk_pop(ctx);
}

}  // namespace hosts
