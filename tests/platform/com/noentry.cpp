// A module that loads but is no COM server: it lacks DllGetClassObject.
#include "platform/win/wintypes.h"

extern "C" HRESULT DllCanUnloadNow() { return S_OK; }
