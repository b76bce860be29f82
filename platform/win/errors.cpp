/*
 * Translates errno values to Win32 error codes and error codes to Windows' English message texts,
 * and provides the LocalAlloc/LocalFree pair that hands such texts to callers. FormatMessageW()
 * validates its flags and language, gets the text from systemMessage(), which searches the table
 * through findText(), then copies it to the caller's buffer or to a fresh allocation. The table is
 * constant, so lookups need no locking. Failures of FormatMessageW() and LocalAlloc() are reported
 * through the last-error value, so read it before another call replaces it.
 */
#include "platform/win/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

// The order of the table does not affect which codes are found, but findText() returns the first
// match, so a second entry for the same code would never be used. The line break is added by
// systemMessage().
struct MessageText {
  DWORD code;
  const char* text;  // ASCII, without the trailing line break
};

// Windows' English message-table texts, word for word. Win32 error codes first, then the
// HRESULTs that have a text of their own (HRESULT_FROM_WIN32 values use the Win32 text).
constexpr MessageText kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {10, "The environment is incorrect."},
    {11, "An attempt was made to load a program with an incorrect format."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {132, "The file pointer cannot be set on the specified device or file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {998, "Invalid access to memory location."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
     "system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy "
     "or log was absent or corrupted."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, "A dynamic link library (DLL) initialization routine failed."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1223, "The operation was canceled by the user."},
    {1400, "Invalid window handle."},
    {1410, "Class already exists."},
    {1460, "This operation returned because the timeout period expired."},
    {1812, "The specified image file did not contain a resource section."},
    {1813, "The specified resource type cannot be found in the image file."},
    {1814, "The specified resource name cannot be found in the image file."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1921, "The name of the file cannot be resolved by the system."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},

    {0x8000FFFF, "Catastrophic failure"},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x80020001, "Unknown interface."},
    {0x80020003, "Member not found."},
    {0x80020004, "Parameter not found."},
    {0x80020005, "Type mismatch."},
    {0x80020006, "Unknown name."},
    {0x80020007, "No named arguments."},
    {0x80020008, "Bad variable type."},
    {0x80020009, "Exception occurred."},
    {0x8002000A, "Out of present range."},
    {0x8002000B, "Invalid index."},
    {0x8002000E, "Invalid number of parameters."},
    {0x8002000F, "Parameter not optional."},
    {0x8002801D, "Library not registered."},
    {0x8002802B, "Element not found."},
    {0x80040110, "Class does not support aggregation (or class object is remote)"},
    {0x80040111, "ClassFactory cannot supply requested class"},
    {0x80040154, "Class not registered"},
    {0x80040155, "Interface not registered"},
    {0x800401F0, "CoInitialize has not been called."},
    {0x800401F3, "Invalid class string"},
    {0x80010106, "Cannot change thread mode after it is set."},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x8001010E, "The application called an interface that was marshalled for a different thread."},
};

// An exact match is tried first, so an HRESULT listed in the table keeps its own text. Otherwise
// 0x80070005 is reduced to 5 and gives "Access is denied." Returns null when neither lookup finds
// a text.
const char* findText(DWORD code) {
  for (const auto& m : kMessages)
    if (m.code == code) return m.text;
  // HRESULT_FROM_WIN32 values (facility 7, severity error) share the Win32 text.
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    DWORD win32 = code & 0xFFFFu;
    for (const auto& m : kMessages)
      if (m.code == win32) return m.text;
  }
  return nullptr;
}

bool englishOrDefault(DWORD lang) {
  if (lang == 0) return true;
  // The low ten bits hold the primary language and the bits above them the sublanguage, so each
  // English variant passes: 0x0409 & 0x3FF is 9, LANG_ENGLISH. German, 0x0407, gives 7 and is
  // refused.
  auto primary = static_cast<WORD>(lang & 0x3FF);
  return primary == LANG_ENGLISH || lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) ||
         lang == MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);
}

}  // namespace

// The path matters only for ENOENT and may be empty when the caller has none. Since err is a copy,
// the file system query made here cannot disturb the value being translated, even if it changes
// errno. Codes without a case of their own become ERROR_GEN_FAILURE, so a nonzero errno is never
// reported as success.
DWORD win32ErrorFromErrno(int err, const std::filesystem::path& path) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: {
      // POSIX has one code for two Windows errors, so the parent decides. For /a/b/c.dll the
      // result is ERROR_PATH_NOT_FOUND when /a/b is not a directory, otherwise
      // ERROR_FILE_NOT_FOUND. A bare "c.dll" has no parent to test and counts as a missing file.
      if (!path.empty() && path.has_parent_path()) {
        std::error_code ec;
        // The error_code overload does not throw; if the parent cannot be examined it returns
        // false, and the path is reported as missing.
        if (!std::filesystem::is_directory(path.parent_path(), ec)) return ERROR_PATH_NOT_FOUND;
      }
      return ERROR_FILE_NOT_FOUND;
    }
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EIO: return ERROR_IO_DEVICE;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case E2BIG: return ERROR_BAD_ENVIRONMENT;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_CANCELLED;
    case EFAULT: return ERROR_NOACCESS;
    default: return ERROR_GEN_FAILURE;
  }
}

// An empty result means that the code has no text. A known code gives at least the two units of
// the line break, and FormatMessageW() relies on both facts.
std::u16string systemMessage(DWORD code) {
  const char* text = findText(code);
  if (text == nullptr) return {};
  std::u16string out(text, text + std::strlen(text));  // the texts are ASCII
  out += u"\r\n";
  return out;
}

}  // namespace platform

// Returns the number of UTF-16 units written, without the terminator, or 0 with the last error
// set. Code 5 has 17 characters plus CR LF, so it returns 19 and needs room for 20.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, va_list* Arguments) {
  constexpr DWORD kSupported = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Only system messages are served: a call that asks for a string or module source is refused
  // even when it also sets FORMAT_MESSAGE_FROM_SYSTEM. In allocate mode lpBuffer receives the new
  // pointer, so it must not be null there either.
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & ~kSupported) != 0 || lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!platform::englishOrDefault(dwLanguageId)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  std::u16string text = platform::systemMessage(dwMessageId);
  if (text.empty()) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The mask covers several bits and all of them must be set; a smaller width value leaves the
  // line break in place.
  if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
    // Cannot underflow, because a text that is not empty ends in CR LF.
    text.resize(text.size() - 2);  // hard line breaks are dropped
  }
  const size_t chars = text.size() + 1;
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode nSize is a minimum, not a limit: with nSize 64 a text needing 20 units gets 64,
    // and with nSize 0 it gets 20. The caller owns the block and releases it with LocalFree().
    size_t alloc = chars > nSize ? chars : nSize;
    auto* buf = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, alloc * sizeof(WCHAR)));
    if (buf == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(buf, text.c_str(), chars * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(lpBuffer) = buf;
  } else {
    // The terminator counts towards the needed size. Nothing is written when the buffer is too
    // small, so a text is never cut short.
    if (nSize < chars) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), chars * sizeof(WCHAR));
  }
  return static_cast<DWORD>(text.size());
}

// The handle is the memory address itself, so callers can use it directly as a pointer. A request
// for zero bytes is raised to one, because malloc(0) may return null, which would look like a
// failure.
HLOCAL LocalAlloc(UINT uFlags, size_t uBytes) {
  void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(uBytes ? uBytes : 1, 1) : std::malloc(uBytes ? uBytes : 1);
  if (p == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

// Accepts null, which free() ignores. The null result is the Windows convention for success. Only
// blocks from LocalAlloc(), including the texts FormatMessageW() allocates, belong here.
HLOCAL LocalFree(HLOCAL hMem) {
  std::free(hMem);
  return nullptr;
}
