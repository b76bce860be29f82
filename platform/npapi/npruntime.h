// NPRuntime, the scripting part of the Netscape Plug-in API: identifiers, values and
// script objects, declared here from the API's public description.
//
// - An NPIdentifier names a property or method, either by text or by integer; the browser
//   hands out one identifier per name, so identifiers compare by identity.
// - An NPVariant holds one of seven kinds of value. A string's bytes are UTF-8, counted by
//   UTF8Length (no terminating NUL is counted or required); strings and objects inside a
//   variant that the browser handed over are released with NPN_ReleaseVariantValue, and a
//   string the plug-in hands to the browser must come from NPN_MemAlloc.
// - An NPObject starts with its class and reference count; the class's functions implement
//   it. Structure version 3 has every function below, construct included.
#pragma once

#include <cstddef>
#include <cstdint>

using NPUTF8 = char;
using NPIdentifier = void*;

struct NPString {
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
};

enum NPVariantType : int32_t {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

struct NPObject;

struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

struct NPP_t;
struct NPClass;
using NPAllocateFunctionPtr = NPObject* (*)(NPP_t* npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;
constexpr uint32_t NP_CLASS_STRUCT_VERSION_ENUM = 2;  // first version with enumerate
constexpr uint32_t NP_CLASS_STRUCT_VERSION_CTOR = 3;  // first version with construct

struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
  // An object's own fields follow in the derived structure.
};

// ---- building and reading values (the API's NPVARIANT_ helpers) ----
inline bool NPVARIANT_IS_VOID(const NPVariant& v) { return v.type == NPVariantType_Void; }
inline bool NPVARIANT_IS_NULL(const NPVariant& v) { return v.type == NPVariantType_Null; }
inline bool NPVARIANT_IS_BOOLEAN(const NPVariant& v) { return v.type == NPVariantType_Bool; }
inline bool NPVARIANT_IS_INT32(const NPVariant& v) { return v.type == NPVariantType_Int32; }
inline bool NPVARIANT_IS_DOUBLE(const NPVariant& v) { return v.type == NPVariantType_Double; }
inline bool NPVARIANT_IS_STRING(const NPVariant& v) { return v.type == NPVariantType_String; }
inline bool NPVARIANT_IS_OBJECT(const NPVariant& v) { return v.type == NPVariantType_Object; }

inline void VOID_TO_NPVARIANT(NPVariant& v) {
  v.type = NPVariantType_Void;
  v.value.objectValue = nullptr;
}
inline void NULL_TO_NPVARIANT(NPVariant& v) {
  v.type = NPVariantType_Null;
  v.value.objectValue = nullptr;
}
inline void BOOLEAN_TO_NPVARIANT(bool b, NPVariant& v) {
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
}
inline void INT32_TO_NPVARIANT(int32_t i, NPVariant& v) {
  v.type = NPVariantType_Int32;
  v.value.intValue = i;
}
inline void DOUBLE_TO_NPVARIANT(double d, NPVariant& v) {
  v.type = NPVariantType_Double;
  v.value.doubleValue = d;
}
inline void STRINGN_TO_NPVARIANT(const NPUTF8* chars, uint32_t length, NPVariant& v) {
  v.type = NPVariantType_String;
  v.value.stringValue = {chars, length};
}
inline void OBJECT_TO_NPVARIANT(NPObject* o, NPVariant& v) {
  v.type = NPVariantType_Object;
  v.value.objectValue = o;
}
