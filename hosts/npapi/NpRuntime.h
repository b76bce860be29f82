// The NPRuntime services that know no page: identifiers (one per name for the life of the
// process, as browsers keep them), memory, and object reference counts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/npapi/npapi.h"

namespace hosts::npapi {

// What an NPIdentifier points at.
struct Identifier {
  bool isString;
  std::string text;
  int32_t number;
};

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
void NPN_GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* ids);
NPIdentifier NPN_GetIntIdentifier(int32_t value);
bool NPN_IdentifierIsString(NPIdentifier id);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier id);
int32_t NPN_IntFromIdentifier(NPIdentifier id);
// A property name as script gives it: an array index becomes an integer identifier.
NPIdentifier identifierFor(const std::string& name);
// True for the string identifier of `name`.
bool isName(NPIdentifier id, const char* name);

void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* p);
uint32_t NPN_MemFlush(uint32_t size);

NPObject* NPN_CreateObject(NPP npp, NPClass* cls);
NPObject* NPN_RetainObject(NPObject* o);
void NPN_ReleaseObject(NPObject* o);
void NPN_ReleaseVariantValue(NPVariant* v);

}  // namespace hosts::npapi
