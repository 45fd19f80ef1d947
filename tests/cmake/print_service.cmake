# vlm-print-service: the print service in the foreground (virtual printers, log on standard
# output; on Windows the machine's printers), for integration checks and benchmarks. Built with
# the tests, never installed.
add_executable(vlm-print-service ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/print_service_main.cpp)
target_link_libraries(vlm-print-service PRIVATE vlm_core)

# The same loopback HTTP checks for the Linux and the Windows program (under Wine itself: the
# checks read the service's log while it runs, which the emulator wrapper holds back).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VLM_SERVICE_CHECKS ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/print_service_checks.py)
if(WIN32)
  add_test(NAME print_service_http
           COMMAND ${Python3_EXECUTABLE} ${VLM_SERVICE_CHECKS} -- wine $<TARGET_FILE:vlm-print-service>)
else()
  set(VLM_SERVICE_PAGES ${CMAKE_CURRENT_BINARY_DIR}/print-service-pages)
  add_test(NAME print_service_http
           COMMAND ${Python3_EXECUTABLE} ${VLM_SERVICE_CHECKS} --printed-pages ${VLM_SERVICE_PAGES}
                   -- $<TARGET_FILE:vlm-print-service> --output ${VLM_SERVICE_PAGES})
endif()
# On Windows its jobs go to the machine's default printer, which under scripts/checks/wine is the
# CUPS-PDF queue that windows.cups_pdf_print reads its pages from.
set_tests_properties(print_service_http PROPERTIES TIMEOUT 300 RESOURCE_LOCK vlm_cups_pdf_queue)
