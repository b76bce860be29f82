// 32-bit object handles: what stands for an object's address where a 32-bit integer must carry
// it (the host object's `hostIUnknownPtr`, VT_I4). In a 32-bit process the handle is the
// object's address itself; in a 64-bit one, where an address does not fit, it is a number
// from a table. Either way it resolves only while the object is registered.
//
// A handle is a positive int32 that stands for one registered IUnknown and carries no reference.
// In a 64-bit process handles are never handed out twice (about two billion registrations) and
// are not guessable from one another, so an integer that arrives from outside (a page can pass
// any number) finds a registered object only if that object's handle was given to it. An unknown,
// zero, negative or unregistered handle resolves to nothing. All calls are thread-safe.
//
//   int32_t h = ObjectHandles::registerObject(hostUnknown);   // when the host object is made
//   ComPtr<IUnknown> host(ObjectHandles::resolve(h));         // ComPtr takes its own reference
//   ObjectHandles::unregister(h);                             // when the host object goes
#pragma once

#include <cstdint>

#include "platform/com/interfaces.h"

namespace platform::com {

class ObjectHandles {
 public:
  // A new handle for obj; 0 for a null obj. No reference is taken: unregister the handle
  // before the object is destroyed.
  static int32_t registerObject(IUnknown* obj);
  // The object a handle stands for, or null. Without addRef the pointer is borrowed and valid
  // only while the object lives; with addRef the caller owns a new reference (AddRef is called
  // on the calling thread, so call it in the object's apartment).
  static IUnknown* resolve(int32_t handle, bool addRef = false);
  // Forgets a handle; false when it was not registered.
  static bool unregister(int32_t handle);
};

}  // namespace platform::com
