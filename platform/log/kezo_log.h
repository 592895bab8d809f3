// Host stand-in of the platform logging library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Formats like printf and writes "priority/tag: text" to standard error, or
// hands (priority, tag, text) to the installed sink instead.
int __k_android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

typedef void (*KezoLogHostSink)(int priority, const char* tag, const char* text, void* user);

// Test control: installs a sink (null restores standard error).
void kezoLogHostSetSink(KezoLogHostSink sink, void* user);

#ifdef __cplusplus
}
#endif
