// OLE services that read a class's registration, and the advise holders.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "platform/com/unknownimpl.h"
#include "platform/ole/oleidl.h"
#include "platform/registry/registry.h"
#include "platform/win/text.h"

namespace {

using platform::com::ComPtr;

// Builds the class's path below HKEY_CLASSES_ROOT; the readers append subkeys such as \Verb or
// \MiscStatus to it.
std::u16string classKey(REFCLSID clsid) {
  return u"CLSID\\" + platform::com::guidToString16(clsid);
}

// The registration readers call this first, so that an unregistered class fails with
// REGDB_E_CLASSNOTREG and is told apart from a registered class that merely lacks the entry asked
// for.
HRESULT requireClass(REFCLSID clsid) {
  return platform::registry::keyExists(HKEY_CLASSES_ROOT, classKey(clsid)) ? S_OK : REGDB_E_CLASSNOTREG;
}

// Copies text into COM task memory, which the receiver frees with CoTaskMemFree. One unit is added
// for the terminator, so "Edit" takes 5 OLECHARs and an empty string still takes 1; a null result
// therefore means out of memory.
LPOLESTR taskString(std::u16string_view s) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return nullptr;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return out;
}

// Enumerates a fixed list of verbs; each handed-out name is the caller's to free.
class VerbEnumerator final : public platform::com::UnknownImpl<IEnumOLEVERB> {
 public:
  struct Verb {
    LONG verb;
    std::u16string name;
    DWORD flags;
    DWORD attribs;
  };
  // Made with one reference, the creator's.
  explicit VerbEnumerator(std::vector<Verb> verbs, size_t pos = 0) : verbs_(std::move(verbs)), pos_(pos) {}

  HRESULT Next(ULONG celt, OLEVERB* rgelt, ULONG* pceltFetched) override {
    // The count may be left out only when at most one verb is asked for, since S_OK or S_FALSE
    // then already tells the caller whether it came.
    if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    for (; n < celt && pos_ < verbs_.size(); ++n, ++pos_) {
      const auto& v = verbs_[pos_];
      rgelt[n] = OLEVERB{v.verb, taskString(v.name), v.flags, v.attribs};
      if (rgelt[n].lpszVerbName == nullptr) {
        // The names copied so far are freed here, because a caller that sees a failure has nothing
        // to release. Entry n itself is null, which CoTaskMemFree ignores.
        for (ULONG i = 0; i <= n; ++i) CoTaskMemFree(rgelt[i].lpszVerbName);
        return E_OUTOFMEMORY;
      }
    }
    if (pceltFetched != nullptr) *pceltFetched = n;
    // With 3 verbs left, a request for 5 fills 3, reports 3 and returns S_FALSE.
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override {
    // pos_ never passes verbs_.size(), so the subtraction cannot wrap. With 3 verbs and pos_ at 1,
    // Skip(5) finds 2 left, moves pos_ to 3 and returns S_FALSE.
    const size_t left = verbs_.size() - pos_;
    pos_ += std::min<size_t>(celt, left);
    return celt <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  // The clone gets its own copy of the list and starts at the current position; after that the two
  // advance independently.
  HRESULT Clone(IEnumOLEVERB** ppenum) override {
    if (ppenum == nullptr) return E_POINTER;
    *ppenum = new (std::nothrow) VerbEnumerator(verbs_, pos_);
    return *ppenum == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  ~VerbEnumerator() override = default;
  std::vector<Verb> verbs_;
  size_t pos_;
};

// Sinks by connection number, numbered from 1.
class SinkList {
 public:
  // Adding the same sink twice makes two connections, each removed by its own number. Numbering
  // from 1 leaves 0 free for the holders to report when no connection was made.
  DWORD add(IAdviseSink* sink) {
    sinks_.emplace(next_, ComPtr<IAdviseSink>(sink));
    return next_++;
  }
  bool remove(DWORD cookie) { return sinks_.erase(cookie) != 0; }
  // A copy, so that a sink may unadvise while being notified.
  std::vector<ComPtr<IAdviseSink>> snapshot() const {
    std::vector<ComPtr<IAdviseSink>> out;
    // The map is ordered by connection number, so sinks are notified in the order in which they
    // were added.
    for (const auto& [cookie, sink] : sinks_) out.push_back(sink);
    return out;
  }

 private:
  std::map<DWORD, ComPtr<IAdviseSink>> sinks_;
  DWORD next_ = 1;
};

// Made with one reference, the creator's.
template <class Interface>
class HolderBase : public platform::com::UnknownImpl<Interface> {
 protected:
  SinkList sinks_;
};

class OleAdviseHolder final : public HolderBase<IOleAdviseHolder> {
 public:
  HRESULT Advise(IAdviseSink* pAdvise, DWORD* pdwConnection) override {
    if (pdwConnection == nullptr) return E_POINTER;
    *pdwConnection = 0;
    // The connection number has been zeroed by now, so a caller that ignores this error does not
    // keep a stale one.
    if (pAdvise == nullptr) return E_INVALIDARG;
    *pdwConnection = sinks_.add(pAdvise);
    return S_OK;
  }
  HRESULT Unadvise(DWORD dwConnection) override {
    return sinks_.remove(dwConnection) ? S_OK : OLE_E_NOCONNECTION;
  }
  HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) override {
    if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SendOnRename(IMoniker* pmk) override {
    // The loop runs over the copy, so a sink that another one disconnects during the round still
    // gets this notification.
    for (auto& s : sinks_.snapshot()) s->OnRename(pmk);
    return S_OK;
  }
  HRESULT SendOnSave() override {
    for (auto& s : sinks_.snapshot()) s->OnSave();
    return S_OK;
  }
  HRESULT SendOnClose() override {
    for (auto& s : sinks_.snapshot()) s->OnClose();
    return S_OK;
  }
};

class DataAdviseHolder final : public HolderBase<IDataAdviseHolder> {
 public:
  HRESULT Advise(IDataObject*, FORMATETC* pFetc, DWORD, IAdviseSink* pAdvise, DWORD* pdwConnection) override {
    if (pdwConnection == nullptr) return E_POINTER;
    *pdwConnection = 0;
    if (pAdvise == nullptr || pFetc == nullptr) return E_INVALIDARG;
    *pdwConnection = sinks_.add(pAdvise);
    return S_OK;
  }
  HRESULT Unadvise(DWORD dwConnection) override {
    return sinks_.remove(dwConnection) ? S_OK : OLE_E_NOCONNECTION;
  }
  HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) override {
    if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SendOnDataChange(IDataObject*, DWORD, DWORD) override {
    // Nothing is rendered for the sinks: they learn that the data changed, not the data.
    FORMATETC format{CF_METAFILEPICT, nullptr, DVASPECT_CONTENT, -1, TYMED_NULL};
    // TYMED_NULL marks a medium without data, so nothing has to be released after the loop.
    STGMEDIUM medium{TYMED_NULL, nullptr, nullptr};
    for (auto& s : sinks_.snapshot()) s->OnDataChange(&format, &medium);
    return S_OK;
  }
};

}  // namespace

// Looks for a status specific to the aspect first (MiscStatus\1 for aspect 1), then for the
// default value of MiscStatus itself. A registered class with neither succeeds with status 0.
HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD dwAspect, DWORD* pdwStatus) {
  if (pdwStatus == nullptr) return E_INVALIDARG;
  *pdwStatus = 0;
  RETURN_IF_FAILED(requireClass(clsid));
  const auto misc = classKey(clsid) + u"\\MiscStatus";
  std::u16string text;
  LSTATUS status = platform::registry::readString(HKEY_CLASSES_ROOT, misc + u"\\" + platform::utf8ToUtf16(std::to_string(dwAspect)), u"", text);
  if (status != ERROR_SUCCESS) status = platform::registry::readString(HKEY_CLASSES_ROOT, misc, u"", text);
  if (status != ERROR_SUCCESS) return S_OK;
  DWORD value = 0;
  // Reads leading decimal digits and stops at the first other character: "42 x" goes 4, then 4 *
  // 10 + 2 = 42, and ends at the space. Text that starts with no digit gives 0.
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<DWORD>(c - u'0');
  }
  *pdwStatus = value;
  return S_OK;
}

HRESULT OleRegGetUserType(REFCLSID clsid, DWORD dwFormOfType, LPOLESTR* pszUserType) {
  if (pszUserType == nullptr) return E_INVALIDARG;
  *pszUserType = nullptr;
  RETURN_IF_FAILED(requireClass(clsid));
  const auto key = classKey(clsid);
  std::u16string name;
  // Starts as a failure so that a form other than short or application name, which skips the
  // AuxUserType lookup, goes on to the class key's default value. The same fallback serves a class
  // whose auxiliary entry is missing.
  LSTATUS status = ERROR_FILE_NOT_FOUND;
  if (dwFormOfType == USERCLASSTYPE_SHORT || dwFormOfType == USERCLASSTYPE_APPNAME) {
    status = platform::registry::readString(HKEY_CLASSES_ROOT, key + u"\\AuxUserType\\" + (dwFormOfType == USERCLASSTYPE_SHORT ? u"2" : u"3"), u"", name);
  }
  if (status != ERROR_SUCCESS) status = platform::registry::readString(HKEY_CLASSES_ROOT, key, u"", name);
  if (status != ERROR_SUCCESS || name.empty()) return REGDB_E_READREGDB;
  *pszUserType = taskString(name);
  return *pszUserType == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT OleRegEnumVerbs(REFCLSID clsid, IEnumOLEVERB** ppenum) {
  if (ppenum == nullptr) return E_INVALIDARG;
  *ppenum = nullptr;
  RETURN_IF_FAILED(requireClass(clsid));
  HKEY verbs = nullptr;
  const auto path = classKey(clsid) + u"\\Verb";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &verbs) != ERROR_SUCCESS) return OLEOBJ_E_NOVERBS;
  // Closes the key on every return below, including the one for an empty list.
  platform::registry::UniqueHKey holder(verbs);
  std::vector<VerbEnumerator::Verb> list;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    // Must be reset on each pass: RegEnumKeyExW takes the buffer's capacity in it and gives back
    // the length of the name without its terminator.
    DWORD cch = 256;
    if (RegEnumKeyExW(verbs, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    std::u16string text;
    if (platform::registry::readString(verbs, name, u"", text) != ERROR_SUCCESS) continue;
    // "name,menu flags,attributes"
    const std::string number = platform::utf16ToUtf8(std::u16string_view(name, cch));
    char* end = nullptr;
    const long verb = std::strtol(number.c_str(), &end, 10);
    // The whole subkey name must be a number: "-1" is taken, while "12x" stops at the x and is
    // skipped.
    if (number.empty() || *end != '\0') continue;
    VerbEnumerator::Verb v{static_cast<LONG>(verb), text, 0, 0};
    const size_t c1 = text.find(u',');
    // For "&Edit,0,2" the comma is at 5, so the name is "&Edit" and the rest "0,2"; flags becomes
    // 0, end stops at the second comma and attribs becomes 2. Without a comma the whole text is
    // the name and both numbers stay 0.
    if (c1 != std::u16string::npos) {
      v.name = text.substr(0, c1);
      const std::string rest = platform::utf16ToUtf8(std::u16string_view(text).substr(c1 + 1));
      v.flags = static_cast<DWORD>(std::strtoul(rest.c_str(), &end, 10));
      if (*end == ',') v.attribs = static_cast<DWORD>(std::strtoul(end + 1, nullptr, 10));
    }
    list.push_back(std::move(v));
  }
  if (list.empty()) return OLEOBJ_E_NOVERBS;
  // The registry does not promise numeric order of subkeys, so the verbs are sorted here; negative
  // verbs come first.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.verb < b.verb; });
  auto* e = new (std::nothrow) VerbEnumerator(std::move(list));
  if (e == nullptr) return E_OUTOFMEMORY;
  *ppenum = e;
  return S_OK;
}

// The caller receives the new holder's single reference and must release it.
HRESULT CreateOleAdviseHolder(IOleAdviseHolder** ppOAHolder) {
  if (ppOAHolder == nullptr) return E_INVALIDARG;
  *ppOAHolder = new (std::nothrow) OleAdviseHolder;
  return *ppOAHolder == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CreateDataAdviseHolder(IDataAdviseHolder** ppDAHolder) {
  if (ppDAHolder == nullptr) return E_INVALIDARG;
  *ppDAHolder = new (std::nothrow) DataAdviseHolder;
  return *ppDAHolder == nullptr ? E_OUTOFMEMORY : S_OK;
}
