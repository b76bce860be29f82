// HRESULT plumbing: early-return macros, an exception that carries an HRESULT, and
// callGuarded, which keeps C++ exceptions from crossing a COM boundary.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/win/wintypes.h"

namespace platform::com {

// Thrown by code below a COM method to fail it with a specific HRESULT.
class HResultError : public std::runtime_error {
 public:
  explicit HResultError(HRESULT hr, const std::string& what = {});
  HRESULT hr() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

[[noreturn]] void throwHResult(HRESULT hr, const std::string& what = {});

// The HRESULT that the exception in flight stands for: HResultError its own,
// std::bad_alloc E_OUTOFMEMORY, std::invalid_argument E_INVALIDARG, anything else E_FAIL.
// Call only inside a catch block.
HRESULT hresultFromCaughtException() noexcept;

// Runs the body of a COM method: returns what it returns (S_OK for a void body) and turns
// any exception into its HRESULT.
template <class F>
HRESULT callGuarded(F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return S_OK;
    } else {
      return body();
    }
  } catch (...) {
    return hresultFromCaughtException();
  }
}

}  // namespace platform::com

#define RETURN_IF_FAILED(expr)                            \
  do {                                                    \
    const HRESULT bidhaven_hr_ = (expr);                  \
    if (FAILED(bidhaven_hr_)) return bidhaven_hr_;        \
  } while (0)

#define RETURN_HR_IF(hr, condition)   \
  do {                                \
    if (condition) return (hr);       \
  } while (0)

#define RETURN_HR_IF_NULL(hr, ptr)      \
  do {                                  \
    if ((ptr) == nullptr) return (hr);  \
  } while (0)

#define THROW_IF_FAILED(expr)                                              \
  do {                                                                     \
    const HRESULT bidhaven_hr_ = (expr);                                   \
    if (FAILED(bidhaven_hr_)) ::platform::com::throwHResult(bidhaven_hr_, #expr); \
  } while (0)
