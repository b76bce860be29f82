/*
 * Tests the OLE helpers that read a class's registration, and the two advise holders. The registry
 * test builds up one class key step by step, and each check depends on the entries written before
 * it, so the order of the put calls matters. The advise test connects counting sinks to a holder
 * and compares how often each was called and how many references it was left with.
 */
#include <gtest/gtest.h>

#include "platform/ole/oleidl.h"
#include "platform/registry/registry.h"

namespace reg = platform::registry;
using platform::com::ComPtr;

namespace {

constexpr CLSID kClass = platform::com::makeGuid("{0B0E5D1A-7C3F-4E55-9A31-6D2C4B8E1F20}");
// Must spell the same GUID as kClass: put writes below this key, while the OleReg functions look
// the class up by kClass.
const std::u16string kKey = u"CLSID\\{0B0E5D1A-7C3F-4E55-9A31-6D2C4B8E1F20}";

// sub is appended as it stands, so it must be empty or begin with a backslash. A failed ASSERT_EQ
// returns from this helper only; the calling test goes on.
void put(std::u16string_view sub, std::u16string_view value) {
  ASSERT_EQ(ERROR_SUCCESS, reg::writeString(HKEY_CLASSES_ROOT, kKey + std::u16string(sub), u"", value));
}

struct CountingSink final : IAdviseSink {
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_IAdviseSink) ? this : nullptr;
    if (*ppv == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  // The sinks live on the stack, so Release never deletes. The count starts at 1 for the test
  // itself, and anything above that is held by an advise holder.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  void OnDataChange(FORMATETC*, STGMEDIUM*) override { ++dataChanges; }
  void OnViewChange(DWORD, LONG) override {}
  void OnRename(IMoniker*) override {}
  void OnSave() override {}
  void OnClose() override { ++closes; }
  ULONG refs = 1;
  int closes = 0;
  int dataChanges = 0;
};

}  // namespace

TEST(OleReg, MiscStatusUserTypeAndVerbsComeFromTheClassKey) {
  // Starts at a value other than 0, so the 0 expected further down must have been written by the
  // call.
  DWORD status = 7;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, OleRegGetMiscStatus(kClass, DVASPECT_CONTENT, &status));
  put(u"", u"Thing Class");
  EXPECT_EQ(S_OK, OleRegGetMiscStatus(kClass, DVASPECT_CONTENT, &status));
  EXPECT_EQ(0u, status);  // nothing registered
  put(u"\\MiscStatus", u"0");
  put(u"\\MiscStatus\\1", u"131473");
  // DVASPECT_CONTENT is 1, which selects the subkey MiscStatus\1. The icon aspect has no subkey
  // here.
  EXPECT_EQ(S_OK, OleRegGetMiscStatus(kClass, DVASPECT_CONTENT, &status));
  EXPECT_EQ(131473u, status);
  EXPECT_EQ(S_OK, OleRegGetMiscStatus(kClass, DVASPECT_ICON, &status));
  EXPECT_EQ(0u, status);  // falls back to MiscStatus's own value

  LPOLESTR name = nullptr;
  ASSERT_EQ(S_OK, OleRegGetUserType(kClass, USERCLASSTYPE_SHORT, &name));
  EXPECT_EQ(std::u16string_view(u"Thing Class"), name);
  CoTaskMemFree(name);

  ComPtr<IEnumOLEVERB> verbs;
  EXPECT_EQ(OLEOBJ_E_NOVERBS, OleRegEnumVerbs(kClass, verbs.put()));
  put(u"\\Verb\\0", u"&Properties...,0,2");
  put(u"\\Verb\\-1", u"Show,0,0");
  ASSERT_EQ(S_OK, OleRegEnumVerbs(kClass, verbs.put()));
  OLEVERB got[3] = {};
  ULONG fetched = 0;
  // Three verbs are requested and two exist, so the result is S_FALSE and only the first two
  // entries are filled.
  EXPECT_EQ(S_FALSE, verbs->Next(3, got, &fetched));
  ASSERT_EQ(2u, fetched);
  // Verb -1 comes first although it was written second. The number is taken from the subkey's
  // name, and the last field of the value becomes grfAttribs.
  EXPECT_EQ(-1, got[0].lVerb);
  EXPECT_EQ(std::u16string_view(u"&Properties..."), got[1].lpszVerbName);
  EXPECT_EQ(2u, got[1].grfAttribs);
  // The caller owns each returned verb name.
  for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(got[i].lpszVerbName);
}

TEST(OleReg, AdviseHoldersNotifyEverySinkUntilUnadvised) {
  ComPtr<IOleAdviseHolder> holder;
  ASSERT_EQ(S_OK, CreateOleAdviseHolder(holder.put()));
  CountingSink a, b;
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(S_OK, holder->Advise(&a, &ca));
  ASSERT_EQ(S_OK, holder->Advise(&b, &cb));
  EXPECT_NE(ca, cb);
  holder->SendOnClose();
  EXPECT_EQ(S_OK, holder->Unadvise(ca));
  EXPECT_EQ(OLE_E_NOCONNECTION, holder->Unadvise(ca));
  // Only b is still connected, so this second round takes it to 2 closes while a stays at 1.
  holder->SendOnClose();
  EXPECT_EQ(1, a.closes);
  EXPECT_EQ(2, b.closes);
  EXPECT_EQ(2u, b.refs);  // the holder keeps its own reference
  // holder was declared before the sinks and would be destroyed after them, so it has to let go of
  // b here. data is declared later and goes first by itself.
  holder = nullptr;
  EXPECT_EQ(1u, b.refs);

  ComPtr<IDataAdviseHolder> data;
  ASSERT_EQ(S_OK, CreateDataAdviseHolder(data.put()));
  FORMATETC fmt{CF_METAFILEPICT, nullptr, DVASPECT_CONTENT, -1, TYMED_MFPICT};
  DWORD c = 0;
  ASSERT_EQ(S_OK, data->Advise(nullptr, &fmt, 0, &a, &c));
  data->SendOnDataChange(nullptr, 0, 0);
  EXPECT_EQ(1, a.dataChanges);
}
