// Host stand-in of the platform logging library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Formats like printf and writes "priority/tag: text" to standard error, or
// hands (priority, tag, text) to the installed sink instead. Like a device's
// log viewer, it drops lines below the lowest priority that the environment
// variable KEZO_LOG_PRIORITY names: a letter V, D, I, W, E, F or S (silent),
// in either case, or a number 2 to 8; unset or anything else writes every line.
int __k_android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The lowest priority written, from KEZO_LOG_PRIORITY as read now (0: all).
int kezoLogHostMinPriority(void);

typedef void (*KezoLogHostSink)(int priority, const char* tag, const char* text, void* user);

// Test control: installs a sink (null restores standard error).
void kezoLogHostSetSink(KezoLogHostSink sink, void* user);

#ifdef __cplusplus
}
#endif
