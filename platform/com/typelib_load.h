// Reading a type library from a file or a module (LoadTypeLib, declared in typelib.h).
// Internal to platform_com.
#pragma once

#include <filesystem>
#include <string>

#include "platform/com/typeinfo.h"

namespace platform::com {

// LoadTypeLib's work, for the callers that go on with the file it read (LoadTypeLibEx
// registers it): loads the library that name designates and sets `file` to that file (a
// module's, without the "\N" that names its resource). Errors as LoadTypeLib; runs inside the
// caller's callGuarded.
HRESULT loadTypeLibFile(std::u16string name, ITypeLib** pptlib, std::filesystem::path& file);

}  // namespace platform::com
