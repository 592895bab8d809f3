# Image operations: descriptor and formats, conversions, resize, filters, dumps;
# and the tiled network base node.
kezo_internal_library(kezo_imgops DIRS src/common src/base LIBS kezo_util kezo_cv kezolog kezo_properties)
