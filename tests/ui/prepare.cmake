# Mirrors ui/ (without node_modules and dist) into DEST and installs the locked npm
# packages there with `npm ci`, unless that lock file is the one already installed.
# Install scripts of the packages are not run; nothing is downloaded but npm packages.
# Run as: cmake -DSOURCE=<ui> -DDEST=<dir> -DNPM=<npm> -P prepare.cmake
file(MAKE_DIRECTORY "${DEST}")
foreach(item package.json package-lock.json index.html vite.config.ts tsconfig.json embedded_assets.h)
  file(COPY "${SOURCE}/${item}" DESTINATION "${DEST}")
endforeach()
foreach(dir src tests)
  file(REMOVE_RECURSE "${DEST}/${dir}")
  file(COPY "${SOURCE}/${dir}" DESTINATION "${DEST}")
endforeach()

set(installed "${DEST}/node_modules/.velmora-installed-lock.json")
if(EXISTS "${installed}")
  file(SHA256 "${installed}" was)
  file(SHA256 "${DEST}/package-lock.json" now)
  if(was STREQUAL now)
    message(STATUS "web interface packages are up to date in ${DEST}")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund
  WORKING_DIRECTORY "${DEST}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DEST} (${status})")
endif()
file(COPY_FILE "${DEST}/package-lock.json" "${installed}")
message(STATUS "web interface packages installed in ${DEST}")
