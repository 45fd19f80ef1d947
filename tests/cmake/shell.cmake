# The window shell's unit tests (the gate, the once-only reply) link the shell's library.
if(TARGET vlm_shell AND NOT WIN32)
  target_link_libraries(vlm_tests PRIVATE vlm_shell)
endif()
if(TARGET vlm_shell AND TARGET vlm-print-server AND NOT WIN32)
  # The start-up tests run the program itself.
  target_compile_definitions(vlm_tests PRIVATE VLM_PRODUCT_BINARY="$<TARGET_FILE:vlm-print-server>")
  add_dependencies(vlm_tests vlm-print-server)
endif()
