# The Windows window's web view: the WebView2 SDK (its C/C++ header and WebView2Loader.dll), got by
# package name and pinned version with NuGet's own client (`dotnet restore` of a project file of
# ours) into the build folder, and checked against the committed SHA-512. Nothing of it is
# committed. The loader goes beside every program that opens the window.
if(WIN32)
  set(VLM_WEBVIEW2_VERSION 1.0.4314.35)
  set(VLM_WEBVIEW2_DIR ${PROJECT_SOURCE_DIR}/cmake/windows/webview2)
  set(VLM_WEBVIEW2_WORK ${CMAKE_BINARY_DIR}/webview2-sdk)
  set(VLM_WEBVIEW2_PACKAGE
      ${VLM_WEBVIEW2_WORK}/packages/microsoft.web.webview2/${VLM_WEBVIEW2_VERSION})
  set(VLM_WEBVIEW2_NUPKG ${VLM_WEBVIEW2_PACKAGE}/microsoft.web.webview2.${VLM_WEBVIEW2_VERSION}.nupkg)

  if(NOT EXISTS ${VLM_WEBVIEW2_NUPKG})
    find_program(VLM_DOTNET dotnet)
    if(NOT VLM_DOTNET)
      message(FATAL_ERROR "The Windows build gets the WebView2 SDK with the .NET SDK's `dotnet` "
                          "(see the README's Windows build)")
    endif()
    # Restored in the build folder, so that nothing is written beside the project file.
    configure_file(${VLM_WEBVIEW2_DIR}/WebView2Sdk.csproj ${VLM_WEBVIEW2_WORK}/WebView2Sdk.csproj
                   COPYONLY)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              ${VLM_DOTNET} restore ${VLM_WEBVIEW2_WORK}/WebView2Sdk.csproj
              --packages ${VLM_WEBVIEW2_WORK}/packages -p:WebView2Version=${VLM_WEBVIEW2_VERSION}
      RESULT_VARIABLE restored OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
    if(NOT restored EQUAL 0 OR NOT EXISTS ${VLM_WEBVIEW2_NUPKG})
      message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${VLM_WEBVIEW2_VERSION} "
                          "failed:\n${restore_output}")
    endif()
  endif()
  file(STRINGS ${VLM_WEBVIEW2_DIR}/webview2-sdk.sha512 expected LIMIT_COUNT 1)
  string(REGEX REPLACE " .*" "" expected "${expected}")
  file(SHA512 ${VLM_WEBVIEW2_NUPKG} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${VLM_WEBVIEW2_NUPKG} has the SHA-512 ${actual}, not the committed "
                        "${expected} (cmake/windows/webview2/webview2-sdk.sha512)")
  endif()

  # The header is used as the system's (it carries MSVC pragmas); our EventToken.h bridges the
  # name mingw-w64 spells in lower case. WebView2EnvironmentOptions.h needs WRL and is not used.
  add_library(vlm_webview2_sdk INTERFACE)
  target_include_directories(vlm_webview2_sdk SYSTEM INTERFACE
                             ${VLM_WEBVIEW2_PACKAGE}/build/native/include
                             ${VLM_WEBVIEW2_DIR}/include)
  set(VLM_WEBVIEW2_LOADER ${VLM_WEBVIEW2_PACKAGE}/build/native/x64/WebView2Loader.dll)

  # vlm_place_webview2_loader(<target>): WebView2Loader.dll beside the target's program.
  function(vlm_place_webview2_loader target)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VLM_WEBVIEW2_LOADER}
              $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll
      VERBATIM)
  endfunction()
  vlm_place_webview2_loader(vlm-print-server)

endif()
