# The Windows build's own test program: the Windows paths (real spooler, imaging component, known
# folders). It runs under Wine with the portable tests (scripts/checks/wine).
if(WIN32)
  file(GLOB VLM_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
  add_executable(vlm_windows_tests ${VLM_WINDOWS_TEST_SOURCES})
  target_link_libraries(vlm_windows_tests PRIVATE vlm_shell vlm_test_support GTest::gtest
                                                  GTest::gmock GTest::gtest_main)
  gtest_discover_tests(vlm_windows_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                       TEST_PREFIX "windows." PROPERTIES TIMEOUT 120)

  # The shell with its window on a fake WebView2 (stubs made at build time from the SDK's header),
  # on a Wine desktop with a display of its own; it binds no port.
  set(VLM_WEBVIEW2_STUBS ${CMAKE_CURRENT_BINARY_DIR}/generated/webview2_stubs.h)
  set(VLM_WEBVIEW2_HEADER ${VLM_WEBVIEW2_PACKAGE}/build/native/include/WebView2.h)
  add_custom_command(OUTPUT ${VLM_WEBVIEW2_STUBS}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/windows/gen_webview2_stubs.py
            ${VLM_WEBVIEW2_HEADER} ${VLM_WEBVIEW2_STUBS}
            ICoreWebView2Environment ICoreWebView2Controller ICoreWebView2
            ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebResourceRequest
            ICoreWebView2WebResourceResponse ICoreWebView2WebMessageReceivedEventArgs
            ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
            ICoreWebView2_11 ICoreWebView2Settings3 ICoreWebView2ContextMenuRequestedEventArgs
            ICoreWebView2ContextMenuItemCollection ICoreWebView2ContextMenuItem
            ICoreWebView2AcceleratorKeyPressedEventArgs ICoreWebView2ProcessFailedEventArgs
            ICoreWebView2ProcessFailedEventArgs2 ICoreWebView2Environment5
            ICoreWebView2BrowserProcessExitedEventArgs ICoreWebView2ContentLoadingEventArgs
            ICoreWebView2NavigationCompletedEventArgs
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/gen_webview2_stubs.py ${VLM_WEBVIEW2_HEADER}
    COMMENT "Making the WebView2 stubs"
    VERBATIM)
  add_executable(vlm_windows_desktop_tests
                 ${CMAKE_CURRENT_SOURCE_DIR}/windows/desktop/webview_shell_test.cpp
                 ${VLM_WEBVIEW2_STUBS})
  target_include_directories(vlm_windows_desktop_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
  target_link_libraries(vlm_windows_desktop_tests PRIVATE vlm_shell vlm_test_support GTest::gtest
                                                          GTest::gmock GTest::gtest_main)
  add_test(NAME windows.desktop.webview_shell
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows/wine-desktop-run --no-port
                   $<TARGET_FILE:vlm_windows_desktop_tests>)
  set_tests_properties(windows.desktop.webview_shell PROPERTIES
    TIMEOUT 300
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")

  # A badge through the real spooler onto a CUPS-PDF queue, its pages read back as images.
  add_executable(vlm-windows-print-probe ${CMAKE_CURRENT_SOURCE_DIR}/windows/print_probe_main.cpp)
  target_link_libraries(vlm-windows-print-probe PRIVATE vlm_core)
  find_program(VLM_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME windows.cups_pdf_print
           COMMAND ${VLM_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/cups_pdf_print_check.py
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vlm-windows-print-probe>
                   ${CMAKE_BINARY_DIR}/cups-pdf-pages)
  set_tests_properties(windows.cups_pdf_print PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
                                                          RESOURCE_LOCK vlm_cups_pdf_queue)
endif()

# GCC 12 for mingw warns falsely about string concatenation at -O3 (std::string operator+).
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vlm_tests PRIVATE -Wno-restrict)
endif()

# What Windows sees of the program: subsystem, imports and every field of its resources (read with
# Debian's python3-pefile, so with Debian's Python).
if(WIN32)
  find_program(VLM_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME windows.exe_resources
           COMMAND ${VLM_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/windows/exe_resources_check.py
                   $<TARGET_FILE:vlm-print-server> ${PROJECT_SOURCE_DIR}/src/config/icons)
endif()

# The program's start under Wine, checked from outside (tests/windows/e2e/): on a desktop with a
# display of its own, holding the product's port (waiting for it while another suite holds it; the
# other tests go on meanwhile).
if(WIN32)
  add_executable(vlm_windows_start_e2e ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/windows_start_e2e.cpp)
  target_link_libraries(vlm_windows_start_e2e PRIVATE vlm_shell GTest::gtest)
  add_test(NAME windows.e2e.start
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows/wine-desktop-run
                   $<TARGET_FILE:vlm_windows_start_e2e> $<TARGET_FILE:vlm-print-server>)
  set_tests_properties(windows.e2e.start PROPERTIES
    LABELS e2e TIMEOUT 900
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")

  # The program's window and the shell at 150 %, in a Wine prefix of their own whose screen has
  # 144 dpi. The program fails at the web view before its page could start the print service, so
  # no port is bound.
  add_executable(vlm_windows_dpi_e2e ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e/windows_dpi_e2e.cpp)
  target_link_libraries(vlm_windows_dpi_e2e PRIVATE vlm_shell GTest::gtest)
  add_test(NAME windows.e2e.dpi
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/windows/wine-desktop-run --no-port --dpi 144
                   $<TARGET_FILE:vlm_windows_dpi_e2e> $<TARGET_FILE:vlm-print-server>)
  set_tests_properties(windows.e2e.dpi PROPERTIES
    LABELS e2e TIMEOUT 300
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endif()
