// The IID of an interface type: its own `iid` member (every interface we declare has one),
// else, on Windows, the one the system's headers attach to the type (__uuidof).
#pragma once

#include "platform/com/interfaces.h"

namespace platform::com {

template <class T>
constexpr const IID& iid_of() {
#ifdef _WIN32
  if constexpr (requires { T::iid; }) {
    return T::iid;
  } else {
    return __uuidof(T);
  }
#else
  return T::iid;
#endif
}

}  // namespace platform::com
