set(PACKAGE_VERSION 1.12.1)
include(${CMAKE_CURRENT_LIST_DIR}/../version_compatibility.cmake)
