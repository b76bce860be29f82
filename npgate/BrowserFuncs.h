// The browser's services as the plug-in reaches them: through the copy of the browser's
// function table that NP_Initialize made. An entry the browser did not provide answers as a
// failure (null, false, an error code), never a crash.
#pragma once

#include "platform/npapi/npapi.h"

namespace npgate {

// The copy of the browser's table: its size, its version and the entries from NPN_GetURL
// through NPN_SetException, as far as the browser's own size reached; the rest is null.
NPNetscapeFuncs& browserFuncs();

}  // namespace npgate

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
void NPN_ReleaseVariantValue(NPVariant* variant);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
