#include "platform/com/marshal.h"

namespace platform::com {

HRESULT getGlobalInterfaceTable(IGlobalInterfaceTable** ppGit) {
  if (ppGit == nullptr) return E_POINTER;
  *ppGit = nullptr;
  return CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                          reinterpret_cast<void**>(ppGit));
}

}  // namespace platform::com
