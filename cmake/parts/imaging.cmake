# Imaging: on Windows the system's imaging component and GDI; elsewhere gdk-pixbuf decodes for the
# stand-in imaging component; libpng writes the virtual printer's pages.
if(WIN32)
  target_link_libraries(vlm_core PUBLIC ole32 oleaut32 windowscodecs gdi32 winspool uuid)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  # The virtual printer writes its pages with libpng directly: unfiltered rows, fastest deflate.
  pkg_check_modules(VLM_PNG REQUIRED IMPORTED_TARGET libpng zlib)
  target_link_libraries(vlm_core PUBLIC PkgConfig::VLM_GDK_PIXBUF PkgConfig::VLM_PNG)
endif()

# The flattening onto white must match its float formula bit for bit: no fused multiply-add.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/windows_print/gdi_renderer_draw.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
