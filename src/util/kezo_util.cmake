# Runtime foundation.
kezo_internal_library(kezo_util DIRS src/util LIBS kezolog kezo_properties kezo_cv kezo_platform_common kezo_mempool Threads::Threads ${CMAKE_DL_LIBS})
