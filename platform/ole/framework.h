// The server framework that OLE controls are built on. It is plain COM and lives in
// platform/com/server.h, where in-process servers without controls (the helper component)
// use it too; the controls' code names it here, in platform::ole.
#pragma once

#include "platform/com/server.h"

namespace platform::ole {

using com::ClassEntry;
using com::ClassFactory;
using com::ComModule;
using com::ComObject;
using com::ComObjectRootST;
using com::createInstance;
using com::createObject;
using com::CreatorFn;
using com::InterfaceEntry;
using com::interfaceEntry;
using com::queryInterfaceTable;

}  // namespace platform::ole
