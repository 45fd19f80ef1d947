# The listener, admission, the connection code, the print job and the request handler define Asio
# awaitables. GCC 12 warns falsely about Asio's coroutine frame allocator (its own operator
# new/delete pair) in such files, and a COFF object of one needs more sections than the default
# (Beast's, too).
set(VLM_SERVER_JOB_OPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VLM_SERVER_JOB_OPTIONS -Wno-mismatched-new-delete)
endif()
if(WIN32)
  list(APPEND VLM_SERVER_JOB_OPTIONS -Wa,-mbig-obj)
endif()
if(VLM_SERVER_JOB_OPTIONS)
  set_source_files_properties(
    ${PROJECT_SOURCE_DIR}/src/server/admission.cpp
    ${PROJECT_SOURCE_DIR}/src/server/connection.cpp
    ${PROJECT_SOURCE_DIR}/src/server/listener.cpp
    ${PROJECT_SOURCE_DIR}/src/server/print_job.cpp
    ${PROJECT_SOURCE_DIR}/src/server/request_handler.cpp
    TARGET_DIRECTORY vlm_core
    PROPERTIES COMPILE_OPTIONS "${VLM_SERVER_JOB_OPTIONS}")
endif()
