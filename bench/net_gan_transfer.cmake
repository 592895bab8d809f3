# The GAN node's CPU tile transfers next to OpenCV's convertTo with a clamp,
# single-threaded, on a 512 x 512 float RGB tile of a sample photograph.
kezo_add_bench(net_gan_transfer_bench LIBS kezo_net)
