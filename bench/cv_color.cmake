# The in-house library's colour conversions and NV21 rotation next to libyuv,
# single-threaded, on a 4000 x 3000 frame made from a sample photograph.
kezo_add_bench(cv_color_bench LIBS kezo_cv yuv)
