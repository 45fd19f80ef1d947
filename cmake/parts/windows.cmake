# The Windows libraries the core calls into.
if(WIN32)
  target_link_libraries(vlm_core PUBLIC winspool gdi32 ole32 windowscodecs uuid iphlpapi shell32
                                        ws2_32 mswsock)
endif()

# The program: GUI subsystem (no console window), with its resources compiled by windres.
if(WIN32)
  find_program(VLM_ICOTOOL icotool REQUIRED)
  set(VLM_ICONS ${PROJECT_SOURCE_DIR}/src/config/icons)
  set(VLM_RESOURCES ${CMAKE_BINARY_DIR}/resources)
  # The icon group: the 256-pixel image stays PNG, the others become bitmaps with a mask.
  set(VLM_ICON_FILES)
  foreach(size 128 64 48 32 16)
    list(APPEND VLM_ICON_FILES ${VLM_ICONS}/icon-${size}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${VLM_RESOURCES}/vlm-print-server.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VLM_RESOURCES}
    COMMAND ${VLM_ICOTOOL} -c -o ${VLM_RESOURCES}/vlm-print-server.ico
            --raw=${VLM_ICONS}/icon-256.png ${VLM_ICON_FILES}
    DEPENDS ${VLM_ICONS}/icon-256.png ${VLM_ICON_FILES}
    VERBATIM)
  configure_file(${PROJECT_SOURCE_DIR}/src/config/windows/vlm-print-server.rc.in
                 ${VLM_RESOURCES}/vlm-print-server.rc @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/config/windows/vlm-print-server.manifest
                 ${VLM_RESOURCES}/vlm-print-server.manifest COPYONLY)
  set_source_files_properties(${VLM_RESOURCES}/vlm-print-server.rc PROPERTIES
    OBJECT_DEPENDS "${VLM_RESOURCES}/vlm-print-server.ico;${VLM_RESOURCES}/vlm-print-server.manifest")
  target_sources(vlm-print-server PRIVATE ${VLM_RESOURCES}/vlm-print-server.rc)
  set_target_properties(vlm-print-server PROPERTIES WIN32_EXECUTABLE ON)
endif()
