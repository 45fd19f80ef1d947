# The Windows build's own test program: the Windows paths (real spooler, imaging component, known
# folders). It runs under Wine with the portable tests (scripts/checks/wine).
if(WIN32)
  file(GLOB VLM_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*_test.cpp)
  add_executable(vlm_windows_tests ${VLM_WINDOWS_TEST_SOURCES})
  target_link_libraries(vlm_windows_tests PRIVATE vlm_test_support GTest::gtest GTest::gmock
                                                  GTest::gtest_main)
  gtest_discover_tests(vlm_windows_tests DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                       TEST_PREFIX "windows." PROPERTIES TIMEOUT 120)
endif()

# GCC 12 for mingw warns falsely about string concatenation at -O3 (std::string operator+).
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(vlm_tests PRIVATE -Wno-restrict)
endif()
