# Embedded data, made when the program is built: the front end's files (each one Brotli stream,
# found through a hash of its path) and the icons. scripts/gen/embed.py writes the sources.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VLM_BROTLI_PROGRAM brotli REQUIRED)

# The folder whose files the program serves as its page, and a target that fills it first.
# The page's build (frontend.cmake) writes frontend/dist.
if(NOT DEFINED VLM_FRONTEND_DIST)
  set(VLM_FRONTEND_DIST ${PROJECT_SOURCE_DIR}/frontend/dist)
endif()
if(NOT DEFINED VLM_FRONTEND_TARGET)
  set(VLM_FRONTEND_TARGET vlm_frontend)
endif()

# vlm_embed_assets(<target> <folder> <name> <namespace> [<target that makes the folder>]):
# compiles the table <namespace>::<name> of the files below <folder> into <target>. The step
# runs at every build (files may come and go) and rewrites its source only when a file changed.
function(vlm_embed_assets target folder name namespace)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_target(vlm_embed_${name}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen/embed.py assets
            --folder ${folder} --out ${out} --work ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}
            --name ${name} --namespace ${namespace}
    BYPRODUCTS ${out}
    COMMENT "Embedding ${folder} as ${name}"
    VERBATIM)
  if(ARGC GREATER 4 AND NOT "${ARGV4}" STREQUAL "")
    add_dependencies(vlm_embed_${name} ${ARGV4})
  endif()
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} vlm_embed_${name})
endfunction()

vlm_embed_assets(vlm_core ${VLM_FRONTEND_DIST} EMBEDDED_ASSETS vlm_print_server::config
                 "${VLM_FRONTEND_TARGET}")

set(VLM_ICONS_DIR ${PROJECT_SOURCE_DIR}/src/config/icons)
set(VLM_ICONS_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/embedded/icons.cpp)
add_custom_command(OUTPUT ${VLM_ICONS_SOURCE}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/gen/embed.py icons
          --png128 ${VLM_ICONS_DIR}/icon-128.png --png256 ${VLM_ICONS_DIR}/icon-256.png
          --out ${VLM_ICONS_SOURCE} --work ${CMAKE_CURRENT_BINARY_DIR}/embedded/icons
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen/embed.py ${VLM_ICONS_DIR}/icon-128.png
          ${VLM_ICONS_DIR}/icon-256.png
  COMMENT "Embedding the icons"
  VERBATIM)
target_sources(vlm_core PRIVATE ${VLM_ICONS_SOURCE})

# Serving decompresses with libbrotlidec: the system's on Linux, on Windows one built from its
# source (brotli_windows.cmake).
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VLM_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  target_link_libraries(vlm_core PUBLIC PkgConfig::VLM_BROTLIDEC)
endif()
