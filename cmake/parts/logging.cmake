# The log is built on spdlog; on Linux it also takes in GLib's records (GTK, WebKit).
if(WIN32)
  # Header-only on Windows, with wide file names so the log folder may hold any character.
  target_compile_definitions(vlm_core PUBLIC SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL
                                             SPDLOG_WCHAR_FILENAMES)
  target_link_libraries(vlm_core PUBLIC shell32 ole32 uuid)
elseif(VLM_FUZZ)
  # The fuzzing build's libc++ cannot link the system's spdlog: header-only.
  target_compile_definitions(vlm_core PUBLIC SPDLOG_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(vlm_core PUBLIC PkgConfig::VLM_GLIB)
else()
  find_package(spdlog REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(vlm_core PUBLIC spdlog::spdlog PkgConfig::VLM_GLIB)
endif()
