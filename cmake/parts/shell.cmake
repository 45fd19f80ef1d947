# The window shell: on Linux GTK 3 and WebKitGTK 4.1; on Windows Win32 with the WebView2 SDK
# (webview2.cmake). Its own library, linked into the program, the test-support program and the
# tests that need it. The files directly in src/shell/ are the toolkit-free part of both.
if(WIN32)
  file(GLOB VLM_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp
       ${PROJECT_SOURCE_DIR}/src/shell/win32/*.cpp)
  add_library(vlm_shell STATIC ${VLM_SHELL_SOURCES})
  target_link_libraries(vlm_shell PUBLIC vlm_core vlm_webview2_sdk shell32 shlwapi user32 gdi32
                                         comdlg32 ole32 windowscodecs)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify
                    ayatana-appindicator3-0.1)
  file(GLOB_RECURSE VLM_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
  list(FILTER VLM_SHELL_SOURCES EXCLUDE REGEX "/src/shell/win32/")
  add_library(vlm_shell STATIC ${VLM_SHELL_SOURCES})
  target_link_libraries(vlm_shell PUBLIC vlm_core PkgConfig::VLM_SHELL_DEPS)
  # GtkStatusIcon is the tray icon where the desktop has no StatusNotifierItem host.
  target_compile_definitions(vlm_shell PRIVATE GDK_DISABLE_DEPRECATION_WARNINGS)
endif()
