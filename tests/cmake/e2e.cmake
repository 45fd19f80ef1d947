# vlm-print-server-e2e: the program's start-up with WebKitWebDriver automation allowed, for the
# end-to-end tests of the real window (tests/e2e/, Python 3). Built with the tests, never installed.
if(TARGET vlm_shell AND NOT WIN32)
  add_executable(vlm-print-server-e2e ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
  target_compile_definitions(vlm-print-server-e2e PRIVATE VLM_ALLOW_AUTOMATION)
  target_link_libraries(vlm-print-server-e2e PRIVATE vlm_core vlm_shell)

  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB VLM_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/test_*.py)
  foreach(test_file IN LISTS VLM_E2E_TESTS)
    get_filename_component(name ${test_file} NAME_WE)
    add_test(NAME e2e.${name}
             COMMAND Python3::Interpreter ${test_file}
                     --app $<TARGET_FILE:vlm-print-server-e2e>
                     --screenshots ${PROJECT_BINARY_DIR}/e2e-screenshots)
    set_tests_properties(e2e.${name} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 300)
  endforeach()
endif()
