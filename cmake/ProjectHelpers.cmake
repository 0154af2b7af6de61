# Shared build rules: warnings, static libraries, images with export lists, tests.

set(PROJECT_WARNINGS -Wall -Wextra)

# Adds every sub-folder of the current folder that has its own CMakeLists.txt, in name order.
function(project_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# project_static_library(name SOURCES ... [PUBLIC_INCLUDE dirs] [LIBS ...])
# A subsystem's code: position-independent, hidden visibility, linked into its image and its unit tests.
function(project_static_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_INCLUDE;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
  if(A_PUBLIC_INCLUDE)
    target_include_directories(${name} PUBLIC ${A_PUBLIC_INCLUDE})
  endif()
  if(A_LIBS)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  endif()
endfunction()

# project_image(name EXPORTS file LIBS ... [LINK ...] [SOURCES ...])
# A deliverable shared image. The export-list file (one name a line, '#' comments) is the one source
# for the linker version script and for the test that compares the dynamic symbol table with it.
function(project_image name)
  cmake_parse_arguments(A "" "EXPORTS" "SOURCES;LIBS;LINK" ${ARGN})
  get_filename_component(exports "${A_EXPORTS}" ABSOLUTE)
  file(STRINGS "${exports}" lines)
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND names "${line}")
    endif()
  endforeach()
  set(script "{\n  global:\n")
  foreach(n ${names})
    string(APPEND script "    ${n};\n")
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  set(vscript "${CMAKE_CURRENT_BINARY_DIR}/${name}.version")
  file(WRITE "${vscript}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${exports}")

  if(NOT A_SOURCES)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_image.cpp")
    file(WRITE "${stub}" "// The image is its static libraries.\n")
    set(A_SOURCES "${stub}")
  endif()
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME "${name}"
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${vscript}")
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS})
  # Whole archives: the exports live in the static libraries and must not be dropped by the linker.
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${A_LIBS}>" ${A_LINK})
  target_link_options(${name} PRIVATE "-Wl,--version-script=${vscript}" "-Wl,--no-undefined"
    -static-libstdc++ -static-libgcc)

  add_test(NAME ${name}.exports
    COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${name}> -DEXPORTS=${exports}
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake")
endfunction()

# Static libraries of one image register here from their own folders; the image links them all.
function(project_image_library image lib)
  set_property(GLOBAL APPEND PROPERTY ${image}_LIBS ${lib})
endfunction()

# Test sources build at the debugging level with line tables only (-Og -g1): a failure's backtrace still
# names functions, files and lines, and a test file compiles in about half the time (the test files are
# most of the build). The code under test, its libraries and images, keeps -O2 and the full -g.
# -DPROJECT_TEST_OPTIONS=-g builds them as the libraries are built.
set(PROJECT_TEST_OPTIONS -Og -g1 CACHE STRING "Compile options of test sources in RelWithDebInfo builds")

# project_test(name SOURCES ... LIBS ... [SHARDS n])
# One GoogleTest executable, run by ctest as n processes that split its cases between them (the test
# library's own sharding): the emulator starts a few times per executable rather than once per case,
# and the larger executables still spread over the cores. Every case runs under the stand-ins'
# checked pools, each block against an inaccessible page after it ("end"), or before it with
# -DPROJECT_CHECKED_POOLS=start (`./dev test start`, the second pass over every test).
option(PROJECT_TEST_PCH "Precompile the test library's headers for each test executable" ON)
set(PROJECT_CHECKED_POOLS end CACHE STRING "Where each checked block sits in its pages: end or start")
function(project_test name)
  cmake_parse_arguments(A "" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS} "$<$<CONFIG:RelWithDebInfo>:${PROJECT_TEST_OPTIONS}>")
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # The test library's headers are most of what each test file parses: one precompiled copy per
  # executable.
  if(PROJECT_TEST_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  set(labels "")
  if(name IN_LIST PROJECT_UBSAN_SHARE)
    set(labels LABELS ubsan_share)
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    set(test ${name})
    if(A_SHARDS GREATER 1)
      set(test ${name}.${i})
    endif()
    add_test(NAME ${test} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES
      ENVIRONMENT "PROJECT_BIN_DIR=${PROJECT_BIN_DIR};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}"
      ENVIRONMENT_MODIFICATION "CHECKED_POOLS=set:${PROJECT_CHECKED_POOLS}" ${labels})
  endforeach()
endfunction()

find_package(Threads REQUIRED)

# project_checked_start_pass(executable ...)
# The named test executables run once more, whole, with each checked block at the start of its pages
# and the inaccessible page before it (under-runs). Label "checked_start".
function(project_checked_start_pass)
  foreach(exe ${ARGN})
    if(TARGET ${exe})
      add_test(NAME ${exe}.checked_start COMMAND ${exe} --gtest_brief=1)
      set_tests_properties(${exe}.checked_start PROPERTIES LABELS checked_start
        ENVIRONMENT "PROJECT_BIN_DIR=${PROJECT_BIN_DIR}" ENVIRONMENT_MODIFICATION "CHECKED_POOLS=set:start")
    endif()
  endforeach()
endfunction()
