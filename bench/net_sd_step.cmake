# The diffusion step's CPU loops (latent draw, decoder-output normalisation)
# next to OpenCV and to their own scalar twins, single-threaded.
kezo_add_bench(net_sd_step_bench LIBS kezo_net)
