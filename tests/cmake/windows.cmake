# The Windows build's test program: the portable unit tests and a smoke test of the Windows paths.
# The cross-compile check builds it (scripts/checks/windows-cross).
if(WIN32)
  file(GLOB VLM_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
  add_executable(vlm_windows_tests ${VLM_WINDOWS_TEST_SOURCES}
                                   ${CMAKE_CURRENT_SOURCE_DIR}/unit/platform/wide_text_test.cpp)
  target_link_libraries(vlm_windows_tests PRIVATE vlm_core GTest::gtest GTest::gmock
                                                  GTest::gtest_main)
endif()
