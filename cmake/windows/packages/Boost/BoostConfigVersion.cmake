set(PACKAGE_VERSION 1.81.0)
include(${CMAKE_CURRENT_LIST_DIR}/../version_compatibility.cmake)
