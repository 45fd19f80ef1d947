# The embedded page is served from Brotli streams; mingw-w64 has no libbrotlidec. The Windows build
# compiles the decoder from Debian's Brotli source for the target (cmake/windows/fetch-brotli-source,
# into the build folder); the Linux build links the system's libbrotlidec (config.cmake).
if(WIN32)
  enable_language(C)
  set(VLM_BROTLI_WORK ${CMAKE_BINARY_DIR}/brotli-source)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows/fetch-brotli-source ${VLM_BROTLI_WORK}
                  RESULT_VARIABLE fetched OUTPUT_VARIABLE fetch_output ERROR_VARIABLE fetch_output)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "The Brotli source could not be fetched:\n${fetch_output}")
  endif()
  set(VLM_BROTLI_C ${VLM_BROTLI_WORK}/brotli-1.0.9/c)
  file(GLOB VLM_BROTLI_SOURCES ${VLM_BROTLI_C}/common/*.c ${VLM_BROTLI_C}/dec/*.c)
  add_library(vlm_brotlidec STATIC ${VLM_BROTLI_SOURCES})
  target_include_directories(vlm_brotlidec SYSTEM PUBLIC ${VLM_BROTLI_C}/include)
  # Not our code: built as it comes, without our warnings.
  target_compile_options(vlm_brotlidec PRIVATE -w)
  target_link_libraries(vlm_core PUBLIC vlm_brotlidec)
endif()
