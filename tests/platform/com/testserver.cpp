// A real in-process server for the creation tests: DllGetClassObject hands out a class
// factory for CLSID_TestObject, DllCanUnloadNow says S_OK once nothing of it is alive.
#include <atomic>

#include "platform/com/com.h"
#include "platform/com/dllexports.h"
#include "platform/com/unknownimpl.h"
#include "testserver.h"

namespace {

// Live objects and LockServer calls are counted separately, and DllCanUnloadNow needs both to be
// zero.
std::atomic<int> g_objects{0};
std::atomic<int> g_locks{0};
std::atomic<void*> g_lastOuter{nullptr};

// Counts the server's objects, the factory included, while they live.
template <class... Interfaces>
class Counted : public platform::com::UnknownImpl<Interfaces...> {
 public:
  // The count follows construction and destruction, not references: an object with several
  // references counts once, until its destructor runs.
  Counted() { ++g_objects; }
  ~Counted() override { --g_objects; }
};

class TestObject final : public Counted<IDispatch> {
 public:
  HRESULT GetTypeInfoCount(UINT* n) override {
    if (n == nullptr) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Exactly one name per call is supported, so ids[0] is the only slot ever written.
    if (count != 1 || names == nullptr || ids == nullptr) return E_INVALIDARG;
    if (std::u16string_view(names[0]) != u"Answer") {
      ids[0] = DISPID_UNKNOWN;
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = kDispidAnswer;
    return S_OK;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != kDispidAnswer) return DISP_E_MEMBERNOTFOUND;
    if (result != nullptr) {
      // Frees whatever the caller's variant held before it is overwritten, so the caller must pass
      // an initialised one.
      VariantClear(result);
      result->vt = VT_I4;
      result->lVal = 42;
    }
    return S_OK;
  }
};

class Factory final : public Counted<IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    return platform::com::callGuarded([&]() -> HRESULT {
      if (ppv == nullptr) return E_POINTER;
      *ppv = nullptr;
      // Recorded before the refusal below, so a test can see the outer pointer of a failed call.
      // No reference is taken, so it is good for comparing only, and a later call with a null
      // outer resets it.
      g_lastOuter = outer;
      if (outer != nullptr) return CLASS_E_NOAGGREGATION;
      platform::com::ComPtr<TestObject> obj;
      // The smart pointer takes over the creation reference and QueryInterface adds the caller's.
      // If riid is not supported, leaving this scope drops the last reference and the object count
      // falls back.
      obj.attach(new TestObject);
      return obj->QueryInterface(riid, ppv);
    });
  }
  HRESULT LockServer(BOOL lock) override {
    g_locks += lock ? 1 : -1;
    return S_OK;
  }
};

}  // namespace

extern "C" {

HRESULT DllGetClassObject(const CLSID* rclsid, const IID* riid, void** ppv) {
  return platform::com::callGuarded([&]() -> HRESULT {
    if (rclsid == nullptr || riid == nullptr || ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    // *ppv is already null here, so a caller asking for an unknown class gets no stale pointer.
    if (*rclsid != CLSID_TestObject) return CLASS_E_CLASSNOTAVAILABLE;
    platform::com::ComPtr<Factory> factory;
    // The factory counts as a live object too, so a client that holds nothing but the factory
    // keeps DllCanUnloadNow at S_FALSE.
    factory.attach(new Factory);
    return factory->QueryInterface(*riid, ppv);
  });
}

HRESULT DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

int TestServer_LiveObjects() { return g_objects; }
int TestServer_Locks() { return g_locks; }
void* TestServer_LastOuter() { return g_lastOuter; }
}
