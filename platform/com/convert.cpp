// VariantChangeType: the conversions that late-bound calls need between integers, reals,
// booleans, strings and object references.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "platform/com/interfaces.h"
#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/com/unique.h"
#include "platform/com/variant.h"
#include "platform/com/variant_types.h"

using platform::com::UniqueVariant;

namespace {

// A numeric source value, kept exact where it can be.
struct Number {
  // The kind says which field holds the value: i for Signed and Boolean (where true is -1), u for
  // Unsigned, d for Real. The other fields stay zero and must not be read.
  enum Kind { Signed, Unsigned, Real, Boolean } kind = Signed;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// VT_BOOL is left out on purpose: fromNumber turns a boolean target into a zero test, not a range
// check.
bool isIntegerType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool isUnsignedType(VARTYPE vt) {
  return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8 || vt == VT_UINT;
}

bool isNumericType(VARTYPE vt) { return isIntegerType(vt) || vt == VT_R4 || vt == VT_R8 || vt == VT_BOOL; }

// Range of an integer target; signed bounds as int64, unsigned maximum as uint64.
void integerRange(VARTYPE vt, int64_t& min, uint64_t& max) {
  // The default branch stands for VT_UI8, so callers must have established an integer type first,
  // as fromNumber does with isIntegerType.
  switch (vt) {
    case VT_I1: min = INT8_MIN, max = INT8_MAX; break;
    case VT_I2: min = INT16_MIN, max = INT16_MAX; break;
    case VT_I4: case VT_INT: min = INT32_MIN, max = INT32_MAX; break;
    case VT_I8: min = INT64_MIN, max = INT64_MAX; break;
    case VT_UI1: min = 0, max = UINT8_MAX; break;
    case VT_UI2: min = 0, max = UINT16_MAX; break;
    case VT_UI4: case VT_UINT: min = 0, max = UINT32_MAX; break;
    default: min = 0, max = UINT64_MAX; break;  // VT_UI8
  }
}

// Types without a case come out as Signed 0, so coerce has to deal with strings, objects, errors,
// Null, currency and dates before it calls this.
Number numberOf(const VARIANT& v) {
  Number n;
  switch (v.vt) {
    case VT_EMPTY: n.i = 0; break;
    case VT_I1: n.i = v.cVal; break;
    case VT_I2: n.i = v.iVal; break;
    case VT_I4: n.i = v.lVal; break;
    case VT_INT: n.i = v.intVal; break;
    case VT_I8: n.i = v.llVal; break;
    case VT_UI1: n.kind = Number::Unsigned, n.u = v.bVal; break;
    case VT_UI2: n.kind = Number::Unsigned, n.u = v.uiVal; break;
    case VT_UI4: n.kind = Number::Unsigned, n.u = v.ulVal; break;
    case VT_UINT: n.kind = Number::Unsigned, n.u = v.uintVal; break;
    case VT_UI8: n.kind = Number::Unsigned, n.u = v.ullVal; break;
    case VT_R4: n.kind = Number::Real, n.d = v.fltVal; break;
    case VT_R8: n.kind = Number::Real, n.d = v.dblVal; break;
    // Whatever non-zero pattern boolVal holds is normalised to -1, so a stored 1 also converts to
    // -1 in a signed target.
    case VT_BOOL: n.kind = Number::Boolean, n.i = v.boolVal != VARIANT_FALSE ? -1 : 0; break;
    default: break;
  }
  return n;
}

// Round half to even, as OLE Automation rounds reals into integers (2.5 -> 2, 3.5 -> 4).
double roundHalfEven(double x) {
  // Works for negatives because floor goes down: -2.5 gives f = -3 and diff 0.5, and -3 is odd, so
  // the result is -2. An infinity comes back as an infinity for the caller's range check.
  const double f = std::floor(x);
  const double diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// Expects v to be in range for vt already; the casts below would silently cut off a larger value.
void storeSigned(VARIANT& out, VARTYPE vt, int64_t v) {
  // Clears all eight bytes of the value first, so that a narrow store leaves no stale bytes beside
  // it.
  out.llVal = 0;
  switch (vt) {
    case VT_I1: out.cVal = static_cast<CHAR>(v); break;
    case VT_I2: out.iVal = static_cast<SHORT>(v); break;
    case VT_I4: out.lVal = static_cast<LONG>(v); break;
    case VT_INT: out.intVal = static_cast<INT>(v); break;
    default: out.llVal = v; break;
  }
  out.vt = vt;
}

void storeUnsigned(VARIANT& out, VARTYPE vt, uint64_t v) {
  out.llVal = 0;
  switch (vt) {
    case VT_UI1: out.bVal = static_cast<BYTE>(v); break;
    case VT_UI2: out.uiVal = static_cast<USHORT>(v); break;
    case VT_UI4: out.ulVal = static_cast<ULONG>(v); break;
    case VT_UINT: out.uintVal = static_cast<UINT>(v); break;
    default: out.ullVal = v; break;
  }
  out.vt = vt;
}

HRESULT toInteger(const Number& n, VARTYPE vt, VARIANT& out) {
  int64_t min;
  uint64_t max;
  integerRange(vt, min, max);
  const bool unsignedTarget = isUnsignedType(vt);
  // Without this case True, held as -1, would be refused as negative. Instead it becomes 255 for
  // VT_UI1 and 4294967295 for VT_UI4.
  if (n.kind == Number::Boolean && unsignedTarget) {
    // VARIANT_TRUE is all bits set; an unsigned target keeps them all.
    storeUnsigned(out, vt, n.i != 0 ? max : 0);
    return S_OK;
  }
  // The source is carried in two forms: sv is read for signed targets, uv for unsigned ones, and
  // negative marks a value that uv cannot express.
  bool negative = false;
  int64_t sv = 0;
  uint64_t uv = 0;
  switch (n.kind) {
    case Number::Signed:
    case Number::Boolean:
      negative = n.i < 0;
      sv = n.i;
      uv = negative ? 0 : static_cast<uint64_t>(n.i);
      break;
    case Number::Unsigned:
      uv = n.u;
      // Above INT64_MAX the value has no signed form, so a signed target must fail here. For an
      // unsigned target the cast to sv may wrap, but sv is then not read.
      if (uv > static_cast<uint64_t>(INT64_MAX) && !unsignedTarget) return DISP_E_OVERFLOW;
      sv = static_cast<int64_t>(uv);
      break;
    case Number::Real: {
      // NaN compares false with everything, so it would slip through the range test below and
      // reach an undefined cast.
      if (std::isnan(n.d)) return DISP_E_OVERFLOW;
      const double r = roundHalfEven(n.d);
      constexpr double kTwo63 = 9223372036854775808.0;
      constexpr double kTwo64 = 18446744073709551616.0;
      // Must come before the casts, which are undefined for doubles outside the integer type. Both
      // limits are powers of two and thus exact as doubles; -2^63 itself is allowed, 2^64 is not.
      // Infinities end here too.
      if (r < -kTwo63 || r >= kTwo64) return DISP_E_OVERFLOW;
      // The sign is taken after rounding: -0.5 rounds to zero and is accepted by an unsigned
      // target, while -0.6 rounds to -1 and overflows. At the other end 255.5 rounds to 256 and
      // overflows VT_UI1.
      negative = r < 0;
      if (negative) {
        sv = static_cast<int64_t>(r);
      } else {
        uv = static_cast<uint64_t>(r);
        if (uv > static_cast<uint64_t>(INT64_MAX) && !unsignedTarget) return DISP_E_OVERFLOW;
        sv = static_cast<int64_t>(uv);
      }
      break;
    }
  }
  if (unsignedTarget) {
    if (negative || uv > max) return DISP_E_OVERFLOW;
    storeUnsigned(out, vt, uv);
  } else {
    // max is unsigned, so it is compared only when sv is not negative; a negative sv cast to
    // uint64_t would look huge. For VT_I1, -128 passes and 128 fails.
    if (sv < min || (sv >= 0 && static_cast<uint64_t>(sv) > max)) return DISP_E_OVERFLOW;
    storeSigned(out, vt, sv);
  }
  return S_OK;
}

// 64-bit integers beyond 2^53 may lose low digits here. True becomes -1.0.
double asDouble(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Real: return n.d;
    default: return static_cast<double>(n.i);
  }
}

// Tests the unrounded value, so 0.4 is True although it would convert to integer 0. NaN also
// counts as True.
bool isNonZero(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return n.u != 0;
    case Number::Real: return n.d != 0;
    default: return n.i != 0;
  }
}

HRESULT fromNumber(const Number& n, VARTYPE vt, VARIANT& out) {
  if (isIntegerType(vt)) return toInteger(n, vt, out);
  // vt is written only after success, so a failure below leaves the type of out as it was.
  out.llVal = 0;
  switch (vt) {
    case VT_R8:
      out.dblVal = asDouble(n);
      break;
    case VT_R4: {
      const double d = asDouble(n);
      // Only finite doubles can overflow a float, 1e39 for example; infinities and NaN pass
      // through as themselves.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<float>(d);
      break;
    }
    case VT_BOOL:
      out.boolVal = isNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  out.vt = vt;
  return S_OK;
}

// ---- text ----

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0xA0; }

// Returns a view into the caller's characters, which must outlive it.
std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only s is folded, so ascii must be given in lower case.
bool equalsIgnoringCase(std::u16string_view s, std::string_view ascii) {
  if (s.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(ascii[i])) return false;
  }
  return true;
}

// Reads a number written under invariant rules: [sign] digits [. digits] [e [sign] digits],
// surrounding white space allowed. Integers stay exact; anything else becomes a double.
HRESULT parseNumber(std::u16string_view text, Number& n) {
  const std::u16string_view s = trim(text);
  std::string a;  // ASCII copy for from_chars
  std::size_t i = 0;
  bool negative = false;
  // A plus sign is skipped and not copied, because from_chars does not accept one.
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  if (negative) a += '-';
  std::size_t intDigits = 0, fracDigits = 0;
  int firstNonZero = 0;  // decimal magnitude of the leading non-zero digit, 0 = none yet
  bool seenNonZero = false;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    // Leading zeros do not count: "0012" ends with firstNonZero at 2.
    if (!seenNonZero && s[i] != u'0') seenNonZero = true, firstNonZero = 1;
    else if (seenNonZero) ++firstNonZero;
    a += static_cast<char>(s[i++]);
    ++intDigits;
  }
  bool real = false;
  if (i < s.size() && s[i] == u'.') {
    real = true;
    a += '.';
    ++i;
    int pos = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      --pos;
      // Continues the same scale to the right of the point: "0.5" gives 0 and "0.05" gives -1.
      if (!seenNonZero && s[i] != u'0') seenNonZero = true, firstNonZero = pos + 1;
      a += static_cast<char>(s[i++]);
      ++fracDigits;
    }
  }
  // One digit on either side of the point is enough, so "5." and ".5" are numbers, while an empty
  // string, "-" and "." are not.
  if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
  long exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    real = true;
    a += 'e';
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
      expNegative = s[i] == u'-';
      a += static_cast<char>(s[i++]);
    }
    std::size_t expDigits = 0;
    while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
      // Stops growing at six digits so that a long exponent cannot overflow the variable;
      // from_chars still sees every digit through a.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
      a += static_cast<char>(s[i++]);
      ++expDigits;
    }
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
    if (expNegative) exponent = -exponent;
  }
  // Anything left over, as in "12abc" or "1,000", makes the whole text invalid.
  if (i != s.size()) return DISP_E_TYPEMISMATCH;

  const char* first = a.data();
  const char* last = a.data() + a.size();
  if (!real) {
    // Non-negative text is read as unsigned so that values up to 2^64 - 1 stay exact, and negative
    // text as signed, down to -2^63.
    if (negative) {
      n.kind = Number::Signed;
      if (std::from_chars(first, last, n.i).ec == std::errc()) return S_OK;
    } else {
      n.kind = Number::Unsigned;
      if (std::from_chars(first, last, n.u).ec == std::errc()) return S_OK;
    }
    // Too long for 64 bits: read it as a real, which any target then range-checks.
  }
  n.kind = Number::Real;
  const auto r = std::from_chars(first, last, n.d);
  // from_chars reports the same error for too large and too small and leaves n.d unset, so the
  // decimal magnitude decides: "1e400" gives 1 + 400 > 0, an overflow, and "1e-400" gives -399, a
  // zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large overflows; too small is zero.
    if (seenNonZero && firstNonZero + exponent > 0) return DISP_E_OVERFLOW;
    n.d = negative ? -0.0 : 0.0;
    return S_OK;
  }
  return r.ec == std::errc() ? S_OK : DISP_E_TYPEMISMATCH;
}

// precision counts significant digits, and the general format drops trailing zeros: at 15 digits
// 0.1 + 0.2 prints as "0.3", and 1e15 as "1E+15". to_chars ignores the locale, so the point is
// always ".".
std::u16string formatReal(double d, int precision) {
  if (d == 0) d = 0;  // no "-0"
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  std::u16string out;
  for (const char* p = buf; p != r.ptr; ++p) out += static_cast<char16_t>(*p == 'e' ? 'E' : *p);
  return out;
}

std::u16string formatNumber(const VARIANT& v, USHORT flags) {
  const Number n = numberOf(v);
  switch (n.kind) {
    case Number::Boolean:
      if (flags & VARIANT_ALPHABOOL) return n.i != 0 ? u"True" : u"False";
      return n.i != 0 ? u"-1" : u"0";
    case Number::Signed: return platform::com::toUtf16(std::to_string(n.i));
    case Number::Unsigned: return platform::com::toUtf16(std::to_string(n.u));
    // A float widened to double shows its rounding error at 15 digits (0.1f as 0.100000001490116),
    // hence 7 for VT_R4.
    case Number::Real: return formatReal(n.d, v.vt == VT_R4 ? 7 : 15);
  }
  return {};
}

HRESULT fromString(BSTR s, VARTYPE vt, VARIANT& out) {
  const std::u16string_view text = platform::com::bstrView(s);
  // Words are tried first; other text falls through to the number rules, so "2" becomes True and
  // "yes" is a type mismatch.
  if (vt == VT_BOOL) {
    const auto t = trim(text);
    if (equalsIgnoringCase(t, "true") || equalsIgnoringCase(t, "false")) {
      out.llVal = 0;
      out.boolVal = equalsIgnoringCase(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
      out.vt = VT_BOOL;
      return S_OK;
    }
  }
  Number n;
  const HRESULT hr = parseNumber(text, n);
  if (FAILED(hr)) return hr;
  if (n.kind == Number::Real && !std::isfinite(n.d)) return DISP_E_OVERFLOW;
  return fromNumber(n, vt, out);
}

// The value property (DISPID_VALUE) of an object, read for conversion.
HRESULT valueOf(IDispatch* disp, LCID lcid, VARIANT& out) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return disp->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr);
}

// in: a by-value variant of a supported type.
HRESULT coerce(VARIANT& out, const VARIANT& in, LCID lcid, USHORT flags, VARTYPE vt) {
  // out must arrive empty, since results are stored over it without clearing. The order of the
  // tests below matters: each one relies on the types already handled above it.
  if (in.vt == vt) return VariantCopy(&out, &in);
  // Comes before the Null check, so even a Null source converts to Empty.
  if (vt == VT_EMPTY) return S_OK;  // out is already empty
  if (vt == VT_NULL) {
    if (in.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (in.vt == VT_NULL) return DISP_E_TYPEMISMATCH;

  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (in.vt == VT_EMPTY) {
      out.punkVal = nullptr;
      out.vt = vt;
      return S_OK;
    }
    if (in.vt != VT_UNKNOWN && in.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    // p stays null for a null reference, which converts to a null reference of the target type.
    // Otherwise QueryInterface supplies a counted reference that out takes over, so no AddRef
    // follows.
    void* p = nullptr;
    if (in.punkVal != nullptr) {
      const HRESULT hr = in.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr)) return hr;
    }
    out.punkVal = static_cast<IUnknown*>(p);
    out.vt = vt;
    return S_OK;
  }
  if (in.vt == VT_DISPATCH) {
    if ((flags & VARIANT_NOVALUEPROP) || in.pdispVal == nullptr) return DISP_E_TYPEMISMATCH;
    UniqueVariant value;
    const HRESULT hr = valueOf(in.pdispVal, lcid, *value.addressof());
    if (FAILED(hr)) return hr;
    // Refusing an object as the property's value keeps the recursion below to one level.
    if (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN || !platform::com::detail::isValidByValue(value.vt)) {
      return DISP_E_TYPEMISMATCH;
    }
    return coerce(out, value, lcid, flags, vt);
  }
  if (in.vt == VT_UNKNOWN || in.vt == VT_ERROR || vt == VT_ERROR) return DISP_E_TYPEMISMATCH;
  if (in.vt == VT_CY || in.vt == VT_DATE || vt == VT_CY || vt == VT_DATE) return DISP_E_BADVARTYPE;

  if (vt == VT_BSTR) {
    // Empty becomes a zero-length string here, not the "0" that numberOf would lead to. That
    // string is a real allocation, so a null bstrVal below can only mean failure.
    if (in.vt == VT_EMPTY) {
      out.bstrVal = SysAllocStringLen(u"", 0);
    } else {
      out.bstrVal = platform::com::allocBstr(formatNumber(in, flags));
    }
    if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  }
  // Lets through just the targets that fromNumber can produce.
  if (!isNumericType(vt)) return DISP_E_BADVARTYPE;
  if (in.vt == VT_BSTR) return fromString(in.bstrVal, vt, out);
  return fromNumber(numberOf(in), vt, out);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID lcid, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // The source may be a by-reference variant, but the target type must be a by-value one.
  if (!platform::com::detail::isValidByValue(vt) || !platform::com::detail::isValidType(src->vt)) {
    return DISP_E_BADVARTYPE;
  }
  if ((src->vt & VT_BYREF) && src->byref == nullptr) return DISP_E_TYPEMISMATCH;
  // The source is copied, with any reference followed, before dest is cleared, so dest and src may
  // be the same variant.
  return platform::com::callGuarded([&]() -> HRESULT {
    UniqueVariant value;
    RETURN_IF_FAILED(VariantCopyInd(value.addressof(), src));
    UniqueVariant converted;
    RETURN_IF_FAILED(coerce(*converted.addressof(), value, lcid, flags, vt));
    // dest is touched only now, so a failed conversion leaves it as it was.
    RETURN_IF_FAILED(VariantClear(dest));
    *dest = converted.release();
    return S_OK;
  });
}

// The locale only reaches an object's Invoke when its value property is read; numbers and text
// convert the same way under any locale.
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}
