# Fuzz harnesses, one LLVMFuzzerTestOneInput per *_fuzz.cpp. In the fuzzing build (preset `fuzz`:
# clang-16, libc++, libFuzzer, ASan + UBSan) each is a fuzzer, run by scripts/fuzz. In the normal
# build each is a replay program, and ctest replays the committed corpus (corpus/<name>/) with it,
# so that every input once found stays a test.
file(GLOB VLM_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(src IN LISTS VLM_FUZZ_HARNESSES)
  get_filename_component(harness ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" corpus ${harness})
  if(VLM_FUZZ)
    add_executable(${harness} ${src})
    target_link_options(${harness} PRIVATE -fsanitize=fuzzer)
    # Debian's libFuzzer is built on libstdc++; the harness itself uses libc++. Given to the linker
    # directly: the compiler driver would turn a plain -lstdc++ into its own library.
    target_link_libraries(${harness} PRIVATE "-Wl,--push-state,--no-as-needed,-lstdc++,--pop-state")
  else()
    set(harness ${harness}_replay)
    add_executable(${harness} ${src} ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
    add_test(NAME fuzz_corpus.${corpus}
             COMMAND ${harness} ${CMAKE_CURRENT_LIST_DIR}/corpus/${corpus})
  endif()
  target_include_directories(${harness} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${harness} PRIVATE vlm_core)
endforeach()
