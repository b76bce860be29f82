// Base Windows scalar types, handles and status codes of the platform stand-in.
// Widths are Windows' own (LONG is 32 bits here, never `long`; WCHAR is char16_t, never
// `wchar_t`), so structures and values keep the sizes the Windows code expected.
#pragma once

#ifdef _WIN32
// Windows has these itself, from the toolchain's headers.
#include <windows.h>
#include <objbase.h>
#else

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using LONG = int32_t;
using INT = int32_t;
using SHORT = int16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using BOOL = int32_t;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LCID = uint32_t;
using LANGID = uint16_t;
using DISPID = int32_t;
using HRESULT = int32_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using ATOM = uint16_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;

// The calling convention of COM methods (__stdcall on 32-bit Windows); every override of an
// interface method names it, so both builds agree.
#define STDMETHODCALLTYPE

// A wide literal of the platform's WCHAR/OLECHAR type: OLESTR("text"), OLESTR('c').
#define OLESTR(str) u##str

#ifndef TRUE
// BOOL is a 32-bit integer here, so a result such as 2 counts as true but is not equal to TRUE.
// Test against FALSE, or for nonzero.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Opaque handles: distinct pointer types, so one cannot be passed for another.
#define BIDHAVEN_DECLARE_HANDLE(name) \
  struct name##__;                    \
  using name = name##__*
// Expands to a declaration of struct HWND__ and an alias HWND for a pointer to it. The struct
// stays incomplete, so a handle can be copied and compared but not dereferenced.
BIDHAVEN_DECLARE_HANDLE(HWND);
BIDHAVEN_DECLARE_HANDLE(HKEY);
// HMODULE below is an alias of this type, not a handle type of its own: the two mix freely, and
// overloads on both would be the same function.
BIDHAVEN_DECLARE_HANDLE(HINSTANCE);
BIDHAVEN_DECLARE_HANDLE(HRSRC);
// Unlike HLOCAL below, which is void* and takes a pointer to any object, this one needs a cast
// from other pointer types.
BIDHAVEN_DECLARE_HANDLE(HGLOBAL);
using HMODULE = HINSTANCE;
using HANDLE = void*;
using HLOCAL = void*;
// Callers cast FARPROC to the real function type. Windows declares it returning INT_PTR;
// here it returns void, the one function type g++ lets be cast to any other without
// -Wcast-function-type.
using FARPROC = void (*)();

// Longest path, in characters with the terminating NUL, that fixed Windows buffers hold.
constexpr DWORD MAX_PATH = 260;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two halves as Windows keeps it.
struct FILETIME {
  // The low half comes first and wraps every 2^32 intervals, about 429 seconds, so two times
  // cannot be compared by this half alone.
  DWORD dwLowDateTime;
  // Widen to 64 bits before shifting this half left by 32 and adding the low one; shifting the
  // 32-bit value itself that far is undefined.
  DWORD dwHighDateTime;
};

// The bits from 10 up hold the sublanguage, the ten below the primary language: 0x0800 is
// sublanguage 2 of language 0, and 0x0400 is sublanguage 1 of it.
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_NEUTRAL = 0x0000;
// Not the same as LOCALE_NEUTRAL: the primary language here is 0x7F, not 0.
constexpr LCID LOCALE_INVARIANT = 0x007F;

// ---- HRESULT ----
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// The sign bit alone decides, so positive codes such as S_FALSE count as success.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The literals below exceed the range of int32_t, and the explicit cast keeps their bits:
// 0x80004005 becomes -2147467259, negative as FAILED needs.
constexpr HRESULT MAKE_HRESULT_U(uint32_t v) { return static_cast<HRESULT>(v); }
// Puts a Win32 code into facility 7 with the failure bit set: 5 becomes 0x80070005, which is
// E_ACCESSDENIED. Just the low 16 bits of the code survive.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t err) {
  // Read as signed, one test covers both values that pass through unchanged: 0, which stays S_OK,
  // and a code with the top bit set, which already is a failed HRESULT.
  return static_cast<int32_t>(err) <= 0 ? static_cast<HRESULT>(err)
                                        : static_cast<HRESULT>((err & 0xFFFFu) | (7u << 16) | 0x80000000u);
}
// Gives back a Win32 code when the facility is 7. Check that first: E_ACCESSDENIED and
// DISP_E_TYPEMISMATCH both yield 5.
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
// The unsigned cast keeps the shift from copying the sign bit down, and the mask drops the
// severity bits: 0x80070057 gives 0x8007, then 7.
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }

constexpr HRESULT S_OK = 0;
// Passes SUCCEEDED, so a caller that must tell it from S_OK has to compare the value itself.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = MAKE_HRESULT_U(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = MAKE_HRESULT_U(0x80004001);
constexpr HRESULT E_NOINTERFACE = MAKE_HRESULT_U(0x80004002);
constexpr HRESULT E_POINTER = MAKE_HRESULT_U(0x80004003);
constexpr HRESULT E_ABORT = MAKE_HRESULT_U(0x80004004);
constexpr HRESULT E_FAIL = MAKE_HRESULT_U(0x80004005);
// This and the next three equal HRESULT_FROM_WIN32 of ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
// ERROR_OUTOFMEMORY and ERROR_INVALID_PARAMETER, so a switch cannot list both forms of one.
constexpr HRESULT E_ACCESSDENIED = MAKE_HRESULT_U(0x80070005);
constexpr HRESULT E_HANDLE = MAKE_HRESULT_U(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = MAKE_HRESULT_U(0x8007000E);
constexpr HRESULT E_INVALIDARG = MAKE_HRESULT_U(0x80070057);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MAKE_HRESULT_U(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MAKE_HRESULT_U(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MAKE_HRESULT_U(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MAKE_HRESULT_U(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MAKE_HRESULT_U(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MAKE_HRESULT_U(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MAKE_HRESULT_U(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MAKE_HRESULT_U(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MAKE_HRESULT_U(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MAKE_HRESULT_U(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MAKE_HRESULT_U(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MAKE_HRESULT_U(0x8002000F);

// The TYPE_E codes share facility 2 with the DISP_E codes above, so the facility does not tell the
// two groups apart.
constexpr HRESULT TYPE_E_INVDATAREAD = MAKE_HRESULT_U(0x80028018);
constexpr HRESULT TYPE_E_UNSUPFORMAT = MAKE_HRESULT_U(0x80028019);
constexpr HRESULT TYPE_E_REGISTRYACCESS = MAKE_HRESULT_U(0x8002801C);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MAKE_HRESULT_U(0x8002801D);
constexpr HRESULT TYPE_E_WRONGTYPEKIND = MAKE_HRESULT_U(0x8002802A);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MAKE_HRESULT_U(0x8002802B);
constexpr HRESULT TYPE_E_TYPEMISMATCH = MAKE_HRESULT_U(0x80028CA0);
constexpr HRESULT TYPE_E_IOERROR = MAKE_HRESULT_U(0x80028CA2);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = MAKE_HRESULT_U(0x80029C4A);

// Codes from 0x80040000 on are in facility 4, where each interface may give numbers its own
// meaning. Read them together with the call that returned them.
constexpr HRESULT CLASS_E_NOAGGREGATION = MAKE_HRESULT_U(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MAKE_HRESULT_U(0x80040111);
constexpr HRESULT REGDB_E_READREGDB = MAKE_HRESULT_U(0x80040150);
constexpr HRESULT REGDB_E_WRITEREGDB = MAKE_HRESULT_U(0x80040151);
constexpr HRESULT REGDB_E_KEYMISSING = MAKE_HRESULT_U(0x80040152);
constexpr HRESULT REGDB_E_CLASSNOTREG = MAKE_HRESULT_U(0x80040154);
constexpr HRESULT REGDB_E_IIDNOTREG = MAKE_HRESULT_U(0x80040155);
constexpr HRESULT CO_E_NOTINITIALIZED = MAKE_HRESULT_U(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = MAKE_HRESULT_U(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = MAKE_HRESULT_U(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MAKE_HRESULT_U(0x800401F9);
constexpr HRESULT CO_E_OBJNOTCONNECTED = MAKE_HRESULT_U(0x800401FD);
// CoInitializeEx reports this when the thread already has the other concurrency model. It is a
// failure, so no CoUninitialize is owed for that call.
constexpr HRESULT RPC_E_CHANGED_MODE = MAKE_HRESULT_U(0x80010106);
constexpr HRESULT RPC_E_DISCONNECTED = MAKE_HRESULT_U(0x80010108);
constexpr HRESULT RPC_E_WRONG_THREAD = MAKE_HRESULT_U(0x8001010E);

// ---- Win32 error codes (GetLastError, Reg* return values) ----
constexpr DWORD ERROR_SUCCESS = 0;
// Win32 codes are small positive numbers: returned unconverted as an HRESULT, this one would equal
// S_FALSE and pass SUCCEEDED. Convert with HRESULT_FROM_WIN32.
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
// Becomes 0x80070008 as an HRESULT, not E_OUTOFMEMORY, which matches ERROR_OUTOFMEMORY (14).
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
// A full disk has two codes, this one and ERROR_DISK_FULL; a test for the condition needs both.
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
// Ends a registry enumeration in the normal way, so loops treat it as completion.
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
constexpr DWORD ERROR_INVALID_INDEX = 1413;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_DATATYPE_MISMATCH = 1629;
constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
constexpr DWORD ERROR_INVALID_STATE = 5023;

// Codes of modules, processes and file operations (win32ErrorFromErrno, CreateProcessW,
// LoadLibraryW, FormatMessageW).
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
// The numbers in this group fall between those of the list above. Look in both before adding a
// code, since defining a name twice does not compile.
constexpr DWORD ERROR_BAD_ENVIRONMENT = 10;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_SEEK_ON_DEVICE = 132;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

// Per-thread last-error value, as GetLastError/SetLastError keep it.
DWORD GetLastError();
// Later calls may overwrite the value, so read it directly after the call that failed.
void SetLastError(DWORD err);

// ---- Code pages and conversion flags (MultiByteToWideChar, WideCharToMultiByte) ----
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_PRECOMPOSED = 0x00000001;
// Makes MultiByteToWideChar fail on malformed input, with ERROR_NO_UNICODE_TRANSLATION, where it
// would otherwise substitute or drop characters.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

// ---- Certificate, key and smart-card status codes (CertOpenStore, CryptSign*, SCard*) ----
constexpr DWORD ERROR_INVALID_PASSWORD = 86;
// These codes can also arrive through GetLastError as a DWORD. HRESULT_FROM_WIN32 leaves them
// unchanged, because their top bit is set.
constexpr HRESULT NTE_BAD_KEY = MAKE_HRESULT_U(0x80090003);
constexpr HRESULT NTE_BAD_SIGNATURE = MAKE_HRESULT_U(0x80090006);
constexpr HRESULT NTE_BAD_ALGID = MAKE_HRESULT_U(0x80090008);
constexpr HRESULT NTE_BAD_HASH_STATE = MAKE_HRESULT_U(0x8009000B);
constexpr HRESULT NTE_NO_KEY = MAKE_HRESULT_U(0x8009000D);
constexpr HRESULT NTE_BAD_KEYSET = MAKE_HRESULT_U(0x80090016);
constexpr HRESULT NTE_FAIL = MAKE_HRESULT_U(0x80090020);
constexpr HRESULT CRYPT_E_FILE_ERROR = MAKE_HRESULT_U(0x80092003);
constexpr HRESULT CRYPT_E_NOT_FOUND = MAKE_HRESULT_U(0x80092004);
constexpr HRESULT CRYPT_E_EXISTS = MAKE_HRESULT_U(0x80092005);
constexpr HRESULT CRYPT_E_NO_KEY_PROPERTY = MAKE_HRESULT_U(0x8009200B);
constexpr HRESULT CRYPT_E_ASN1_BADTAG = MAKE_HRESULT_U(0x8009310B);
constexpr HRESULT SCARD_E_NO_SMARTCARD = MAKE_HRESULT_U(0x8010000C);
// The SCARD_W codes have the top bit set as well, so FAILED is true for them just as for SCARD_E.
constexpr HRESULT SCARD_W_REMOVED_CARD = MAKE_HRESULT_U(0x80100069);
constexpr HRESULT SCARD_W_WRONG_CHV = MAKE_HRESULT_U(0x8010006B);
constexpr HRESULT SCARD_W_CHV_BLOCKED = MAKE_HRESULT_U(0x8010006C);
// Distinct from ERROR_CANCELLED, which converts to 0x800704C7; code that handles a user's
// cancellation may meet either.
constexpr HRESULT SCARD_W_CANCELLED_BY_USER = MAKE_HRESULT_U(0x8010006E);

#endif  // _WIN32
