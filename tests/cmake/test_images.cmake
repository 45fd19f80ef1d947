# Test images are PNGs made in code (zlib); the Windows test build goes without them.
if(WIN32)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/support/png_image.cpp
    PROPERTIES HEADER_FILE_ONLY ON)
else()
  find_package(ZLIB REQUIRED)
  target_link_libraries(vlm_test_support PUBLIC ZLIB::ZLIB)
endif()
