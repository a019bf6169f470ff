# Copies the client scripts and the package manifest into DEST and installs the
# locked packages there with `npm ci`, unless the lock file is the one already
# installed. Install scripts of the packages are not run.
# Run as: cmake -DSOURCE=... -DDEST=... -DNODE=... -DNPM=... -P install_packages.cmake
if(NOT NODE)
  message(STATUS "node is not installed: the real-client tests will be skipped")
  return()
endif()
if(NOT NPM)
  message(FATAL_ERROR "node is installed but npm is not: run scripts/install-deps")
endif()

file(MAKE_DIRECTORY ${DEST})
file(GLOB scripts ${SOURCE}/*.mjs)
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json ${scripts} DESTINATION ${DEST})

set(installed_lock ${DEST}/node_modules/.velmora-installed-lock.json)
if(EXISTS ${installed_lock})
  file(SHA256 ${installed_lock} was)
  file(SHA256 ${DEST}/package-lock.json now)
  if(was STREQUAL now)
    message(STATUS "client packages are up to date in ${DEST}")
    return()
  endif()
endif()

execute_process(COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund
  WORKING_DIRECTORY ${DEST} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DEST} (${status})")
endif()
file(COPY_FILE ${DEST}/package-lock.json ${installed_lock})
message(STATUS "client packages installed in ${DEST}")
