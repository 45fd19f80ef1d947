# The page: its npm packages (installed again only when the lock file changed) and its Vite build
# into frontend/dist, the folder whose files the program embeds as its page (config.cmake).
find_program(VLM_NPM_PROGRAM npm)
find_program(VLM_NODE_PROGRAM node)
if(NOT VLM_NPM_PROGRAM OR NOT VLM_NODE_PROGRAM)
  message(FATAL_ERROR "The page is built with Node.js and npm: install the packages of scripts/deps/page.txt")
endif()

set(VLM_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VLM_FRONTEND_STAMP ${CMAKE_CURRENT_BINARY_DIR}/frontend/npm-ci.stamp)
add_custom_command(OUTPUT ${VLM_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -DFRONTEND=${VLM_FRONTEND_DIR} -DNPM=${VLM_NPM_PROGRAM}
          -P ${PROJECT_SOURCE_DIR}/cmake/frontend_install.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${VLM_FRONTEND_STAMP}
  DEPENDS ${VLM_FRONTEND_DIR}/package-lock.json ${VLM_FRONTEND_DIR}/package.json
  COMMENT "Installing the page's packages"
  VERBATIM)

file(GLOB_RECURSE VLM_FRONTEND_SOURCES CONFIGURE_DEPENDS
     ${VLM_FRONTEND_DIR}/src/* ${VLM_FRONTEND_DIR}/public/*)
add_custom_command(OUTPUT ${VLM_FRONTEND_DIR}/dist/index.html
  COMMAND ${VLM_NPM_PROGRAM} run --silent build -- --logLevel warn
  WORKING_DIRECTORY ${VLM_FRONTEND_DIR}
  DEPENDS ${VLM_FRONTEND_STAMP} ${VLM_FRONTEND_SOURCES} ${VLM_FRONTEND_DIR}/index.html
          ${VLM_FRONTEND_DIR}/vite.config.js
  COMMENT "Building the page"
  VERBATIM)
add_custom_target(vlm_frontend DEPENDS ${VLM_FRONTEND_DIR}/dist/index.html)
