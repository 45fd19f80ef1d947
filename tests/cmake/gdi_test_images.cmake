# The print-job tests make their images with gdk-pixbuf, which the Windows test build goes without.
if(WIN32)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/support/images.cpp
    PROPERTIES HEADER_FILE_ONLY ON)
endif()
