// Owners for a BSTR and a VARIANT: freed (SysFreeString / VariantClear) when they go.
#pragma once

#include <string_view>
#include <utility>

#include "platform/win/widestring.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace platform::com {

class UniqueBstr {
 public:
  UniqueBstr() noexcept = default;
  // Takes ownership of b.
  explicit UniqueBstr(BSTR b) noexcept : b_(b) {}
  UniqueBstr(UniqueBstr&& other) noexcept : b_(other.release()) {}
  UniqueBstr& operator=(UniqueBstr&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueBstr(const UniqueBstr&) = delete;
  UniqueBstr& operator=(const UniqueBstr&) = delete;
  ~UniqueBstr() { SysFreeString(b_); }

  // A copy of s; throws std::bad_alloc when memory runs out.
  static UniqueBstr from(platform::WideStringView s);

  BSTR get() const noexcept { return b_; }
  // Frees the held string and returns the slot for an out-parameter.
  BSTR* put() noexcept {
    reset();
    return &b_;
  }
  [[nodiscard]] BSTR release() noexcept { return std::exchange(b_, nullptr); }
  void reset(BSTR b = nullptr) noexcept { SysFreeString(std::exchange(b_, b)); }

  UINT length() const noexcept { return SysStringLen(b_); }
  platform::WideStringView view() const noexcept { return bstrView(b_); }
  explicit operator bool() const noexcept { return b_ != nullptr; }

 private:
  BSTR b_ = nullptr;
};

// A VARIANT that clears itself. It is a VARIANT (fields vt, lVal, ... read directly) and
// passes as VARIANT* through addressof().
class UniqueVariant : public VARIANT {
 public:
  UniqueVariant() noexcept { VariantInit(this); }
  UniqueVariant(UniqueVariant&& other) noexcept : VARIANT(other) { VariantInit(&other); }
  UniqueVariant& operator=(UniqueVariant&& other) noexcept {
    if (this != &other) {
      reset();
      static_cast<VARIANT&>(*this) = other;
      VariantInit(&other);
    }
    return *this;
  }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;
  ~UniqueVariant() { VariantClear(this); }

  // Takes over what v owns and leaves v empty.
  static UniqueVariant adopt(VARIANT& v) noexcept;
  static UniqueVariant fromI4(LONG value) noexcept;
  static UniqueVariant fromBool(bool value) noexcept;
  // A VT_BSTR copy of s; throws std::bad_alloc when memory runs out.
  static UniqueVariant fromString(platform::WideStringView s);

  VARIANT* addressof() noexcept { return this; }
  const VARIANT* addressof() const noexcept { return this; }
  // Clears the value and returns the slot for an out-parameter.
  VARIANT* reset_and_addressof() noexcept {
    reset();
    return this;
  }
  void reset() noexcept { VariantClear(this); }
  // Hands the value to the caller, who then owns it.
  [[nodiscard]] VARIANT release() noexcept {
    VARIANT v = *this;
    VariantInit(this);
    return v;
  }
};

}  // namespace platform::com
