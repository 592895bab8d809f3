// Test controls of the host neural-network runtime.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Forgets the call log, the failure injections, the run delay and the run hook.
void kdnnHostReset(void);
// Every entry-point call is logged as "name(arg, arg, ...)" while recording
// is on; the count, or -1 while it is off.
int32_t kdnnHostCallCount(void);
// Copies call `index` (0 first) into `text`; returns its length, or -1.
int32_t kdnnHostGetCall(int32_t index, char* text, int32_t size);
// Calls of `name` logged so far, or -1 while recording is off.
int32_t kdnnHostCountCalls(const char* name);
// Switches the call log on (non-zero) or off; it starts off, so that a
// process that never reads it does not grow it. kdnnHostReset empties the log
// and leaves this switch as it is.
void kdnnHostRecordCalls(int32_t on);
// The `nth` call (1: the next) of entry point `name` from now on fails: it
// returns `status`, or null (or 0) where a handle (or size) is returned.
void kdnnHostFailCall(const char* name, int32_t nth, int32_t status);
// Each session run sleeps this long before it computes.
void kdnnHostSetRunDelayMs(int32_t milliseconds);
// Networks, sessions and tensors alive now.
void kdnnHostLiveObjects(int32_t* nets, int32_t* sessions, int32_t* tensors);
// The most session runs that were computing at one time since the last reset.
int32_t kdnnHostMaxConcurrentRuns(void);
// Threads the last warm-up of `session` built its primitives for.
int32_t kdnnHostSessionThreads(void* session);

// ---- run hook ----
// Called at the start of every session run, on the thread that runs it, while
// the run counts as computing: a test holds runs there on its latches, so that
// which runs overlap is arranged rather than timed.
typedef void (*kdnn_host_run_hook)(void* session, void* user);
// Installs `hook` (null: none) and the `user` it is called with; kdnnHostReset
// removes it. Change it only while no run is in progress.
void kdnnHostSetRunHook(kdnn_host_run_hook hook, void* user);

#ifdef __cplusplus
}
#endif
