# Neural-network enhancement: the network runner and the GAN and diffusion nodes.
kezo_internal_library(kezo_net DIRS src/net LIBS kezo_imgops kezo_util kezo_cv kezolog kezo_properties)
