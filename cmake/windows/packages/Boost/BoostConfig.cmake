# Boost's headers for the Windows build (a link in cmake/windows/include).
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../include")
endif()
set(Boost_INCLUDE_DIRS "${CMAKE_CURRENT_LIST_DIR}/../../include")
