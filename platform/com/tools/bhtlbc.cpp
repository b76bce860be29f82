// bhtlbc: compiles a type library description (JSON, see TYPELIB-FORMAT.md) into a .tlb
// file, or prints what a .tlb file holds.
//
//   bhtlbc DESCRIPTION.json -o OUTPUT.tlb
//   bhtlbc --dump FILE.tlb
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/com/guid.h"
#include "platform/com/text.h"
#include "platform/com/typelib_format.h"

using nlohmann::json;
namespace tlb = platform::com::tlb;
using platform::com::toUtf16;
using platform::com::toUtf8;

namespace {

// A description error: the message names where in the description it is.
struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws instead of returning a status, so callers can treat a passed check as settled; being
// noreturn, it can also end parseType without a return value. main catches the exception and puts
// the source path in front.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw DescriptionError(where + ": " + what);
}

// Rejects keys outside the list, so a misspelt optional key such as "atributes" is an error
// instead of being silently ignored. It looks at names only; the value's type is checked by the
// reader of each key.
void allowOnly(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) fail(where, "expected an object");
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* k : keys) known = known || key == k;
    if (!known) fail(where, "unknown key \"" + key + "\"");
  }
}

// An absent optional key reads as an empty string, so callers can't tell it from a key set to "";
// where that matters they call contains first. Required means present: an empty value still passes
// here.
std::string text(const json& obj, const char* key, const std::string& where, bool required) {
  if (!obj.contains(key)) {
    if (required) fail(where, std::string("\"") + key + "\" is missing");
    return {};
  }
  if (!obj[key].is_string()) fail(where, std::string("\"") + key + "\" must be a string");
  return obj[key].get<std::string>();
}

// Accepts the signed and the unsigned 32-bit range and returns the bit pattern. An id written as
// -4 comes back as 0xFFFFFFFC, which readMethods casts back to -4; 4294967295 is also accepted,
// 4294967296 is not.
uint32_t number(const json& obj, const char* key, const std::string& where, uint32_t fallback) {
  if (!obj.contains(key)) return fallback;
  const json& v = obj[key];
  if (!v.is_number_integer()) fail(where, std::string("\"") + key + "\" must be an integer");
  const auto n = v.get<int64_t>();
  if (n < INT32_MIN || n > static_cast<int64_t>(UINT32_MAX)) fail(where, std::string("\"") + key + "\" is out of range");
  return static_cast<uint32_t>(n);
}

// A bare 36-character GUID gets braces before parsing; text of another length goes to parseGuid as
// it is, so the braced form works too.
GUID uuid(const json& obj, const std::string& where) {
  const std::string s = text(obj, "uuid", where, true);
  std::string braced = s.size() == 36 ? "{" + s + "}" : s;
  const auto g = platform::com::parseGuid(std::string_view(braced));
  if (!g) fail(where, "\"uuid\" is not a GUID: " + s);
  return *g;
}

// Leaves major and minor as they were when the version is absent or empty, so the model's defaults
// stand.
void version(const json& obj, const std::string& where, WORD& major, WORD& minor) {
  const std::string v = text(obj, "version", where, false);
  if (v.empty()) return;
  unsigned ma = 0, mi = 0;
  char extra = 0;
  // The third conversion catches trailing text: "1.2" fills two fields and passes, "1" fills one
  // and "1.2.3" fills three, so both fail. Each part must fit the model's WORD.
  if (std::sscanf(v.c_str(), "%u.%u%c", &ma, &mi, &extra) != 2 || ma > 0xFFFF || mi > 0xFFFF) {
    fail(where, "\"version\" must be \"major.minor\"");
  }
  major = static_cast<WORD>(ma);
  minor = static_cast<WORD>(mi);
}

// Combines the listed attribute names into one bit mask using the caller's table; an absent list
// gives 0 and a repeated name changes nothing. The table is what makes a word valid for libraries,
// types, methods, parameters or implemented interfaces.
template <class Flag>
Flag flags(const json& obj, const std::string& where, const std::map<std::string, Flag>& known) {
  Flag out{};
  if (!obj.contains("attributes")) return out;
  const json& list = obj["attributes"];
  if (!list.is_array()) fail(where, "\"attributes\" must be a list");
  for (const json& a : list) {
    if (!a.is_string()) fail(where, "an attribute must be a string");
    const auto it = known.find(a.get<std::string>());
    if (it == known.end()) fail(where, "unknown attribute \"" + a.get<std::string>() + "\"");
    out = static_cast<Flag>(out | it->second);
  }
  return out;
}

// The two interface pointers are names in their own right, star included, because VT_UNKNOWN and
// VT_DISPATCH already mean a pointer. parseType depends on this to tell "IUnknown*" from a
// by-reference type.
const std::map<std::string, VARTYPE>& typeNames() {
  static const std::map<std::string, VARTYPE> names = {
      {"char", VT_I1}, {"CHAR", VT_I1},
      {"unsigned char", VT_UI1}, {"byte", VT_UI1}, {"BYTE", VT_UI1},
      {"short", VT_I2}, {"SHORT", VT_I2},
      {"unsigned short", VT_UI2}, {"USHORT", VT_UI2}, {"WORD", VT_UI2},
      {"long", VT_I4}, {"LONG", VT_I4},
      {"unsigned long", VT_UI4}, {"ULONG", VT_UI4}, {"DWORD", VT_UI4},
      {"int", VT_INT}, {"INT", VT_INT},
      {"unsigned int", VT_UINT}, {"UINT", VT_UINT},
      {"hyper", VT_I8}, {"LONGLONG", VT_I8}, {"__int64", VT_I8},
      {"unsigned hyper", VT_UI8}, {"ULONGLONG", VT_UI8},
      {"float", VT_R4}, {"FLOAT", VT_R4},
      {"double", VT_R8}, {"DOUBLE", VT_R8},
      {"VARIANT_BOOL", VT_BOOL},
      {"SCODE", VT_ERROR},
      {"CURRENCY", VT_CY}, {"CY", VT_CY},
      {"DATE", VT_DATE},
      {"BSTR", VT_BSTR},
      {"IUnknown*", VT_UNKNOWN},
      {"IDispatch*", VT_DISPATCH},
      {"VARIANT", VT_VARIANT},
  };
  return names;
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// Tries the whole spelling before peeling off one star. "BSTR *" isn't in the table, so it becomes
// VT_BYREF | VT_BSTR; "IDispatch*" matches at once as VT_DISPATCH, and "IDispatch**" adds
// VT_BYREF. "long**" fails, since "long*" isn't a table entry.
VARTYPE parseType(const std::string& spelled, const std::string& where) {
  const std::string t = trim(spelled);
  const auto& names = typeNames();
  if (auto it = names.find(t); it != names.end()) return it->second;
  if (!t.empty() && t.back() == '*') {
    if (auto it = names.find(trim(t.substr(0, t.size() - 1))); it != names.end()) return VT_BYREF | it->second;
  }
  fail(where, "unknown type \"" + spelled + "\"");
}

// The IDL spelling of a parameter type, for --dump.
std::string typeText(VARTYPE vt) {
  static const std::map<VARTYPE, const char*> idl = {
      {VT_I1, "char"}, {VT_UI1, "unsigned char"}, {VT_I2, "short"}, {VT_UI2, "unsigned short"},
      {VT_I4, "long"}, {VT_UI4, "unsigned long"}, {VT_INT, "int"}, {VT_UINT, "unsigned int"},
      {VT_I8, "hyper"}, {VT_UI8, "unsigned hyper"}, {VT_R4, "float"}, {VT_R8, "double"},
      {VT_BOOL, "VARIANT_BOOL"}, {VT_ERROR, "SCODE"}, {VT_CY, "CURRENCY"}, {VT_DATE, "DATE"},
      {VT_BSTR, "BSTR"}, {VT_UNKNOWN, "IUnknown*"}, {VT_DISPATCH, "IDispatch*"}, {VT_VARIANT, "VARIANT"},
  };
  // The by-reference bit is masked off for the lookup and shown again as a trailing star; a type
  // outside the table prints as its number, so a dump doesn't fail on it.
  const auto it = idl.find(vt & ~VT_BYREF);
  const std::string base = it != idl.end() ? it->second : "vt " + std::to_string(vt & ~VT_BYREF);
  return base + ((vt & VT_BYREF) ? "*" : "");
}

// "dual" sets the automation bit as well, so the two needn't be listed together. The same word can
// mean different bits in the tables below: "hidden" is 0x10 here, 0x40 for a method and 0x4 for a
// library.
const std::map<std::string, WORD> kTypeFlags = {
    {"appobject", TYPEFLAG_FAPPOBJECT}, {"creatable", TYPEFLAG_FCANCREATE}, {"licensed", TYPEFLAG_FLICENSED},
    {"predeclid", TYPEFLAG_FPREDECLID}, {"hidden", TYPEFLAG_FHIDDEN},       {"control", TYPEFLAG_FCONTROL},
    {"dual", TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION},                      {"nonextensible", TYPEFLAG_FNONEXTENSIBLE},
    {"oleautomation", TYPEFLAG_FOLEAUTOMATION}, {"restricted", TYPEFLAG_FRESTRICTED},
    {"aggregatable", TYPEFLAG_FAGGREGATABLE}, {"replaceable", TYPEFLAG_FREPLACEABLE},
    {"reversebind", TYPEFLAG_FREVERSEBIND}, {"proxy", TYPEFLAG_FPROXY},
};
const std::map<std::string, WORD> kFuncFlags = {
    {"restricted", FUNCFLAG_FRESTRICTED}, {"source", FUNCFLAG_FSOURCE},
    {"bindable", FUNCFLAG_FBINDABLE}, {"requestedit", FUNCFLAG_FREQUESTEDIT},
    {"displaybind", FUNCFLAG_FDISPLAYBIND}, {"defaultbind", FUNCFLAG_FDEFAULTBIND},
    {"hidden", FUNCFLAG_FHIDDEN}, {"defaultcollelem", FUNCFLAG_FDEFAULTCOLLELEM},
    {"uidefault", FUNCFLAG_FUIDEFAULT}, {"nonbrowsable", FUNCFLAG_FNONBROWSABLE},
    {"replaceable", FUNCFLAG_FREPLACEABLE}, {"immediatebind", FUNCFLAG_FIMMEDIATEBIND},
};
// Used in both directions: readMethods turns names into bits and dump turns bits into names. dump
// walks the map, so its names come out in alphabetical order, such as "out,retval".
const std::map<std::string, USHORT> kParamFlags = {
    {"in", PARAMFLAG_FIN}, {"out", PARAMFLAG_FOUT}, {"retval", PARAMFLAG_FRETVAL}, {"optional", PARAMFLAG_FOPT},
};
const std::map<std::string, INT> kImplFlags = {
    {"default", IMPLTYPEFLAG_FDEFAULT}, {"source", IMPLTYPEFLAG_FSOURCE},
    {"restricted", IMPLTYPEFLAG_FRESTRICTED}, {"defaultvtable", IMPLTYPEFLAG_FDEFAULTVTABLE},
};
const std::map<std::string, WORD> kLibFlags = {
    {"restricted", LIBFLAG_FRESTRICTED}, {"control", LIBFLAG_FCONTROL}, {"hidden", LIBFLAG_FHIDDEN},
};
const std::map<std::string, INVOKEKIND> kKinds = {
    {"method", INVOKE_FUNC}, {"propget", INVOKE_PROPERTYGET},
    {"propput", INVOKE_PROPERTYPUT}, {"propputref", INVOKE_PROPERTYPUTREF},
};

// Members without an "id" get one, as MIDL does: from 0x60020000 in declaration order; the
// get and put of a property share theirs.
constexpr MEMBERID kFirstAutoId = 0x60020000;

// Appends the methods to t in list order, which matters beyond the ids: typelib.cpp computes a
// method's virtual-table offset from its position in the list.
void readMethods(const json& desc, const std::string& where, tlb::Type& t) {
  if (!desc.contains("methods")) return;
  const json& list = desc["methods"];
  if (!list.is_array()) fail(where, "\"methods\" must be a list");
  std::map<std::string, MEMBERID> autoIds;
  // Restarts for each type, so two types may use the same automatic ids.
  MEMBERID nextAuto = kFirstAutoId;
  for (const json& m : list) {
    // The name is read leniently first so that later errors can quote it; a missing or non-string
    // name shows as '?' and is rejected further down.
    const std::string name = m.is_object() && m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "?";
    const std::string mw = where + ", method '" + name + "'";
    allowOnly(m, mw, {"name", "id", "kind", "helpstring", "attributes", "params"});
    tlb::Function f;
    f.name = toUtf16(text(m, "name", mw, true));
    f.doc = toUtf16(text(m, "helpstring", mw, false));
    f.flags = flags(m, mw, kFuncFlags);
    const std::string kind = m.contains("kind") ? text(m, "kind", mw, true) : "method";
    const auto k = kKinds.find(kind);
    if (k == kKinds.end()) fail(mw, "unknown kind \"" + kind + "\" (method, propget, propput, propputref)");
    f.invkind = k->second;
    if (m.contains("id")) {
      f.memid = static_cast<MEMBERID>(number(m, "id", mw, 0));
    } else if (auto it = autoIds.find(name); it != autoIds.end()) {
      f.memid = it->second;
    } else {
      // With propget Name, propput Name and method Close, the first two get 0x60020000 and Close
      // gets 0x60020001. A method with its own id doesn't use up a number.
      f.memid = nextAuto++;
      autoIds[name] = f.memid;
    }
    if (m.contains("params")) {
      if (!m["params"].is_array()) fail(mw, "\"params\" must be a list");
      for (const json& p : m["params"]) {
        const std::string pname = p.is_object() && p.contains("name") && p["name"].is_string() ? p["name"].get<std::string>() : "?";
        const std::string pw = mw + ", parameter '" + pname + "'";
        allowOnly(p, pw, {"name", "type", "attributes"});
        tlb::Param param;
        param.name = toUtf16(text(p, "name", pw, true));
        param.vt = parseType(text(p, "type", pw, true), pw);
        param.flags = flags(p, pw, kParamFlags);
        // A parameter with neither direction counts as [in]; [optional] alone thus becomes in and
        // optional.
        if (!(param.flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) param.flags |= PARAMFLAG_FIN;
        f.params.push_back(std::move(param));
      }
    }
    t.functions.push_back(std::move(f));
  }
}

// Builds the model in two passes: the first fills lib.types in description order, the second
// resolves interface names to indexes in that list. Failed checks throw, so a returned library has
// also passed tlb::validate.
tlb::Library compile(const json& desc) {
  const std::string top = "library";
  allowOnly(desc, top,
            {"library", "uuid", "version", "lcid", "syskind", "helpstring", "helpfile", "helpcontext", "attributes",
             "types"});
  tlb::Library lib;
  lib.name = toUtf16(text(desc, "library", top, true));
  const std::string lw = "library '" + toUtf8(lib.name) + "'";
  lib.libid = uuid(desc, lw);
  version(desc, lw, lib.major, lib.minor);
  lib.lcid = number(desc, "lcid", lw, 0);
  const std::string sys = desc.contains("syskind") ? text(desc, "syskind", lw, true) : "win32";
  if (sys == "win32") lib.syskind = SYS_WIN32;
  else if (sys == "win64") lib.syskind = SYS_WIN64;
  else fail(lw, "\"syskind\" must be win32 or win64");
  lib.doc = toUtf16(text(desc, "helpstring", lw, false));
  lib.helpFile = toUtf16(text(desc, "helpfile", lw, false));
  lib.helpContext = number(desc, "helpcontext", lw, 0);
  lib.flags = flags(desc, lw, kLibFlags);

  if (desc.contains("types") && !desc["types"].is_array()) fail(lw, "\"types\" must be a list");
  const json types = desc.value("types", json::array());
  // Coclasses name their interfaces; those are resolved once every type is known.
  std::vector<std::vector<std::pair<std::string, INT>>> pending(types.size());
  // Each round appends exactly one type or throws, so index i means the same entry in types,
  // pending and lib.types.
  for (std::size_t i = 0; i < types.size(); ++i) {
    const json& d = types[i];
    tlb::Type t;
    std::string kindKey;
    for (const char* k : {"coclass", "interface", "dispinterface"}) {
      if (d.is_object() && d.contains(k)) {
        if (!kindKey.empty()) fail(lw + ", type " + std::to_string(i + 1), "names more than one kind");
        kindKey = k;
      }
    }
    if (kindKey.empty()) fail(lw + ", type " + std::to_string(i + 1), "needs \"coclass\", \"interface\" or \"dispinterface\"");
    t.name = toUtf16(text(d, kindKey.c_str(), lw, true));
    const std::string tw = kindKey + " '" + toUtf8(t.name) + "'";
    t.guid = uuid(d, tw);
    version(d, tw, t.major, t.minor);
    t.doc = toUtf16(text(d, "helpstring", tw, false));
    t.helpContext = number(d, "helpcontext", tw, 0);
    t.flags = flags(d, tw, kTypeFlags);
    if (kindKey == "coclass") {
      // The allowed keys depend on the kind, so this check comes after the shared fields are read:
      // a type with a misspelt "uuid" is reported as missing it, not as having an unknown key.
      allowOnly(d, tw, {"coclass", "uuid", "version", "helpstring", "helpcontext", "attributes", "interfaces"});
      t.kind = TKIND_COCLASS;
      if (d.contains("interfaces")) {
        if (!d["interfaces"].is_array()) fail(tw, "\"interfaces\" must be a list");
        for (const json& ref : d["interfaces"]) {
          if (ref.is_string()) {
            pending[i].emplace_back(ref.get<std::string>(), 0);
            continue;
          }
          allowOnly(ref, tw + ", interface", {"name", "attributes"});
          pending[i].emplace_back(text(ref, "name", tw + ", interface", true), flags(ref, tw, kImplFlags));
        }
      }
    } else {
      allowOnly(d, tw, {kindKey.c_str(), "uuid", "version", "helpstring", "helpcontext", "attributes", "base", "methods"});
      t.kind = kindKey == "interface" ? TKIND_INTERFACE : TKIND_DISPATCH;
      const std::string base = d.contains("base") ? text(d, "base", tw, true) : "";
      // Without a "base", a dispinterface or a dual interface derives from IDispatch and another
      // interface from IUnknown. The flags must already be read at this point, because "dual"
      // takes part in the choice.
      if (base == "IDispatch" || (base.empty() && (t.kind == TKIND_DISPATCH || (t.flags & TYPEFLAG_FDUAL)))) {
        t.base = tlb::Base::IDispatch;
      } else if (base == "IUnknown" || base.empty()) {
        t.base = tlb::Base::IUnknown;
      } else {
        fail(tw, "\"base\" must be IDispatch or IUnknown");
      }
      readMethods(d, tw, t);
    }
    lib.types.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    tlb::Type& t = lib.types[i];
    bool anyDefault = false;
    for (const auto& [name, fl] : pending[i]) {
      // Searches all types, so a coclass may name an interface described after it; with equal
      // names the first one wins. The index found replaces the name in the model.
      uint32_t index = 0;
      while (index < lib.types.size() && toUtf8(lib.types[index].name) != name) ++index;
      if (index == lib.types.size()) fail("coclass '" + toUtf8(t.name) + "'", "names an unknown interface '" + name + "'");
      t.impls.push_back({index, fl});
      // A default source interface is a separate default, for events, so it doesn't count here.
      // With A unmarked and B marked default and source, A still becomes the default incoming
      // interface.
      anyDefault = anyDefault || ((fl & IMPLTYPEFLAG_FDEFAULT) && !(fl & IMPLTYPEFLAG_FSOURCE));
    }
    // As MIDL: without a marked default, the first incoming interface is the default one.
    if (!anyDefault) {
      for (auto& r : t.impls) {
        // When the coclass has only source interfaces, nothing is marked.
        if (!(r.flags & IMPLTYPEFLAG_FSOURCE)) {
          r.flags |= IMPLTYPEFLAG_FDEFAULT;
          break;
        }
      }
    }
  }
  // Runs last because it judges the whole model, after references and defaults are filled in; an
  // empty string means no complaint.
  if (auto e = tlb::validate(lib); !e.empty()) fail(lw, e);
  return lib;
}

void dump(const tlb::Library& lib, std::ostream& out) {
  out << "library " << toUtf8(lib.name) << " " << platform::com::guidToString(lib.libid) << " version "
      << lib.major << "." << lib.minor << " lcid " << lib.lcid << " flags " << lib.flags << "\n";
  for (const auto& t : lib.types) {
    const char* kind = t.kind == TKIND_COCLASS ? "coclass" : t.kind == TKIND_DISPATCH ? "dispinterface" : "interface";
    out << "  " << kind << " " << toUtf8(t.name) << " " << platform::com::guidToString(t.guid) << " flags 0x"
        << std::hex << t.flags << std::dec;
    if (t.base != tlb::Base::None) out << " : " << (t.base == tlb::Base::IDispatch ? "IDispatch" : "IUnknown");
    out << "\n";
    for (const auto& r : t.impls) {
      out << "    implements " << toUtf8(lib.types[r.type].name) << ((r.flags & IMPLTYPEFLAG_FDEFAULT) ? " [default]" : "")
          << ((r.flags & IMPLTYPEFLAG_FSOURCE) ? " [source]" : "") << "\n";
    }
    for (const auto& f : t.functions) {
      const char* fkind = f.invkind == INVOKE_PROPERTYGET   ? ", propget"
                         : f.invkind == INVOKE_PROPERTYPUT  ? ", propput"
                         : f.invkind == INVOKE_PROPERTYPUTREF ? ", propputref"
                                                              : "";
      // Ids print as signed decimals, so the first automatic id shows as 1610743808 and -4 as -4.
      out << "    [id(" << f.memid << ")" << fkind << "] " << toUtf8(f.name) << "(";
      for (std::size_t i = 0; i < f.params.size(); ++i) {
        const auto& p = f.params[i];
        out << (i ? ", " : "") << "[";
        std::string attrs;
        for (const auto& [name, bit] : kParamFlags) {
          if (p.flags & bit) attrs += (attrs.empty() ? "" : ",") + name;
        }
        out << attrs << "] " << typeText(p.vt) << " " << toUtf8(p.name);
      }
      out << ")\n";
    }
  }
}

// Exit code 2 means wrong arguments; main returns 1 when the work itself fails.
int usage() {
  std::cerr << "usage: bhtlbc DESCRIPTION.json -o OUTPUT.tlb\n       bhtlbc --dump FILE.tlb\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "--dump") {
      std::ifstream in(args[1], std::ios::binary);
      if (!in) throw std::runtime_error(args[1] + ": cannot open");
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      tlb::Library lib;
      std::string why;
      if (FAILED(tlb::decode(bytes, lib, &why))) throw std::runtime_error(args[1] + ": " + why);
      dump(lib, std::cout);
      return 0;
    }
    if (args.size() != 3 || args[1] != "-o") return usage();
    const std::string& source = args[0];
    const std::filesystem::path output = args[2];
    std::ifstream in(source);
    if (!in) throw std::runtime_error(source + ": cannot open");
    json desc;
    try {
      desc = json::parse(in);
    } catch (const json::parse_error& e) {
      throw std::runtime_error(source + ": not valid JSON: " + e.what());
    }
    tlb::Library lib;
    try {
      lib = compile(desc);
    } catch (const DescriptionError& e) {
      throw std::runtime_error(source + ": " + e.what());
    }
    // Encoding happens before a file is opened, so a bad description leaves an existing output
    // untouched.
    const std::vector<uint8_t> bytes = tlb::encode(lib);
    // Written beside the target and renamed, so a build never sees half a file.
    const std::filesystem::path temp = output.string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Buffered bytes may fail to reach the disk only at this point, so the stream is closed
      // first and tested afterwards; testing before the close could miss a full disk.
      out.close();
      if (!out) throw std::runtime_error(temp.string() + ": cannot write");
    }
    // The temporary file is in the output's own directory, so the rename stays on one file system;
    // it replaces an existing output.
    std::filesystem::rename(temp, output);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bhtlbc: " << e.what() << "\n";
    return 1;
  }
}
