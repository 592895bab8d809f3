# The engine's 16-bit RGB Lanczos3 resize (four threads) and its RGB888 to
# float and float to 16-bit RGB conversions next to OpenCV, on a 4000 x 3000
# frame made from a sample photograph.
kezo_add_bench(imgops_convert_bench LIBS kezo_imgops)
