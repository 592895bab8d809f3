# The tiled base node's cut, place and blend of a 4000 x 3000 float frame in
# 512 tiles next to the same work in OpenCV on 8 threads, and the block loop
# with a 20 ms forward on 2 sessions.
kezo_add_bench(block_tiling_bench LIBS kezo_engine)
