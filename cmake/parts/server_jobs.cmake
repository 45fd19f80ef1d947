# GCC 12 warns falsely about Asio's coroutine frame allocator (its own operator new/delete pair)
# in every file that defines an awaitable function.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/src/server/print_job.cpp
    ${PROJECT_SOURCE_DIR}/src/server/request_handler.cpp
    TARGET_DIRECTORY vlm_core
    PROPERTIES COMPILE_OPTIONS "-Wno-mismatched-new-delete")
endif()
