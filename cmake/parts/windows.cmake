# The Windows libraries the core calls into.
if(WIN32)
  target_link_libraries(vlm_core PUBLIC winspool gdi32 ole32 windowscodecs uuid iphlpapi shell32
                                        ws2_32 mswsock)
endif()
