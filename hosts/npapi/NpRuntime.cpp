// The NPRuntime services that know no page: identifiers, memory, object reference counts.
#include "hosts/npapi/NpRuntime.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace hosts::npapi {

// ---- identifiers: one per name for the life of the process, as browsers keep them ----------

namespace {

// Guards creation as well as lookup, so two threads asking for the same new name get one
// Identifier. The maps are heap pointers, not objects, so no destructor takes them away at process
// exit while a plug-in still holds identifiers.
std::mutex g_idMutex;
std::unordered_map<std::string, Identifier*>* g_stringIds;  // guarded by g_idMutex; never freed
std::unordered_map<int32_t, Identifier*>* g_intIds;         // guarded by g_idMutex; never freed

}  // namespace

// Equal names give the same pointer, which lets plug-ins compare identifiers with ==. A new map
// entry starts as null, and that marks it as not yet created.
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  std::lock_guard lock(g_idMutex);
  if (!g_stringIds) g_stringIds = new std::unordered_map<std::string, Identifier*>;
  auto& slot = (*g_stringIds)[name];
  if (!slot) slot = new Identifier{true, name, 0};
  return slot;
}

void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  for (int32_t i = 0; i < count; ++i) ids[i] = NPN_GetStringIdentifier(names[i]);
}

// Numbers have their own map, so the integer 7 and the string "7" are different identifiers;
// identifierFor decides which one script gets.
NPIdentifier NPN_GetIntIdentifier(int32_t value) {
  std::lock_guard lock(g_idMutex);
  if (!g_intIds) g_intIds = new std::unordered_map<int32_t, Identifier*>;
  auto& slot = (*g_intIds)[value];
  if (!slot) slot = new Identifier{false, {}, value};
  return slot;
}

bool NPN_IdentifierIsString(NPIdentifier id) { return id && static_cast<Identifier*>(id)->isString; }

// The copy includes the terminator and belongs to the caller, who frees it with NPN_MemFree.
// Integer identifiers, null and a failed allocation all give null.
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier id) {
  if (!NPN_IdentifierIsString(id)) return nullptr;
  const std::string& text = static_cast<Identifier*>(id)->text;
  auto* copy = static_cast<NPUTF8*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// 0 is also the answer for null and for string identifiers, so check NPN_IdentifierIsString first.
int32_t NPN_IntFromIdentifier(NPIdentifier id) {
  return id && !static_cast<Identifier*>(id)->isString ? static_cast<Identifier*>(id)->number : 0;
}

// A property name as script gives it: an array index becomes an integer identifier.
NPIdentifier identifierFor(const std::string& name) {
  // "0" and "42" become integers; "", "-1" and "007" stay strings. Nine digits at most keeps atoi
  // within int32_t: 999999999 fits, while any ten-digit name is a string.
  bool index = !name.empty() && name.size() <= 9 && (name == "0" || name[0] != '0');
  for (char c : name) index = index && c >= '0' && c <= '9';
  return index ? NPN_GetIntIdentifier(std::atoi(name.c_str())) : NPN_GetStringIdentifier(name.c_str());
}

bool isName(NPIdentifier id, const char* name) {
  return NPN_IdentifierIsString(id) && static_cast<Identifier*>(id)->text == name;
}

// ---- objects and memory -----------------------------------------------------------------

void* NPN_MemAlloc(uint32_t size) { return std::malloc(size ? size : 1); }
void NPN_MemFree(void* p) { std::free(p); }
uint32_t NPN_MemFlush(uint32_t) { return 0; }

NPObject* NPN_CreateObject(NPP npp, NPClass* cls) {
  if (!cls) return nullptr;
  // A class with its own allocate can return a larger struct that begins with NPObject. The class
  // pointer and the count are set afterwards for both cases, and the caller owns that first
  // reference.
  NPObject* o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!o) return nullptr;
  o->_class = cls;
  o->referenceCount = 1;
  return o;
}

NPObject* NPN_RetainObject(NPObject* o) {
  if (o) ++o->referenceCount;
  return o;
}

void NPN_ReleaseObject(NPObject* o) {
  // While deallocate runs the count is already 0, so a nested release of the same object returns
  // here instead of freeing it twice.
  if (!o || o->referenceCount == 0) return;
  if (--o->referenceCount == 0) {
    if (o->_class && o->_class->deallocate)
      o->_class->deallocate(o);
    else
      std::free(o);
  }
}

// Strings must come from NPN_MemAlloc and objects must carry a reference of their own. Ending as
// void makes a second release of the same variant do nothing.
void NPN_ReleaseVariantValue(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String) NPN_MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) NPN_ReleaseObject(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}

}  // namespace hosts::npapi
