# The colour node's fixes of a network tile (a sample photograph, the result
# being that tile sharpened and tinted) next to the same steps in OpenCV:
# the wavelet fix on one thread, on the node's four-thread pool and on the GPU
# (PoCL), and the mean and deviation transfer.
kezo_add_bench(color_fix_bench LIBS kezo_imgops kezo_platform_common)
