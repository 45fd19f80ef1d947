# The window shell on GTK 3 and WebKitGTK 4.1 (Linux only; the Windows build has no shell yet).
# Its own library, linked into the program, the test-support program and the tests that need it.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify)
  file(GLOB_RECURSE VLM_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
  add_library(vlm_shell STATIC ${VLM_SHELL_SOURCES})
  target_link_libraries(vlm_shell PUBLIC vlm_core PkgConfig::VLM_SHELL_DEPS)
  # GtkStatusIcon is the tray that works without a desktop service of its own.
  target_compile_definitions(vlm_shell PRIVATE GDK_DISABLE_DEPRECATION_WARNINGS)
endif()
