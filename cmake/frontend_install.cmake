# cmake -DFRONTEND=<folder> -DNPM=<npm> -P frontend_install.cmake
# Runs `npm ci` in the page's folder unless its packages were installed from the current lock file
# already (npm writes node_modules/.package-lock.json at each install).
set(installed ${FRONTEND}/node_modules/.package-lock.json)
if(EXISTS ${installed} AND ${installed} IS_NEWER_THAN ${FRONTEND}/package-lock.json)
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                WORKING_DIRECTORY ${FRONTEND} COMMAND_ERROR_IS_FATAL ANY)
