# The print service: sockets (Asio, and the address lookup's IP helper API on Windows).
if(WIN32)
  target_link_libraries(vlm_core PUBLIC ws2_32 mswsock iphlpapi)
  # Beast makes more sections than a default COFF object holds.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/server/listener.cpp
    PROPERTIES COMPILE_OPTIONS -Wa,-mbig-obj)
endif()
