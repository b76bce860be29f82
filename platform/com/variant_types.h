// Which VARTYPEs this platform's VARIANT calls accept (shared by variant.cpp and convert.cpp).
#pragma once

#include "platform/com/variant.h"

namespace platform::com::detail {

// Types that hold a plain value: nothing to free, nothing to count.
constexpr bool isPlainType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_INT: case VT_UINT:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR: case VT_CY: case VT_DATE:
      return true;
    default:
      return false;
  }
}

constexpr bool isValidByValue(VARTYPE vt) {
  return isPlainType(vt) || vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH;
}

constexpr bool isValidType(VARTYPE vt) {
  if ((vt & VT_BYREF) == 0) return isValidByValue(vt);
  const VARTYPE base = vt & ~VT_BYREF;
  if (base == VT_EMPTY || base == VT_NULL) return false;
  return isValidByValue(base) || base == VT_VARIANT;
}

// Bytes of the value a VT_BYREF pointer of a plain type points at.
constexpr std::size_t plainSize(VARTYPE base) {
  switch (base) {
    case VT_I1: case VT_UI1:
      return 1;
    case VT_I2: case VT_UI2: case VT_BOOL:
      return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
      return 4;
    default:
      return 8;
  }
}

}  // namespace platform::com::detail
