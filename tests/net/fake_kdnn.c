/* A runtime library that lacks one entry point: every other name exists. */
#define ENTRY(name) \
  int name(void) { return 0; }
/* Each ENTRY expands to a complete C function definition, which is why no semicolons follow. The
   functions take no arguments and return 0, so they make a name resolvable in the built library
   but do not stand in for the real calls: nothing is stored and no output parameter is written.
   Compiled as C, the symbols carry the plain names without C++ mangling, as a lookup by string
   needs. An entry point that the loader comes to require has to be added here as well, or the
   library lacks more than one. */
ENTRY(kdnnGetVersion) ENTRY(kdnnCheckVersion) ENTRY(kdnnBuildOpenclKernels) ENTRY(kdnnNetCreate)
ENTRY(kdnnNetDestroy) ENTRY(kdnnNetSetInferenceType) ENTRY(kdnnNetSetThreadsNum) ENTRY(kdnnNetSetGpuFloat16)
ENTRY(kdnnNetSetPowerMode) ENTRY(kdnnNetSetFrequencyHint) ENTRY(kdnnNetSetTuningGpuKernels)
ENTRY(kdnnNetSetPathToSaveTunedModel) ENTRY(kdnnNetLoadModelFromMemory) ENTRY(kdnnNetLoadModelFromPath)
ENTRY(kdnnNetUnloadModel) ENTRY(kdnnNetCreateSession) ENTRY(kdnnNetGetSession) ENTRY(kdnnNetReleaseSession)
ENTRY(kdnnNetGetInfoString) ENTRY(kdnnSessionClone) ENTRY(kdnnSessionWarmup) ENTRY(kdnnSessionCooldown)
ENTRY(kdnnSessionRun) ENTRY(kdnnSessionGetInputTensor) ENTRY(kdnnSessionGetOutputTensor)
ENTRY(kdnnSessionGetInputTensorByIndex) ENTRY(kdnnSessionGetOutputTensorByIndex) ENTRY(kdnnSessionGetNumInputs)
ENTRY(kdnnSessionGetNumOutputs) ENTRY(kdnnTensorCreate) ENTRY(kdnnTensorDestroy) ENTRY(kdnnTensorUpload)
ENTRY(kdnnTensorDownload) ENTRY(kdnnTensorSetFormat) ENTRY(kdnnTensorSetType) ENTRY(kdnnTensorSetShape)
ENTRY(kdnnTensorInferStride) ENTRY(kdnnTensorSetHostBuffer) ENTRY(kdnnTensorGetHostBuffer) ENTRY(kdnnTensorGetFormat)
ENTRY(kdnnTensorGetType) ENTRY(kdnnTensorGetSizeInElements) ENTRY(kdnnTensorGetElementBytes)
ENTRY(kdnnTensorGetSizeInBytes) ENTRY(kdnnTensorGetBatch) ENTRY(kdnnTensorGetChannel) ENTRY(kdnnTensorGetHeight)
ENTRY(kdnnTensorGetWidth) ENTRY(kdnnTensorGetBatchStride) ENTRY(kdnnTensorGetChannelStride)
ENTRY(kdnnTensorGetHeightStride) ENTRY(kdnnTensorGetWidthStride) ENTRY(kdnnTensorGetScale)
/* kdnnTensorGetZeroPoint is the one missing. */
ENTRY(kdnnNetSetAllocateOutput) ENTRY(kdnnNetSetPriority) ENTRY(kdnnNetSetRuntimeSharedBuffer)
ENTRY(kdnnTensorCreateIon) ENTRY(kdnnTensorGetIonDescriptor) ENTRY(kdnnTensorSetOffsetedHostBuffer)
ENTRY(kdnnNetSetMmapModelFromPath)
