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
