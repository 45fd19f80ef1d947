# The fuzz harnesses' corpus replay (tests/fuzz/harnesses.cmake); the stand-in they use is not
# part of the Windows build.
if(NOT WIN32)
  include(${CMAKE_CURRENT_SOURCE_DIR}/fuzz/harnesses.cmake)
endif()
