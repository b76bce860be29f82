// The plug-in's value conversion on any input: page values into VARIANTs (the table towards the
// helper component) and VARIANTs back into page values (the table towards the page). Never a
// crash or a leak, every value lands as its table says, and text survives the trip both ways.
//
// Input: records, each a selector byte and its payload (a short input ends the run):
//   even selector: a page value: type byte (NPVariant types 0..6, 7 for none of them; modulo 8),
//     then bool 1 byte, int32 4, double 8, string a length byte and that many bytes;
//   odd selector: a VARIANT: vt (2 bytes, little-endian), then VT_R4 4 bytes, VT_R8 8,
//     VT_BOOL 2, VT_INT 4, VT_I4 4, VT_BSTR a length byte and that many UTF-16 units; any other
//     vt carries nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "npgate/ScriptableObject.h"
#include "platform/com/com.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t left;
  bool take(void* out, size_t n) {
    if (left < n) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

bool wellFormedUtf16(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view stringOf(const NPVariant& v) {
  return {v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length};
}

// Page value -> VARIANT, by the first table; a string also makes the trip back.
void pageValue(Reader& in) {
  uint8_t type = 0;
  if (!in.take(&type, 1)) return;
  type %= 8;  // a browser makes types 0 to 6; 7 stands for anything else
  NPVariant from;
  VOID_TO_NPVARIANT(from);
  std::string bytes;
  switch (type) {
    case NPVariantType_Bool: {
      uint8_t b = 0;
      if (!in.take(&b, 1)) return;
      BOOLEAN_TO_NPVARIANT(b != 0, from);
      break;
    }
    case NPVariantType_Int32: {
      int32_t i = 0;
      if (!in.take(&i, 4)) return;
      INT32_TO_NPVARIANT(i, from);
      break;
    }
    case NPVariantType_Double: {
      double d = 0;
      if (!in.take(&d, 8)) return;
      DOUBLE_TO_NPVARIANT(d, from);
      break;
    }
    case NPVariantType_String: {
      uint8_t n = 0;
      if (!in.take(&n, 1)) return;
      bytes.resize(n);
      if (!in.take(bytes.data(), n)) return;
      STRINGN_TO_NPVARIANT(bytes.data(), static_cast<uint32_t>(bytes.size()), from);
      break;
    }
    case NPVariantType_Null: NULL_TO_NPVARIANT(from); break;
    case NPVariantType_Object: OBJECT_TO_NPVARIANT(nullptr, from); break;
    default: from.type = static_cast<NPVariantType>(type); break;
  }

  VARIANT to;
  VariantInit(&to);
  npgate::ToVariant(from, to);
  switch (type) {
    case NPVariantType_Bool:
      check(to.vt == VT_BOOL && to.boolVal == (from.value.boolValue ? VARIANT_TRUE : VARIANT_FALSE));
      break;
    case NPVariantType_Int32: check(to.vt == VT_I4 && to.lVal == from.value.intValue); break;
    case NPVariantType_Double:
      check(to.vt == VT_R8 && std::memcmp(&to.dblVal, &from.value.doubleValue, sizeof(double)) == 0);
      break;
    case NPVariantType_String: {
      check(to.vt == VT_BSTR);
      const std::u16string_view text(to.bstrVal, SysStringLen(to.bstrVal));
      check(text.find(u'\0') == std::u16string_view::npos);
      check(text.size() <= bytes.size());
      // Text before the first NUL that is well-formed comes back byte for byte.
      const std::string_view sent = std::string_view(bytes).substr(0, bytes.find('\0'));
      NPVariant back;
      VOID_TO_NPVARIANT(back);
      npgate::FromVariant(to, back);
      check(NPVARIANT_IS_STRING(back));
      check(back.value.stringValue.UTF8Characters[back.value.stringValue.UTF8Length] == '\0');
      check(validUtf8(stringOf(back)));
      if (validUtf8(sent)) check(stringOf(back) == sent);
      std::free(const_cast<NPUTF8*>(back.value.stringValue.UTF8Characters));
      break;
    }
    default: check(to.vt == VT_EMPTY); break;
  }
  VariantClear(&to);
}

// VARIANT -> page value, by the second table.
void comValue(Reader& in) {
  uint16_t vt = 0;
  if (!in.take(&vt, 2)) return;
  VARIANT from;
  VariantInit(&from);
  from.vt = vt;
  std::u16string units;
  switch (vt) {
    case VT_R4: if (!in.take(&from.fltVal, 4)) return; break;
    case VT_R8: if (!in.take(&from.dblVal, 8)) return; break;
    case VT_BOOL: if (!in.take(&from.boolVal, 2)) return; break;
    case VT_INT: if (!in.take(&from.intVal, 4)) return; break;
    case VT_I4: if (!in.take(&from.lVal, 4)) return; break;
    case VT_BSTR: {
      uint8_t n = 0;
      if (!in.take(&n, 1)) return;
      units.resize(n);
      if (!in.take(units.data(), 2u * n)) return;
      from.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
      if (!from.bstrVal) return;
      break;
    }
    default: break;  // nothing in the value is read for these
  }

  NPVariant to;
  VOID_TO_NPVARIANT(to);
  npgate::FromVariant(from, to);
  switch (vt) {
    case VT_EMPTY: check(NPVARIANT_IS_VOID(to)); break;
    case VT_R4: {
      const double want = static_cast<double>(from.fltVal);
      check(NPVARIANT_IS_DOUBLE(to) && std::memcmp(&to.value.doubleValue, &want, sizeof want) == 0);
      break;
    }
    case VT_R8:
      check(NPVARIANT_IS_DOUBLE(to) && std::memcmp(&to.value.doubleValue, &from.dblVal, sizeof(double)) == 0);
      break;
    case VT_BOOL: check(NPVARIANT_IS_BOOLEAN(to) && to.value.boolValue == (from.boolVal != 0)); break;
    case VT_INT: check(NPVARIANT_IS_INT32(to) && to.value.intValue == from.intVal); break;
    case VT_BSTR: {
      check(NPVARIANT_IS_STRING(to));
      const std::string_view text = stringOf(to);
      check(to.value.stringValue.UTF8Characters[text.size()] == '\0');
      check(text.find('\0') == std::string_view::npos && validUtf8(text));
      // Well-formed text up to the first NUL makes the trip back unchanged.
      const std::u16string_view sent = std::u16string_view(units).substr(0, units.find(u'\0'));
      if (wellFormedUtf16(sent)) {
        VARIANT back;
        VariantInit(&back);
        npgate::ToVariant(to, back);
        check(back.vt == VT_BSTR && std::u16string_view(back.bstrVal, SysStringLen(back.bstrVal)) == sent);
        VariantClear(&back);
      }
      std::free(const_cast<NPUTF8*>(to.value.stringValue.UTF8Characters));
      SysFreeString(from.bstrVal);
      break;
    }
    default: check(NPVARIANT_IS_VOID(to)); break;  // VT_I4 and VT_NULL among them
  }
}

void* browserAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void browserFree(void* p) { std::free(p); }

}  // namespace

extern "C" NPError NP_Initialize(NPNetscapeFuncs* bFuncs);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The browser's allocator, which the plug-in uses for the strings it hands back.
  static NPNetscapeFuncs browser{};
  browser.size = sizeof browser;
  browser.version = NP_VERSION_MINOR;
  browser.memalloc = browserAlloc;
  browser.memfree = browserFree;
  return NP_Initialize(&browser) == NPERR_NO_ERROR ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  uint8_t selector = 0;
  while (in.take(&selector, 1)) {
    if (selector % 2 == 0)
      pageValue(in);
    else
      comValue(in);
  }
  return 0;
}
