// Host stand-in of the platform's system-property reader.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KEZO_PROP_VALUE_MAX 92

// Copies the value of `name` into `value` (at most 91 characters and a
// terminating zero) and returns its length; 0 when the property is unset.
// Looks first at values set with kezoPropHostSet, then at the environment
// variable of exactly the property's name. Nothing is cached.
int __system_property_get(const char* name, char* value);

// Test controls: set (a null value removes) and clear in-process values.
void kezoPropHostSet(const char* name, const char* value);
void kezoPropHostClear(void);

#ifdef __cplusplus
}
#endif
