# The in-house library's resizes next to libyuv and OpenCV, single-threaded, on
# 4000 x 3000 frames made from a sample photograph.
kezo_add_bench(cv_resize_bench LIBS kezo_cv yuv)
