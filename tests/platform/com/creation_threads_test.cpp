// Creation and unloading from several threads at once: the module table stays consistent
// and a module is never unloaded under an object.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <thread>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/creation.h"
#include "platform/registry/registry.h"
#include "testserver.h"

using platform::com::ComPtr;

TEST(CreationThreads, CreateAndFreeConcurrently) {
  const std::u16string key = u"CLSID\\" + platform::com::guidToString16(CLSID_TestObject) + u"\\InprocServer32";
  ASSERT_EQ(platform::registry::writeString(HKEY_CLASSES_ROOT, key, u"", platform::com::toUtf16(COMTEST_SERVER_PATH)),
            ERROR_SUCCESS);

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&failures, t] {
      // Every creating thread is in an apartment of its own kind or in the shared one.
      if (CoInitializeEx(nullptr, t % 2 == 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED) != S_OK) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        ComPtr<IDispatch> obj;
        if (FAILED(CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_PPV_ARGS(obj.put())))) {
          ++failures[t];
          continue;
        }
        CoFreeUnusedLibraries();  // must not unload under obj
        UINT n = 99;
        if (FAILED(obj->GetTypeInfoCount(&n)) || n != 0) ++failures[t];
        obj.reset();
        CoFreeUnusedLibraries();
      }
      CoUninitialize();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  CoFreeUnusedLibraries();
  EXPECT_EQ(platform::com::loadedServerCount(), 0u);
  EXPECT_EQ(dlopen(COMTEST_SERVER_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// An uninitialised thread creates while some thread holds the multi-threaded apartment (it is
// then implicitly in it), and not otherwise, as on Windows.
TEST(CreationThreads, ImplicitMultiThreadedApartment) {
  const std::u16string key = u"CLSID\\" + platform::com::guidToString16(CLSID_TestObject) + u"\\InprocServer32";
  ASSERT_EQ(platform::registry::writeString(HKEY_CLASSES_ROOT, key, u"", platform::com::toUtf16(COMTEST_SERVER_PATH)),
            ERROR_SUCCESS);
  auto createOnNewThread = [] {
    HRESULT hr = E_UNEXPECTED;
    std::thread([&hr] {
      ComPtr<IDispatch> obj;
      hr = CoCreateInstance(CLSID_TestObject, nullptr, CLSCTX_ALL, IID_PPV_ARGS(obj.put()));
    }).join();
    return hr;
  };
  EXPECT_EQ(createOnNewThread(), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(createOnNewThread(), S_OK);
  CoUninitialize();
  EXPECT_EQ(createOnNewThread(), CO_E_NOTINITIALIZED);
  CoFreeUnusedLibraries();
}
