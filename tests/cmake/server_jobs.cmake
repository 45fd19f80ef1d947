# GCC 12 warns falsely about Asio's coroutine frame allocator in files that run awaitables.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${CMAKE_CURRENT_SOURCE_DIR}/unit/server/print_job_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/unit/server/request_handler_test.cpp
    TARGET_DIRECTORY vlm_tests
    PROPERTIES COMPILE_OPTIONS "-Wno-mismatched-new-delete")
endif()
