#include "platform/com/unique.h"

#include <new>

namespace platform::com {

UniqueBstr UniqueBstr::from(platform::WideStringView s) {
  BSTR b = allocBstr(s);
  if (b == nullptr) throw std::bad_alloc();
  return UniqueBstr(b);
}

UniqueVariant UniqueVariant::adopt(VARIANT& v) noexcept {
  UniqueVariant out;
  static_cast<VARIANT&>(out) = v;
  VariantInit(&v);
  return out;
}

UniqueVariant UniqueVariant::fromI4(LONG value) noexcept {
  UniqueVariant out;
  out.vt = VT_I4;
  out.lVal = value;
  return out;
}

UniqueVariant UniqueVariant::fromBool(bool value) noexcept {
  UniqueVariant out;
  out.vt = VT_BOOL;
  out.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return out;
}

UniqueVariant UniqueVariant::fromString(platform::WideStringView s) {
  UniqueVariant out;
  out.bstrVal = UniqueBstr::from(s).release();
  out.vt = VT_BSTR;
  return out;
}

}  // namespace platform::com
