# vlm-print-service: the print service in the foreground (virtual printers, log on standard
# output), for integration checks and benchmarks. Built with the tests, never installed.
if(NOT WIN32)
  add_executable(vlm-print-service ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/print_service_main.cpp)
  target_link_libraries(vlm-print-service PRIVATE vlm_core)
endif()
