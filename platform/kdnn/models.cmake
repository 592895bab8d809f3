# The models the host runtime runs, built into ${KEZO_MODEL_DIR}: the
# generated latent-diffusion models with their timestep embedding and static
# weights; ESRGAN-slim x2 and x4 (from the archive scripts/setup.sh fetched
# into the model cache), wrapped at 64, 128 and 512 pixel tiles with float and with
# signed 16-bit boundary tensors, and its licence text.
set(esrgan_archive "${KEZO_MODEL_CACHE}/upscalerjs-esrgan-slim-1.0.0.tgz")
set(esrgan_sha256 "b53070ff01363e74d33138106dcc72b58d341c9fb7e8fd648554a4e7744142b5")
set(KEZO_HAVE_ESRGAN OFF CACHE INTERNAL "")
file(MAKE_DIRECTORY ${KEZO_MODEL_DIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/models/ESRGAN-SLIM-LICENSE ${KEZO_MODEL_DIR}/ESRGAN-SLIM-LICENSE COPYONLY)

# The latent-diffusion models, generated at 64, 512 and 1024 pixel tiles.
set(sd_models)
foreach(tile 64 512 1024)
  math(EXPR latent "${tile} / 8")
  set(outputs)
  foreach(set "" "_u16")
    list(APPEND outputs ${KEZO_MODEL_DIR}/sd_encoder_${tile}${set}.kdnn ${KEZO_MODEL_DIR}/sd_unet_${latent}${set}.kdnn
         ${KEZO_MODEL_DIR}/sd_unet_static_${latent}${set}.kdnn ${KEZO_MODEL_DIR}/sd_decoder_${tile}${set}.kdnn)
  endforeach()
  set(data)
  if(tile EQUAL 64)
    list(APPEND outputs ${KEZO_MODEL_DIR}/timestep_embed.bin ${KEZO_MODEL_DIR}/sd_unet_static_weights.bin)
    set(data --data)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND kdnn_sd_models ${KEZO_MODEL_DIR} ${tile} ${data}
    DEPENDS kdnn_sd_models
    COMMENT "Generating the latent-diffusion models at ${tile}")
  list(APPEND sd_models ${outputs})
endforeach()
add_custom_target(kdnn_sd_models_files ALL DEPENDS ${sd_models})

if(NOT EXISTS ${esrgan_archive})
  message(WARNING "ESRGAN-slim archive missing from ${KEZO_MODEL_CACHE}: run scripts/setup.sh; its tests are skipped")
  return()
endif()
file(SHA256 ${esrgan_archive} esrgan_found)
if(NOT esrgan_found STREQUAL esrgan_sha256)
  message(FATAL_ERROR "${esrgan_archive}: SHA-256 ${esrgan_found}, expected ${esrgan_sha256}")
endif()
set(esrgan_dir ${CMAKE_BINARY_DIR}/esrgan-slim)
if(NOT EXISTS ${esrgan_dir}/package/models/x4/model.json)
  file(ARCHIVE_EXTRACT INPUT ${esrgan_archive} DESTINATION ${esrgan_dir}
       PATTERNS package/models/x2 package/models/x4 package/LICENSE)
endif()
set(KEZO_ESRGAN_DIR ${esrgan_dir}/package/models CACHE INTERNAL "")
set(KEZO_HAVE_ESRGAN ON CACHE INTERNAL "")

set(esrgan_models)
foreach(scale 2 4)
  foreach(tile 64 128 512)
    foreach(type f32 s16)
      if(type STREQUAL f32)
        set(code 8)
      else()
        set(code 3)
      endif()
      set(out ${KEZO_MODEL_DIR}/esrgan_slim_x${scale}_${tile}_${type}.kdnn)
      set(src ${esrgan_dir}/package/models/x${scale})
      add_custom_command(OUTPUT ${out}
        COMMAND kdnn_wrap ${src}/model.json ${src}/group1-shard1of1.bin ${out} ${tile} ${scale} ${code}
        DEPENDS kdnn_wrap ${src}/model.json ${src}/group1-shard1of1.bin
        COMMENT "Wrapping ESRGAN-slim x${scale} at ${tile} (${type})")
      list(APPEND esrgan_models ${out})
    endforeach()
  endforeach()
endforeach()
add_custom_target(kdnn_esrgan_models ALL DEPENDS ${esrgan_models})
