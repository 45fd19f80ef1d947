# The print service: sockets (Asio, and the address lookup's IP helper API on Windows). The
# listener's compile options are in server_jobs.cmake.
if(WIN32)
  target_link_libraries(vlm_core PUBLIC ws2_32 mswsock iphlpapi)
endif()
