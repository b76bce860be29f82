/*
 * Ties a class's table of C++ methods to the interface described in a type library, so that
 * late-bound calls reach the right method with arguments of the declared types. The first call
 * that needs type information loads the library, matches every declared member to a table row and
 * publishes the result; later calls read that result without a lock. A call passes through
 * DispInvoke to the type information, which converts the arguments, and comes back through
 * invokeMember to the matched method. A failed load or match publishes nothing, so the next call
 * tries again.
 */
#include "platform/com/dispatch.h"

#include <cstdio>
#include <unordered_map>

#include "platform/com/result.h"
#include "platform/com/text.h"
#include "platform/com/unique.h"

namespace platform::com {

// The GUID is copied into the closure because libid is a reference, and the loader runs later,
// possibly after the caller's GUID is gone.
TypeLibLoader registeredTypeLib(REFGUID libid, WORD major, WORD minor) {
  const GUID id = libid;
  return [id, major, minor](ITypeLib** pp) { return LoadRegTypeLib(id, major, minor, 0, pp); };
}

TypeLibLoader typeLibFile(std::u16string path) {
  return [p = std::move(path)](ITypeLib** pp) { return LoadTypeLib(p.c_str(), pp); };
}

struct DispatchClassBase::Bound {
  struct Slot {
    MEMBERID memid;
    INVOKEKIND kind;
    // Index into entries_, which is const, so it stays valid as long as the class object does.
    std::size_t entry;
    std::vector<VARTYPE> declared;  // every parameter, [retval] included, as InvokeMember gets them
  };
  ComPtr<ITypeInfo> typeInfo;
  std::unordered_map<std::u16string, DISPID> exactNames;
  std::vector<Slot> slots;
};

namespace {

// The cast avoids passing a signed HRESULT to %X; E_FAIL gives "0x80004005", 11 bytes with the
// terminator.
std::string hexCode(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// Looks through one pointer level: a pointer to VT_I4 becomes VT_BYREF | VT_I4, which
// ArgTraits<LONG*> accepts.
VARTYPE declaredType(const TYPEDESC& t) {
  if (t.vt == VT_PTR && t.lptdesc != nullptr) return VT_BYREF | t.lptdesc->vt;
  return t.vt;
}

}  // namespace

DispatchClassBase::DispatchClassBase(REFIID iid, TypeLibLoader load, std::vector<MethodEntry> entries)
    : iid_(iid), load_(std::move(load)), entries_(std::move(entries)) {}

// Defined here because destroying owned_ needs the complete Bound type, which the header only
// declares.
DispatchClassBase::~DispatchClassBase() = default;

std::string DispatchClassBase::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

HRESULT DispatchClassBase::bind(ITypeInfo* ti, std::unique_ptr<Bound>& out, std::string& why) {
  auto bound = std::make_unique<Bound>();
  bound->typeInfo.reset(ti);
  TYPEATTR* ta = nullptr;
  RETURN_IF_FAILED(ti->GetTypeAttr(&ta));
  // The needed fields are copied first, since ta must not be read after ReleaseTypeAttr.
  const TYPEKIND kind = ta->typekind;
  const WORD funcs = ta->cFuncs;
  ti->ReleaseTypeAttr(ta);
  if (kind != TKIND_DISPATCH && kind != TKIND_INTERFACE) {
    why = "the type information does not describe an interface";
    return TYPE_E_WRONGTYPEKIND;
  }
  std::vector<bool> used(entries_.size(), false);
  for (UINT i = 0; i < funcs; ++i) {
    FUNCDESC* fd = nullptr;
    RETURN_IF_FAILED(ti->GetFuncDesc(i, &fd));
    Bound::Slot slot{fd->memid, fd->invkind, 0, {}};
    for (SHORT p = 0; p < fd->cParams; ++p) slot.declared.push_back(declaredType(fd->lprgelemdescParam[p].tdesc));
    const VARTYPE ret = fd->elemdescFunc.tdesc.vt;
    // A dispatch-only member returns its value directly, so it is treated as a trailing out
    // parameter: a VT_I4 result adds VT_BYREF | VT_I4, and the C++ method ends with a LONG*.
    if (fd->funckind == FUNC_DISPATCH && ret != VT_VOID && ret != VT_HRESULT && ret != VT_EMPTY) {
      slot.declared.push_back(VT_BYREF | declaredType(fd->elemdescFunc.tdesc));
    }
    ti->ReleaseFuncDesc(fd);
    UniqueBstr name;
    RETURN_IF_FAILED(ti->GetDocumentation(slot.memid, name.put(), nullptr, nullptr, nullptr));
    const std::u16string member(name.view());
    const std::string member8 = toUtf8(member);

    std::size_t found = entries_.size();
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const MethodEntry& m = entries_[e];
      // Names are compared with letter case. The kind must match too, so a property's get and put
      // need a row each.
      const bool sameMember = m.name.empty() ? m.id == slot.memid : m.name == member;
      if (sameMember && m.kind == slot.kind) {
        found = e;
        break;
      }
    }
    if (found == entries_.size()) {
      why = "the method table has no method for the member '" + member8 + "'";
      return TYPE_E_ELEMENTNOTFOUND;
    }
    const MethodEntry& m = entries_[found];
    // The arity test must come first: accepts reads as many types as the method has parameters and
    // cannot see where the array ends.
    if (m.arity != slot.declared.size() || !m.accepts(slot.declared.data())) {
      why = "the method for '" + member8 + "' does not take the declared parameters";
      return TYPE_E_TYPEMISMATCH;
    }
    used[found] = true;
    slot.entry = found;
    bound->exactNames.emplace(member, slot.memid);
    bound->slots.push_back(std::move(slot));
  }
  // A row that no member picked also fails the binding. That includes the second of two rows for
  // the same member and kind, as the search stops at the first.
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    if (!used[e]) {
      const MethodEntry& m = entries_[e];
      why = "the method table names '" + (m.name.empty() ? std::to_string(m.id) : toUtf8(m.name)) +
            "', which the interface does not declare";
      return TYPE_E_ELEMENTNOTFOUND;
    }
  }
  out = std::move(bound);
  return S_OK;
}

HRESULT DispatchClassBase::ensureBound(const Bound*& out) {
  out = bound_.load(std::memory_order_acquire);
  if (out != nullptr) return S_OK;
  return callGuarded([&]() -> HRESULT {
    std::lock_guard lock(mutex_);
    // Another thread may have finished binding while this one waited for the mutex.
    if (owned_) {
      out = owned_.get();
      return S_OK;
    }
    auto fail = [&](HRESULT hr, const std::string& why) {
      failure_ = why + " (" + hexCode(hr) + ")";
      return hr;
    };
    ComPtr<ITypeLib> lib;
    // Runs with mutex_ held, so a loader must not call back into this object.
    if (const HRESULT hr = load_(lib.put()); FAILED(hr)) return fail(hr, "the type library cannot be loaded");
    ComPtr<ITypeInfo> ti;
    if (const HRESULT hr = lib->GetTypeInfoOfGuid(iid_, ti.put()); FAILED(hr)) {
      return fail(hr, "the type library does not describe the interface " + guidToString(iid_));
    }
    std::unique_ptr<Bound> bound;
    std::string why;
    if (const HRESULT hr = bind(ti.get(), bound, why); FAILED(hr)) return fail(hr, why);
    failure_.clear();
    owned_ = std::move(bound);
    out = owned_.get();
    // Stored last, with release order, so a thread that sees the pointer without locking also sees
    // the finished Bound.
    bound_.store(out, std::memory_order_release);
    return S_OK;
  });
}

HRESULT DispatchClassBase::typeInfo(ComPtr<ITypeInfo>& out) {
  const Bound* b = nullptr;
  RETURN_IF_FAILED(ensureBound(b));
  out = b->typeInfo;
  return S_OK;
}

HRESULT DispatchClassBase::getIDsOfNames(LPOLESTR* names, UINT cNames, DISPID* ids) {
  if (names == nullptr || ids == nullptr || cNames == 0) return E_INVALIDARG;
  const Bound* b = nullptr;
  RETURN_IF_FAILED(ensureBound(b));
  // Just a single name can be answered here; any further names denote parameters, which exactNames
  // does not hold.
  if (cNames == 1 && names[0] != nullptr) {
    const auto it = b->exactNames.find(std::u16string(names[0]));
    if (it != b->exactNames.end()) {
      ids[0] = it->second;
      return S_OK;
    }
  }
  return b->typeInfo->GetIDsOfNames(names, cNames, ids);
}

HRESULT DispatchClassBase::invokeMember(void* self, MEMBERID memid, INVOKEKIND invkind, VARIANT* args, UINT cArgs) {
  const Bound* b = nullptr;
  RETURN_IF_FAILED(ensureBound(b));
  for (const auto& slot : b->slots) {
    if (slot.memid != memid || slot.kind != invkind) continue;
    // The count includes the [retval] slot: a member with one input and a result needs cArgs == 2.
    if (cArgs != slot.declared.size() || (cArgs > 0 && args == nullptr)) return DISP_E_BADPARAMCOUNT;
    // The caller converted with some type information of this interface; a different
    // declaration (another version of the library) must not reach a method as the wrong type.
    for (UINT i = 0; i < cArgs; ++i) {
      // A parameter declared VT_VARIANT takes any type, because the method receives the whole
      // VARIANT and not one member of its union.
      if (slot.declared[i] != VT_VARIANT && args[i].vt != slot.declared[i]) return DISP_E_TYPEMISMATCH;
    }
    return callGuarded([&] { return entries_[slot.entry].call(self, args); });
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace platform::com

HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid) {
  if (ptinfo == nullptr) return E_INVALIDARG;
  return ptinfo->GetIDsOfNames(rgszNames, cNames, rgdispid);
}

HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags, DISPPARAMS* pparams,
                   VARIANT* pvarResult, EXCEPINFO* pexcepinfo, UINT* puArgErr) {
  if (ptinfo == nullptr) return E_INVALIDARG;
  return ptinfo->Invoke(_this, dispidMember, wFlags, pparams, pvarResult, pexcepinfo, puArgErr);
}
