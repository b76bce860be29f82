/*
 * Turns HRESULTs into exceptions with readable messages, and maps a caught exception back to an
 * HRESULT for a COM caller.
 */
#include "platform/com/result.h"

#include <cstdio>

namespace platform::com {

namespace {
std::string describe(HRESULT hr, const std::string& what) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  // E_FAIL with "Load" gives "Load failed with 0x80004005".
  return what.empty() ? std::string("HRESULT ") + code : what + " failed with " + code;
}
}  // namespace

HResultError::HResultError(HRESULT hr, const std::string& what) : std::runtime_error(describe(hr, what)), hr_(hr) {}

void throwHResult(HRESULT hr, const std::string& what) { throw HResultError(hr, what); }

HRESULT hresultFromCaughtException() noexcept {
  try {
    // Rethrows so the handlers below can sort by type; with no exception in flight this would end
    // in std::terminate.
    throw;
  } catch (const HResultError& e) {
    // An exception is a failure even if it was given a success code.
    return FAILED(e.hr()) ? e.hr() : E_FAIL;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace platform::com
