// COcxgateModule: the Ocxgate server module. Its lock count answers DllCanUnloadNow, its class
// table (CPluginHost, then CSimpleShim) serves DllGetClassObject and decides the order in which
// registration and removal visit the classes.
#pragma once

#include <atomic>

#include "platform/ole/framework.h"

class COcxgateModule : public platform::ole::ComModule {
 public:
  COcxgateModule();

  HRESULT getClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  // Registration for the machine, or for the current user once perUser is switched on.
  HRESULT registerServer();
  HRESULT unregisterServer();

  // Per-user registration (DllInstall "user"): process-wide, stays on once set.
  void enablePerUser() noexcept { perUser_ = true; }
  bool perUser() const noexcept { return perUser_; }

 private:
  std::atomic<bool> perUser_{false};
};

// The module object of this library.
COcxgateModule& ocxgateModule();
