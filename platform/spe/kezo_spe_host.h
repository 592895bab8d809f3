// Host stand-in of the scene-perception library: the entry points the engine
// opens at run time, with results scripted by test controls (or by the scene
// file named in KEZO_SCENE_FILE) and a record of what it was handed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* kezoSpeCreate(const void* createBlock);
int kezoSpeSetDebugLevel(void* handle, int level);
int kezoSpeSetParam(void* handle, uint32_t id, void* value);
int kezoSpeGetParam(void* handle, uint32_t id, void* block);
int kezoSpeInit(void* handle, const void* initBlock);
int kezoSpeProcess(void* handle, const void* processBlock);
int kezoSpeAbort(void* handle);
int kezoSpeUninit(void* handle);
int kezoSpeDestroy(void* handle);
int kezoSpeGetLastError(void* handle);
const void* kezoSpeGetVersion(void);

// ---- test controls ----
// Classification results: A (fetched for type 2) and B (type 1).
void kezoSpeHostSetClassification(const int32_t* flagsA, const float* confsA, int32_t countA, const int32_t* flagsB,
                                  const float* confsB, int32_t countB);
// Segmentation mask, one class byte per pixel (12 people, 21 water).
void kezoSpeHostSetMask(const uint8_t* mask, int32_t width, int32_t height);
// Words: one confidence and four int32 (x0, y0, x1, y1) per word.
void kezoSpeHostSetWords(const float* confs, const int32_t* boxes, int32_t count);
// Status of a step for an algo mode (-1: every mode). Steps: 0 create (non-zero
// makes create return null), 1 init, 2 process, 3 get-param.
void kezoSpeHostSetStatus(int32_t step, int32_t algoMode, int32_t status);
// Clears the scripted results, statuses and the record.
void kezoSpeHostReset(void);
// Called on the caller's thread at the start of every recorded entry point,
// with the record's call name, outside the library's lock (null: none). A test
// can hold a pass there, for example until another thread has acted.
typedef void (*KezoSpeHostHook)(const char* call, void* user);
void kezoSpeHostSetHook(KezoSpeHostHook hook, void* user);

typedef struct KezoSpeHostCall {
  char name[16];          // "create", "init", "process", "getparam", "uninit", "destroy", "version"
  uint32_t id;            // get-param id
  int32_t algoMode;       // init: the mode; others: the engine's mode
  int32_t width, height;  // init and process blocks
  int32_t format;         // init: the image format; process: the KImage format
  int32_t rotation;       // process block
  int32_t requestMask;    // unused by the library; 0
  int32_t logLevel;       // create block
  char confPath[128], dataDir[128], moduleName[16], optionString[16];
} KezoSpeHostCall;

int32_t kezoSpeHostCallCount(void);
// Copies call `index` (0 first); returns 0, or -1 when there is no such call.
int32_t kezoSpeHostGetCall(int32_t index, KezoSpeHostCall* call);
// Engines created and not yet destroyed.
int32_t kezoSpeHostLiveEngines(void);

#ifdef __cplusplus
}
#endif
