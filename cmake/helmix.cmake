# helmix_package(<name> [SRCS a.cc ...] [DEPS lib ...] [TESTS a_test.cc ...] [TEST_DEPS lib ...])
# Builds the static library helmix_<name> and one GoogleTest executable helmix_<name>_test,
# registered with CTest. Without SRCS the folder's *.cc (but *_test.cc and *_fuzz.cc) are the
# sources; without TESTS its *_test.cc are the tests. No sources makes an INTERFACE library.
option(HELMIX_WERROR "Warnings in the project's own code are errors" OFF)
set(HELMIX_WARNINGS -Wall -Wextra -Wpedantic)
# clang checks the lock annotations (pkg/helpers/thread_annotations.h) as it compiles; a
# violation is an error in every clang build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND HELMIX_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(HELMIX_WERROR)
  list(APPEND HELMIX_WARNINGS -Werror)
endif()
# Unity build: the sources of each library and test executable of the tree are compiled in
# batches of HELMIX_UNITY_BATCH files, one translation unit each, so the heavy headers (Asio,
# Beast, grpc++, simdjson, GoogleTest) are parsed once per batch instead of once per file.
# CMake's own UNITY_BUILD names the sources by their absolute paths, which would make every
# clone of the tree miss the ccache entries of every other; these batches include them relative
# to the tree ("pkg/ds/agent.cc"), so a batch compiles to the same cache entry wherever the tree
# lives. Errors still name the original file and line ("In file included from .../unity_0.cc").
# Names local to a source (anonymous namespaces, static functions, macros) must be unique within
# its target. -DHELMIX_UNITY=OFF compiles each file on its own (what clang-tidy sees in any
# case: .ci/compile-db-per-file).
option(HELMIX_UNITY "Compile the sources of each target in batches (unity build)" ON)
set(HELMIX_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
# g++ warns of a type with a member of a file-local (anonymous namespace) type unless the type
# is in the main file; in a unity batch no source is the main file.
if(HELMIX_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND HELMIX_WARNINGS -Wno-subobject-linkage)
endif()

function(helmix_package name)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib helmix_${name})
  if(NOT A_SRCS)
    file(GLOB A_SRCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    list(FILTER A_SRCS EXCLUDE REGEX "_(test|fuzz)\\.cc$")
  endif()
  if(NOT A_TESTS)
    file(GLOB A_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  if(A_SRCS)
    add_library(${lib} STATIC ${A_SRCS})
    target_compile_options(${lib} PRIVATE ${HELMIX_WARNINGS})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  if(A_TESTS)
    helmix_test(${lib}_test SRCS ${A_TESTS} DEPS ${lib} ${A_TEST_DEPS})
  endif()
endfunction()

# helmix_test(<target> SRCS ... DEPS ...): a GoogleTest executable registered with CTest.
# Tests find the source tree and the build tree through HELMIX_SOURCE_DIR / HELMIX_BINARY_DIR.
# Every test carries its executable's name as a label, so a build of some targets runs just
# their tests: ctest -L '^(helmix_log_test|helmix_rcu_test)$' (the CI's ThreadSanitizer job).
function(helmix_test target)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${target} ${A_SRCS})
  target_compile_options(${target} PRIVATE ${HELMIX_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT target STREQUAL "helmix_log_test")
    target_link_libraries(${target} PRIVATE helmix_log_test_writers helmix_log)
  endif()
  # A hung test fails after ten minutes instead of holding up the whole run.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${target} TIMEOUT 600
               ENVIRONMENT "HELMIX_BINARY_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "HELMIX_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()

# helmix_unity(<target>): the target's own sources (in the tree, not generated) in unity batches.
# A target with the property HELMIX_NO_UNITY set compiles each file on its own.
function(helmix_unity target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(unity_off ${target} HELMIX_NO_UNITY)
  if(unity_off)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(own)
  foreach(s ${srcs})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    # Generated sources (in the build tree, which may lie inside the source tree) compile on
    # their own.
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${abs} NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${abs} NORMALIZE generated)
    if(in_tree AND NOT generated AND abs MATCHES "\\.cc$")
      list(APPEND own ${abs})
    endif()
  endforeach()
  list(LENGTH own n)
  if(n LESS 2)
    return()
  endif()
  set(batch 0)
  set(count 0)
  set(content "")
  set(unity_srcs)
  foreach(abs ${own})
    cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL HELMIX_UNITY_BATCH)
      set(f ${bindir}/${target}_unity/unity_${batch}.cc)
      file(CONFIGURE OUTPUT ${f} CONTENT "${content}")
      list(APPEND unity_srcs ${f})
      math(EXPR batch "${batch} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  if(count GREATER 0)
    set(f ${bindir}/${target}_unity/unity_${batch}.cc)
    file(CONFIGURE OUTPUT ${f} CONTENT "${content}")
    list(APPEND unity_srcs ${f})
  endif()
  set_source_files_properties(${own} DIRECTORY ${dir} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${unity_srcs})
endfunction()

# Applies helmix_unity to every target defined in <dir> and its subdirectories.
function(helmix_unity_all dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    helmix_unity(${t})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    helmix_unity_all(${d})
  endforeach()
endfunction()
