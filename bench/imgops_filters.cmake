# The engine's unsharp mask and chroma noise reduction (CPU, and GPU on the
# host's OpenCL driver) next to OpenCV, single-threaded, on a 4000 x 3000 float
# RGB frame made from a sample photograph.
kezo_add_bench(imgops_filters_bench LIBS kezo_imgops)
