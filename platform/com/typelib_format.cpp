/*
 * Converts a Library model to and from a little-endian byte image and checks the rules that both
 * directions rely on. encode validates the model before writing a byte; decode reads the same
 * fields in the same order through a bounds-checked Reader, then validates the result before
 * handing it out. The field order in encode, in decode and its read helpers, and in the kMin sizes
 * describes one layout, so a change to one needs the same change in the others. Checks report a
 * problem as a message, and an empty string means success.
 */
#include "platform/com/typelib_format.h"

#include <cstring>
#include <stdexcept>

#include "platform/com/text.h"

namespace platform::com::tlb {

// Folds A-Z only, so "Value" equals "VALUE" while accented or other non-ASCII letters must match
// exactly. Comparing sizes first is valid because this folding keeps the length.
bool sameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// Expects the type with VT_BYREF already removed; a value that still carries a modifier bit
// matches no case and is refused.
bool isParamBaseType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT:
    case VT_R4: case VT_R8: case VT_BOOL: case VT_ERROR: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: case VT_VARIANT:
      return true;
    default:
      return false;
  }
}

namespace {

std::string u8(std::u16string_view s) { return toUtf8(s); }

// Returns the first broken rule as a message. Clashes between members are left to checkType, which
// can see the whole member list.
std::string checkFunction(const Type& t, const Function& f) {
  const std::string where = "member '" + u8(t.name) + "." + u8(f.name) + "'";
  if (f.name.empty()) return "a member of '" + u8(t.name) + "' has no name";
  if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET && f.invkind != INVOKE_PROPERTYPUT &&
      f.invkind != INVOKE_PROPERTYPUTREF) {
    return where + ": unknown invoke kind";
  }
  bool sawOptional = false;
  std::size_t inParams = 0;
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    const Param& p = f.params[i];
    const std::string pw = where + " parameter '" + u8(p.name) + "'";
    if (p.name.empty()) return where + ": parameter " + std::to_string(i + 1) + " has no name";
    for (std::size_t j = 0; j < i; ++j) {
      if (sameName(f.params[j].name, p.name)) return pw + ": name used twice";
    }
    const bool byRef = (p.vt & VT_BYREF) != 0;
    const VARTYPE base = p.vt & ~VT_BYREF;
    // The mask rejects modifiers other than VT_BYREF before the base type counts. VT_BYREF|VT_BSTR
    // (0x4008) leaves base 8 and passes, while VT_ARRAY|VT_BSTR (0x2008) fails on the array bit.
    if ((p.vt & ~(VT_BYREF | VT_TYPEMASK)) != 0 || !isParamBaseType(base)) return pw + ": unsupported type";
    if ((p.flags & ~(PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL | PARAMFLAG_FOPT)) != 0) {
      return pw + ": unsupported attribute";
    }
    if ((p.flags & PARAMFLAG_FOUT) && !byRef) return pw + ": [out] needs a pointer type";
    if (p.flags & PARAMFLAG_FRETVAL) {
      if (!(p.flags & PARAMFLAG_FOUT) || !byRef) return pw + ": [retval] needs [out] and a pointer type";
      if (i + 1 != f.params.size()) return pw + ": [retval] must be the last parameter";
      if (p.flags & PARAMFLAG_FOPT) return pw + ": [retval] cannot be [optional]";
      if (f.invkind == INVOKE_PROPERTYPUT || f.invkind == INVOKE_PROPERTYPUTREF) {
        return where + ": a property put has no [retval]";
      }
      // A [retval] is neither counted as an input nor held to the optional ordering, so it may
      // follow [optional] parameters.
      continue;
    }
    ++inParams;
    if (p.flags & PARAMFLAG_FOPT) {
      // The comparison uses the base type, so a VARIANT passed by reference may be optional too.
      if (base != VT_VARIANT) return pw + ": [optional] needs the type VARIANT";
      sawOptional = true;
    } else if (sawOptional) {
      return pw + ": a required parameter follows an [optional] one";
    }
  }
  if ((f.invkind == INVOKE_PROPERTYPUT || f.invkind == INVOKE_PROPERTYPUTREF) && inParams == 0) {
    return where + ": a property put needs the value parameter";
  }
  return {};
}

std::string checkType(const Library& lib, const Type& t) {
  const std::string where = "type '" + u8(t.name) + "'";
  if (t.name.empty()) return "a type has no name";
  if (t.guid == GUID_NULL) return where + ": no uuid";
  if (t.kind == TKIND_COCLASS) {
    if (t.base != Base::None || !t.functions.empty()) return where + ": a coclass has no base and no members";
    if (t.flags & TYPEFLAG_FDUAL) return where + ": a coclass cannot be dual";
    for (std::size_t i = 0; i < t.impls.size(); ++i) {
      const ImplRef& r = t.impls[i];
      // This bound must be tested before the lookup below: the index comes straight from the file,
      // and with 3 types an index of 3 is already out of range.
      if (r.type >= lib.types.size()) return where + ": implements a type that does not exist";
      const TYPEKIND k = lib.types[r.type].kind;
      if (k != TKIND_INTERFACE && k != TKIND_DISPATCH) return where + ": implements something that is not an interface";
      if ((r.flags & ~(IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE | IMPLTYPEFLAG_FRESTRICTED |
                       IMPLTYPEFLAG_FDEFAULTVTABLE)) != 0) {
        return where + ": unknown interface attribute";
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (t.impls[j].type == r.type) return where + ": lists an interface twice";
      }
    }
    return {};
  }
  if (t.kind != TKIND_INTERFACE && t.kind != TKIND_DISPATCH) return where + ": unsupported kind";
  if (!t.impls.empty()) return where + ": only a coclass implements interfaces";
  const bool dispatchable = t.kind == TKIND_DISPATCH || (t.flags & TYPEFLAG_FDUAL);
  // In the model a dual interface is TKIND_INTERFACE plus TYPEFLAG_FDUAL; TKIND_DISPATCH is kept
  // for dispatch-only interfaces, so the two together contradict each other.
  if (t.kind == TKIND_DISPATCH && (t.flags & TYPEFLAG_FDUAL)) return where + ": dispatch-only cannot be dual";
  if (t.base == Base::None) return where + ": an interface needs a base";
  if (dispatchable && t.base != Base::IDispatch) return where + ": a dual or dispatch-only interface derives from IDispatch";
  if (t.base != Base::IUnknown && t.base != Base::IDispatch) return where + ": unknown base";
  for (std::size_t i = 0; i < t.functions.size(); ++i) {
    const Function& f = t.functions[i];
    if (auto e = checkFunction(t, f); !e.empty()) return e;
    for (std::size_t j = 0; j < i; ++j) {
      const Function& g = t.functions[j];
      // Sharing an id is allowed when the invoke kinds differ, which is how a property's get and
      // put form one member.
      if (g.memid == f.memid && g.invkind == f.invkind) {
        return where + ": the id " + std::to_string(f.memid) + " is used twice";
      }
      // Spelling is compared exactly here: a get "Value" and a put "value" with the same id are
      // refused.
      if (g.memid == f.memid && g.name != f.name) {
        return where + ": the id " + std::to_string(f.memid) + " has two names";
      }
      // Case is ignored here, so "Value" with id 1 and "value" with id 2 clash; a lookup by name
      // that ignores case could not choose between them.
      if (g.memid != f.memid && sameName(g.name, f.name)) {
        return where + ": the name '" + u8(f.name) + "' has two ids";
      }
    }
  }
  return {};
}

// ---- writing ----

class Writer {
 public:
  void u8v(uint8_t v) { out_.push_back(v); }
  // Low byte first, whatever the host's byte order; the wider writers build on this one.
  void u16v(uint16_t v) {
    u8v(static_cast<uint8_t>(v));
    u8v(static_cast<uint8_t>(v >> 8));
  }
  void u32v(uint32_t v) {
    u16v(static_cast<uint16_t>(v));
    u16v(static_cast<uint16_t>(v >> 16));
  }
  void guid(const GUID& g) {
    u32v(g.Data1);
    u16v(g.Data2);
    u16v(g.Data3);
    for (uint8_t b : g.Data4) u8v(b);
  }
  // The length prefix counts UTF-8 bytes, not UTF-16 units, and no terminator follows. "é" is one
  // unit but is written as length 2 and two bytes.
  void str(std::u16string_view s) {
    const std::string utf8 = toUtf8(s);
    u32v(static_cast<uint32_t>(utf8.size()));
    out_.insert(out_.end(), utf8.begin(), utf8.end());
  }
  // Overwrites four bytes that must already have been written; it does not grow the buffer.
  void patchU32(std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::size_t size() const { return out_.size(); }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// ---- reading ----

// Smallest encoded sizes, used to check a count against the bytes left before reserving.
constexpr std::size_t kMinString = 4;
constexpr std::size_t kMinParam = kMinString + 2 + 2;
constexpr std::size_t kMinFunction = 4 + 2 + 2 + 2 * kMinString + 4;
constexpr std::size_t kMinImpl = 8;
// Adds up to 44: the fixed fields, two empty strings and two zero counts. If a field is added to
// the format this sum must follow; a value above the true minimum would make count refuse valid
// files.
constexpr std::size_t kMinType = 1 + 1 + 2 + 16 + 2 + 2 + 4 + 2 * kMinString + 4 + 4;

// Failure is sticky: the first one is kept with its offset, and later reads return zero or empty
// without moving. Callers can therefore read a run of fields and test failed() once afterwards.
// The bytes are borrowed, so they must outlive the reader.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}

  bool failed() const { return !why_.empty(); }
  const std::string& why() const { return why_; }
  std::size_t left() const { return b_.size() - pos_; }
  void fail(const std::string& why) {
    if (why_.empty()) why_ = why + " (at byte " + std::to_string(pos_) + ")";
  }

  uint8_t u8v() {
    if (!need(1)) return 0;
    return b_[pos_++];
  }
  uint16_t u16v() {
    if (!need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  uint32_t u32v() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    // Starts from the highest byte, so 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | b_[pos_ + i];
    pos_ += 4;
    return v;
  }
  GUID guid() {
    GUID g{};
    g.Data1 = u32v();
    g.Data2 = u16v();
    g.Data3 = u16v();
    for (uint8_t& x : g.Data4) x = u8v();
    return g;
  }
  std::u16string str() {
    const uint32_t n = u32v();
    if (failed()) return {};
    // Comparing with the bytes left, rather than adding n to the position, cannot overflow.
    if (n > left()) {
      fail("a string runs past the end of the file");
      return {};
    }
    std::string_view bytes(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return toUtf16(bytes);
  }
  // A count of records that each take at least minEach bytes: more than the rest of the file
  // can hold is a lie, refused before anything is reserved for it.
  uint32_t count(std::size_t minEach, const char* what) {
    const uint32_t n = u32v();
    if (failed()) return 0;
    // The product is taken in 64 bits because n may be close to 2^32. With 100 bytes left, 2 types
    // (88 bytes) pass and 3 (132) are refused.
    if (static_cast<uint64_t>(n) * minEach > left()) {
      fail(std::string("the ") + what + " count " + std::to_string(n) + " exceeds the file");
      return 0;
    }
    return n;
  }

 private:
  bool need(std::size_t n) {
    if (failed()) return false;
    if (n > left()) {
      fail("the file ends early");
      return false;
    }
    return true;
  }

  std::span<const uint8_t> b_;
  std::size_t pos_ = 0;
  std::string why_;
};

void readFunction(Reader& r, Function& f) {
  // The cast restores negative ids, which are stored as their 32-bit pattern: 0xFFFFFFFC reads
  // back as -4.
  f.memid = static_cast<MEMBERID>(r.u32v());
  f.invkind = static_cast<INVOKEKIND>(r.u16v());
  f.flags = r.u16v();
  f.name = r.str();
  f.doc = r.str();
  const uint32_t n = r.count(kMinParam, "parameter");
  f.params.resize(n);
  for (Param& p : f.params) {
    // The count check covers minimum sizes only, so longer names can still use up the file midway;
    // stopping here avoids walking the remaining entries for nothing.
    if (r.failed()) return;
    p.name = r.str();
    p.vt = r.u16v();
    p.flags = r.u16v();
  }
}

void readType(Reader& r, Type& t) {
  const uint8_t kind = r.u8v();
  // Any byte is accepted for now; checkType refuses unsupported kinds once the whole library has
  // been read.
  t.kind = static_cast<TYPEKIND>(kind);
  const uint8_t base = r.u8v();
  if (base > static_cast<uint8_t>(Base::IDispatch)) r.fail("unknown base interface");
  t.base = static_cast<Base>(base);
  t.flags = r.u16v();
  t.guid = r.guid();
  t.major = r.u16v();
  t.minor = r.u16v();
  t.helpContext = r.u32v();
  t.name = r.str();
  t.doc = r.str();
  const uint32_t impls = r.count(kMinImpl, "implemented interface");
  t.impls.resize(impls);
  // No failure test is needed in this loop: an entry takes exactly kMinImpl bytes, and count has
  // confirmed that they are there.
  for (ImplRef& i : t.impls) {
    i.type = r.u32v();
    i.flags = static_cast<INT>(r.u32v());
  }
  const uint32_t funcs = r.count(kMinFunction, "member");
  t.functions.resize(funcs);
  for (Function& f : t.functions) {
    if (r.failed()) return;
    readFunction(r, f);
  }
}

}  // namespace

// Type names, ignoring case, and uuids must be unique within the library. Comparing each type with
// the earlier ones covers every pair once.
std::string validate(const Library& lib) {
  if (lib.name.empty()) return "the library has no name";
  if (lib.libid == GUID_NULL) return "the library has no uuid";
  if (lib.syskind < SYS_WIN16 || lib.syskind > SYS_WIN64) return "unknown system kind";
  if ((lib.flags & ~(LIBFLAG_FRESTRICTED | LIBFLAG_FCONTROL | LIBFLAG_FHIDDEN | LIBFLAG_FHASDISKIMAGE)) != 0) {
    return "unknown library flag";
  }
  for (std::size_t i = 0; i < lib.types.size(); ++i) {
    const Type& t = lib.types[i];
    if (auto e = checkType(lib, t); !e.empty()) return e;
    for (std::size_t j = 0; j < i; ++j) {
      if (sameName(lib.types[j].name, t.name)) return "the type name '" + u8(t.name) + "' is used twice";
      if (lib.types[j].guid == t.guid) return "the uuid of '" + u8(t.name) + "' is used twice";
    }
  }
  return {};
}

std::vector<uint8_t> encode(const Library& lib) {
  if (auto e = validate(lib); !e.empty()) throw std::invalid_argument(e);
  Writer w;
  for (char c : kMagic) w.u8v(static_cast<uint8_t>(c));
  w.u16v(kFormatVersion);
  const std::size_t sizeAt = w.size();
  // Placeholder for the total size, which is unknown until the last type is written; patchU32
  // fills it in at the end.
  w.u32v(0);
  w.guid(lib.libid);
  w.u16v(lib.major);
  w.u16v(lib.minor);
  w.u32v(lib.lcid);
  w.u32v(static_cast<uint32_t>(lib.syskind));
  w.u16v(lib.flags);
  w.str(lib.name);
  w.str(lib.doc);
  w.str(lib.helpFile);
  w.u32v(lib.helpContext);
  w.u32v(static_cast<uint32_t>(lib.types.size()));
  for (const Type& t : lib.types) {
    w.u8v(static_cast<uint8_t>(t.kind));
    w.u8v(static_cast<uint8_t>(t.base));
    w.u16v(t.flags);
    w.guid(t.guid);
    w.u16v(t.major);
    w.u16v(t.minor);
    w.u32v(t.helpContext);
    w.str(t.name);
    w.str(t.doc);
    w.u32v(static_cast<uint32_t>(t.impls.size()));
    for (const ImplRef& i : t.impls) {
      w.u32v(i.type);
      w.u32v(static_cast<uint32_t>(i.flags));
    }
    w.u32v(static_cast<uint32_t>(t.functions.size()));
    for (const Function& f : t.functions) {
      w.u32v(static_cast<uint32_t>(f.memid));
      w.u16v(static_cast<uint16_t>(f.invkind));
      w.u16v(f.flags);
      w.str(f.name);
      w.str(f.doc);
      w.u32v(static_cast<uint32_t>(f.params.size()));
      for (const Param& p : f.params) {
        w.str(p.name);
        w.u16v(p.vt);
        w.u16v(p.flags);
      }
    }
  }
  w.patchU32(sizeAt, static_cast<uint32_t>(w.size()));
  return w.take();
}

// On failure out is left untouched and why, if given, receives the reason. TYPE_E_UNSUPFORMAT
// means the input is not a file this reader handles; TYPE_E_INVDATAREAD means it is one, but
// damaged or inconsistent.
HRESULT decode(std::span<const uint8_t> bytes, Library& out, std::string* why) {
  auto refuse = [&](HRESULT hr, const std::string& reason) {
    if (why != nullptr) *why = reason;
    return hr;
  };
  // The size test comes first so that memcmp does not read past a short or empty input.
  if (bytes.size() < sizeof kMagic + 2 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return refuse(TYPE_E_UNSUPFORMAT, "not a type library file");
  }
  if (bytes.size() > kMaxFileSize) return refuse(TYPE_E_UNSUPFORMAT, "too large for a type library");
  Reader r(bytes);
  for (std::size_t i = 0; i < sizeof kMagic; ++i) r.u8v();
  const uint16_t version = r.u16v();
  // Checked before any further field, since the layout of what follows depends on the version.
  if (version != kFormatVersion) {
    return refuse(TYPE_E_UNSUPFORMAT, "format version " + std::to_string(version) + " is not supported");
  }
  const uint32_t declared = r.u32v();
  // If the file ends inside the size field, declared is 0; skipping the comparison then lets the
  // reader's own "ends early" reason be reported below.
  if (!r.failed() && declared != bytes.size()) {
    return refuse(TYPE_E_INVDATAREAD, "the header gives " + std::to_string(declared) + " bytes, the file has " +
                                          std::to_string(bytes.size()));
  }
  Library lib;
  lib.libid = r.guid();
  lib.major = r.u16v();
  lib.minor = r.u16v();
  lib.lcid = r.u32v();
  lib.syskind = static_cast<SYSKIND>(r.u32v());
  lib.flags = r.u16v();
  lib.name = r.str();
  lib.doc = r.str();
  lib.helpFile = r.str();
  lib.helpContext = r.u32v();
  const uint32_t types = r.count(kMinType, "type");
  lib.types.resize(types);
  for (Type& t : lib.types) {
    if (r.failed()) break;
    readType(r, t);
  }
  if (r.failed()) return refuse(TYPE_E_INVDATAREAD, r.why());
  if (r.left() != 0) return refuse(TYPE_E_INVDATAREAD, std::to_string(r.left()) + " bytes follow the last type");
  // The reader proves only that the bytes fit the layout; index ranges, duplicates and parameter
  // rules are checked here.
  if (auto e = validate(lib); !e.empty()) return refuse(TYPE_E_INVDATAREAD, e);
  out = std::move(lib);
  return S_OK;
}

}  // namespace platform::com::tlb
