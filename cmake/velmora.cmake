# Helpers shared by every subsystem folder. Sources are globbed so that folders
# can grow without touching a shared list.

set(VELMORA_WARNINGS -Wall -Wextra)
set(VELMORA_PCH ${CMAKE_SOURCE_DIR}/src/common/pch.h)
set(VELMORA_TEST_PCH ${CMAKE_SOURCE_DIR}/tests/support/test_pch.h)

# One precompiled header per build tree, reused by every library (and one for
# every test executable): a header image is 100-160 MB, and a copy per target
# filled the CI machine's disk. The owners compile with the same flags as their
# users, which gcc requires (-Winvalid-pch reports a mismatch).
function(velmora_pch_owner name header)
  set(stub ${CMAKE_BINARY_DIR}/${name}_stub.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Owns the shared precompiled header.\n")
  endif()
  add_library(${name} OBJECT ${stub})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS} -Winvalid-pch)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_precompile_headers(${name} PRIVATE ${header})
endfunction()
velmora_pch_owner(velmora_pch ${VELMORA_PCH} nlohmann_json::nlohmann_json)

# velmora_library(NAME [EXCLUDE regex] DEPS other_lib ...)
# Defines the static library velmora_NAME from every .cpp below the calling
# folder, with src/ on its include path. NAME is the folder below src/ with
# '/' written '_' (src/gateway/server is velmora_gateway_server). EXCLUDE
# leaves out the sources whose path matches (a folder's optional library).
function(velmora_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(velmora_${name} STATIC ${sources})
  target_include_directories(velmora_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(velmora_${name} PRIVATE ${VELMORA_WARNINGS} -Winvalid-pch)
  target_link_libraries(velmora_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(velmora_${name} REUSE_FROM velmora_pch)
  set_property(GLOBAL APPEND PROPERTY VELMORA_LIBRARIES velmora_${name})
endfunction()

# A test target on the tests' precompiled header, which declares nlohmann's parser
# and serializer instantiated elsewhere: in velmora_test_json, compiled once.
function(velmora_use_test_pch target)
  if(NOT TARGET velmora_test_pch)
    velmora_pch_owner(velmora_test_pch ${VELMORA_TEST_PCH}
      nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    add_library(velmora_test_json STATIC ${CMAKE_SOURCE_DIR}/tests/support/json_templates_support.cpp)
    target_include_directories(velmora_test_json PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(velmora_test_json PRIVATE ${VELMORA_WARNINGS})
    target_link_libraries(velmora_test_json PUBLIC nlohmann_json::nlohmann_json)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  target_link_libraries(${target} PRIVATE velmora_test_json)
endfunction()

function(velmora_add_test_exe exe label sources deps)
  add_executable(${exe} ${sources} ${ARGN})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${exe} PRIVATE ${VELMORA_WARNINGS} -Winvalid-pch)
  target_link_libraries(${exe} PRIVATE ${deps} velmora_fixture_files_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  velmora_use_test_pch(${exe})
  add_test(NAME ${exe} COMMAND ${exe})
  set_tests_properties(${exe} PROPERTIES LABELS ${label}
    ENVIRONMENT "VELMORA_FIXTURES=${CMAKE_SOURCE_DIR}/tests/fixtures")
endfunction()

# velmora_tests(NAME DEPS lib ...)
# In the calling tests/ folder: every *_test.cpp becomes test_NAME (label unit),
# every *_itest.cpp becomes test_NAME_integration (label integration: real
# sockets, files, processes). Shared helpers in that folder named *_support.cpp
# are compiled once, into test_NAME_support, and linked into both.
function(velmora_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB integ CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  set(deps ${ARG_DEPS})
  if(support AND (unit OR integ))
    add_library(test_${name}_support STATIC ${support})
    target_include_directories(test_${name}_support PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(test_${name}_support PRIVATE ${VELMORA_WARNINGS} -Winvalid-pch)
    target_link_libraries(test_${name}_support PUBLIC ${ARG_DEPS} velmora_fixture_files_support GTest::gtest
                          GTest::gmock)
    velmora_use_test_pch(test_${name}_support)
    set(deps test_${name}_support)
  endif()
  if(unit)
    velmora_add_test_exe(test_${name} unit "${unit}" "${deps}")
  endif()
  # Built in the sanitizer tree too: the server and the pipeline are where
  # memory and lifetime faults would hide, and only real sockets reach them.
  if(integ)
    velmora_add_test_exe(test_${name}_integration integration "${integ}" "${deps}")
  endif()
endfunction()
