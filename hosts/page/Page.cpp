// The script engine bindings: the page's duktape heap, its console and failure record, script
// values kept outside the engine, and host objects (objects implemented outside the engine,
// seen by script through a proxy).
#include <cstdio>
#include <cstdlib>

#include "hosts/PageCore.h"

namespace hosts {

namespace {

// Binds one page to a duktape heap whose global stash holds the shared slots under hidden keys.
// startEngine fills those slots and the rest relies on them: natives get their Page back through
// of, kept values sit in a table addressed by number, and host objects share one proxy handler. A
// proxy's target carries a pointer to a heap-allocated shared_ptr, which holderOf reads and the
// target's finalizer frees. Script errors flow from evaluate through reportUncaught to fail, which
// records the first one as the page's failure.
constexpr const char* kPageKey = DUK_HIDDEN_SYMBOL("page");
constexpr const char* kRefsKey = DUK_HIDDEN_SYMBOL("refs");
constexpr const char* kHolderKey = DUK_HIDDEN_SYMBOL("host");
constexpr const char* kTargetKey = DUK_HIDDEN_SYMBOL("target");
constexpr const char* kNameKey = DUK_HIDDEN_SYMBOL("name");
constexpr const char* kHandlerKey = DUK_HIDDEN_SYMBOL("hostHandler");
constexpr const char* kDescribeKey = DUK_HIDDEN_SYMBOL("describeError");

using HostHolder = std::shared_ptr<HostObject>;

// duktape requires that a fatal handler never returns, hence the abort.
void fatalHandler(void*, const char* msg) {
  fprintf(stderr, "script engine failure: %s\n", msg ? msg : "");
  abort();
}

}  // namespace

// ---- Page ---------------------------------------------------------------------------------

void Page::print(const std::string& line) {
  result_->console.push_back(line);
  if (echo_) {
    *echo_ << line << '\n';
    echo_->flush();
  }
}

// The conversion happens in place: the value at index is a string afterwards, so a caller that
// still needs the original must copy it first. If toString throws, the text describes that error
// instead.
std::string Page::describe(duk_idx_t index) {
  const char* s = duk_safe_to_string(ctx_, index);
  return s ? s : "";
}

// Expects the thrown value on top of the stack and removes it. The stack grows from [error] to
// [error, describer, error], and the call leaves [error, text], which duk_pop_2 clears.
void Page::reportUncaught(const std::string& where) {
  // The description runs as script (it may meet getters) under its own protection.
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kDescribeKey);
  duk_remove(ctx_, -2);
  duk_dup(ctx_, -2);
  std::string text;
  if (duk_pcall(ctx_, 1) == 0) text = describe(-1);
  duk_pop_2(ctx_);
  if (text.empty()) text = "uncaught exception";
  std::string line = "Uncaught " + text;
  // A text that already carries a place keeps it, as "TypeError: x (a.js:3)" does; a thrown string
  // "no" with where "p" becomes "Uncaught uncaught exception: no (p)".
  if (text.find(" (") == std::string::npos && !where.empty()) line += " (" + where + ")";
  fail(line);
}

void Page::fail(const std::string& line) {
  print(line);
  if (!failed_) result_->failure = line;
  failed_ = true;
}

bool Page::evaluate(const std::string& source, const std::string& name, bool pushResult) {
  duk_push_lstring(ctx_, source.data(), source.size());
  duk_push_string(ctx_, name.c_str());
  // Either step leaves its error on top, where reportUncaught consumes it, so a failed evaluate
  // pushes nothing even when pushResult is set.
  if (duk_pcompile(ctx_, 0) != 0 || duk_pcall(ctx_, 0) != 0) {
    reportUncaught(name);
    return false;
  }
  if (!pushResult) duk_pop(ctx_);
  return true;
}

// The refs table keeps the value reachable for the garbage collector. Retaining the same value
// twice takes two numbers, and each needs its own releaseValue.
Page::ValueRef Page::retainValue(duk_idx_t index) {
  // A relative index such as -1 would mean the stash after the push below, so it is made absolute
  // first.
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
  duk_remove(ctx_, -2);
  duk_remove(ctx_, -2);
}

void Page::releaseValue(ValueRef ref) {
  // stopEngine nulls ctx_, so an owner that outlives the heap can still release its references.
  if (!ctx_) return;
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kRefsKey);
  duk_del_prop_index(ctx_, -1, ref);
  duk_pop_2(ctx_);
}

namespace {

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
    // The slot is cleared before the delete, so a second run of the finalizer finds null instead
    // of a freed holder.
    duk_push_pointer(ctx, nullptr);
    duk_put_prop_string(ctx, 0, kHolderKey);
    delete holder;
  }
  return 0;
}

// A method of a host object, called from script: [args...], this function holds the target.
duk_ret_t hostMethodCall(duk_context* ctx) {
  duk_idx_t count = duk_get_top(ctx);
  bool ok = false;
  {
    Page& page = Page::of(ctx);
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kTargetKey);
    HostObject* object = holderOf(ctx, -1);
    duk_get_prop_string(ctx, -2, kNameKey);
    std::string name = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
    duk_pop_3(ctx);
    std::string error;
    if (!object) {
      error = "the object is gone";
    } else {
      duk_idx_t before = duk_get_top(ctx);
      ok = object->call(page, name, 0, count, error);
      // The call must leave exactly one value above the arguments: with two arguments the top goes
      // from 2 to 3, and any other count is cut back to 2 and reported as "no result".
      if (ok && duk_get_top(ctx) != before + 1) {
        duk_set_top(ctx, before);
        ok = false;
        error = "no result";
      }
    }
    if (!ok) duk_push_error_object(ctx, DUK_ERR_ERROR, "%s failed%s%s", name.c_str(), error.empty() ? "" : ": ",
                                   error.c_str());
  }
  // Thrown outside the scope above, because duktape may unwind with longjmp, which would skip the
  // destructors of name and error.
  if (!ok) return duk_throw(ctx);
  return 1;
}

// Proxy traps: get(target, key, receiver), set(target, key, value, receiver), has(target, key).
duk_ret_t hostGet(duk_context* ctx) {
  if (!duk_is_string(ctx, 1) || duk_is_symbol(ctx, 1)) return 0;
  {
    Page& page = Page::of(ctx);
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    if (!object) return 0;
    // Methods win over properties of the same name. Each read makes a new function that holds the
    // target, so it works detached from the object, but two reads do not compare equal.
    if (object->hasMethod(page, name)) {
      duk_push_c_function(ctx, hostMethodCall, DUK_VARARGS);
      duk_dup(ctx, 0);
      duk_put_prop_string(ctx, -2, kTargetKey);
      duk_push_string(ctx, name.c_str());
      duk_put_prop_string(ctx, -2, kNameKey);
      return 1;
    }
    duk_idx_t before = duk_get_top(ctx);
    if (object->getProperty(page, name) && duk_get_top(ctx) == before + 1) return 1;
    duk_set_top(ctx, before);
  }
  return 0;
}

duk_ret_t hostSet(duk_context* ctx) {
  bool ok = false;
  if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    Page& page = Page::of(ctx);
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    ok = object && object->setProperty(page, name, 2);
  }
  if (!ok) return duk_error(ctx, DUK_ERR_TYPE_ERROR, "property cannot be set on a plug-in object");
  duk_push_true(ctx);
  return 1;
}

duk_ret_t hostHas(duk_context* ctx) {
  bool has = false;
  if (duk_is_string(ctx, 1) && !duk_is_symbol(ctx, 1)) {
    Page& page = Page::of(ctx);
    HostObject* object = holderOf(ctx, 0);
    std::string name = duk_get_string(ctx, 1);
    has = object && object->hasMethod(page, name);
  }
  duk_push_boolean(ctx, has);
  return 1;
}

}  // namespace

void Page::pushHostObject(std::shared_ptr<HostObject> object) {
  auto* holder = new HostHolder(std::move(object));
  duk_push_object(ctx_);  // target
  duk_push_pointer(ctx_, holder);
  duk_put_prop_string(ctx_, -2, kHolderKey);
  // The finalizer sits on the target, not on the proxy: method functions hold only the target, and
  // the host object must live as long as they do.
  duk_push_c_function(ctx_, hostTargetFinalizer, 1);
  duk_set_finalizer(ctx_, -2);
  duk_push_global_stash(ctx_);
  duk_get_prop_string(ctx_, -1, kHandlerKey);
  duk_remove(ctx_, -2);
  duk_push_proxy(ctx_, 0);
  // Hidden keys never reach the traps: the proxy itself names its holder for hostObjectAt.
  duk_push_pointer(ctx_, holder);
  duk_put_prop_string(ctx_, -2, kHolderKey);
}

HostObject* Page::hostObjectAt(duk_idx_t index) { return holderOf(ctx_, index); }

// ---- the engine ---------------------------------------------------------------------------

Page& Page::of(duk_context* ctx) {
  duk_push_global_stash(ctx);
  duk_get_prop_string(ctx, -1, kPageKey);
  auto* page = static_cast<Page*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return *page;
}

// A new heap with the page's slots in its stash: the page, the kept values, the proxy
// handler of host objects and the describer of uncaught errors.
void Page::startEngine() {
  ctx_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
  duk_context* ctx = ctx_;
  duk_push_global_stash(ctx);
  // The heap keeps this raw address, so the Page must not move while the engine runs.
  duk_push_pointer(ctx, this);
  duk_put_prop_string(ctx, -2, kPageKey);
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
}

void Page::stopEngine() {
  // Destroying the heap runs the finalizers of the targets still alive, which drop their shares of
  // the host objects, so whatever those objects' destructors use must still exist here.
  duk_destroy_heap(ctx_);
  ctx_ = nullptr;
}

}  // namespace hosts
