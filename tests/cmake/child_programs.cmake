# Small programs that tests start as child processes: vlm-child-report records what it was started
# with (arguments; on Linux also signals and the descriptor limit); on Linux vlm-fd-list records
# the descriptors it was started with, vlm-log-lines logs lines through the application's start
# (standard streams, log set-up).
add_executable(vlm-child-report ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/child_report_main.cpp)
add_dependencies(vlm_tests vlm-child-report)
target_compile_definitions(vlm_tests PRIVATE
  VLM_CHILD_REPORT_PROGRAM="$<TARGET_FILE:vlm-child-report>")
if(NOT WIN32)
  add_executable(vlm-fd-list ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/fd_list_main.cpp)
  add_executable(vlm-log-lines ${CMAKE_CURRENT_SOURCE_DIR}/support_programs/log_lines_main.cpp)
  target_link_libraries(vlm-log-lines PRIVATE vlm_core)
  add_dependencies(vlm_tests vlm-fd-list vlm-log-lines)
  target_compile_definitions(vlm_tests PRIVATE
    VLM_FD_LIST_PROGRAM="$<TARGET_FILE:vlm-fd-list>"
    VLM_LOG_LINES_PROGRAM="$<TARGET_FILE:vlm-log-lines>")
endif()
