// The type library model and its file form (.tlb), shared by the loader (LoadTypeLib) and
// the compiler tool (bhtlbc). The byte layout is documented in TYPELIB-FORMAT.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/typeinfo.h"

namespace platform::com::tlb {

constexpr char kMagic[4] = {'B', 'H', 'T', 'L'};
constexpr uint16_t kFormatVersion = 1;
// A type library is a few kilobytes; anything far larger is not one of ours.
constexpr std::size_t kMaxFileSize = 16u << 20;

// The interface an interface derives from. Only the two standard ones are offered.
enum class Base : uint8_t { None = 0, IUnknown = 1, IDispatch = 2 };

struct Param {
  std::u16string name;
  // The declared type. VT_BYREF marks a pointer to the type in the low bits ([out] and
  // [in, out] parameters, always for [retval]).
  VARTYPE vt = VT_EMPTY;
  USHORT flags = PARAMFLAG_NONE;  // PARAMFLAG_FIN / FOUT / FRETVAL / FOPT
  friend bool operator==(const Param&, const Param&) = default;
};

// A member as the interface's virtual table declares it: it returns an HRESULT, and a
// [out, retval] last parameter is the result that a dispatch call returns.
struct Function {
  MEMBERID memid = 0;
  INVOKEKIND invkind = INVOKE_FUNC;
  WORD flags = 0;  // FUNCFLAG_*
  std::u16string name;
  std::u16string doc;
  std::vector<Param> params;
  friend bool operator==(const Function&, const Function&) = default;
};

// An interface a coclass implements: the index of that interface in the library.
struct ImplRef {
  uint32_t type = 0;
  INT flags = 0;  // IMPLTYPEFLAG_*
  friend bool operator==(const ImplRef&, const ImplRef&) = default;
};

// kind: TKIND_COCLASS, TKIND_INTERFACE (a virtual-table interface; with TYPEFLAG_FDUAL also
// callable through IDispatch) or TKIND_DISPATCH (dispatch-only).
struct Type {
  TYPEKIND kind = TKIND_INTERFACE;
  GUID guid{};
  std::u16string name;
  std::u16string doc;
  DWORD helpContext = 0;
  WORD flags = 0;  // TYPEFLAG_*
  WORD major = 0;
  WORD minor = 0;
  Base base = Base::None;         // interfaces only
  std::vector<Function> functions;  // interfaces only
  std::vector<ImplRef> impls;       // coclasses only
  friend bool operator==(const Type&, const Type&) = default;
};

struct Library {
  GUID libid{};
  WORD major = 0;
  WORD minor = 0;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN32;
  WORD flags = 0;  // LIBFLAG_*
  std::u16string name;
  std::u16string doc;
  std::u16string helpFile;
  DWORD helpContext = 0;
  std::vector<Type> types;
  friend bool operator==(const Library&, const Library&) = default;
};

// The rules every library obeys (the compiler refuses, the loader rejects, what breaks them).
// Returns an empty string when lib is sound, else what is wrong.
std::string validate(const Library& lib);

// The file bytes of lib. Throws std::invalid_argument (with validate's text) for an unsound
// library.
std::vector<uint8_t> encode(const Library& lib);

// Reads a file image. TYPE_E_UNSUPFORMAT when it is not our format or not a version this
// reader knows; TYPE_E_INVDATAREAD when it is truncated, lies about a count or size, or
// describes an unsound library. Never reads outside `bytes` and never allocates more than
// the image can describe. why (optional) receives the reason.
HRESULT decode(std::span<const uint8_t> bytes, Library& out, std::string* why = nullptr);

// Case-insensitive name comparison as type libraries use it: ASCII letters fold, every other
// character must match exactly.
bool sameName(std::u16string_view a, std::u16string_view b);

// Whether vt (without VT_BYREF) is a type that a parameter may be declared with.
bool isParamBaseType(VARTYPE vt);

}  // namespace platform::com::tlb
