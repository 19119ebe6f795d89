# velto_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One package, one static library. Headers live beside the sources and are
#   included by their path from the repository root ("pkg/fault/fault.h").
function(velto_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# velto_test(<target> SOURCES ... [DEPS ...] [LABELS unit|mysql|e2e] [ENV K=V ...]
#            [MACHINE_LOCK] [MACHINE_LOCK_CASES <Suite.Case> ...])
#   A GoogleTest executable; each test case becomes one CTest test carrying the labels.
#   With VELTO_UNIT_ONLY, tests not labelled "unit" are skipped entirely.
#   Cases that flood the machine (thousands of connections, bodies by the hundred MiB) or
#   measure the memory of a process take the CTest resource lock VELTO_MACHINE_LOCK, so that
#   `ctest -j` never runs two of them side by side: MACHINE_LOCK for every case of the
#   program, MACHINE_LOCK_CASES for the cases named (the others run as usual).
set(VELTO_MACHINE_LOCK machine)
function(velto_test target)
  cmake_parse_arguments(ARG "MACHINE_LOCK" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;MACHINE_LOCK_CASES"
                        ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(VELTO_UNIT_ONLY AND NOT "unit" IN_LIST ARG_LABELS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VELTO_TEST_TARGETS ${target})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # An empty value would swallow the property name after it when the list is flattened.
  set(properties LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND properties ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_MACHINE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${VELTO_MACHINE_LOCK})
  endif()
  if(ARG_MACHINE_LOCK_CASES)
    # Two discoveries with disjoint filters: the named cases with the lock, the rest without.
    list(JOIN ARG_MACHINE_LOCK_CASES ":" locked)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${locked}"
      PROPERTIES ${properties} RESOURCE_LOCK ${VELTO_MACHINE_LOCK})
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${locked}"
      PROPERTIES ${properties})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties})
  endif()
endfunction()

# velto_benchmark(<target> SOURCES ... [DEPS ...]): a Google Benchmark program, run by hand.
function(velto_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELTO_BENCH OR VELTO_UNIT_ONLY)
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# velto_exclude_all_but_tests(<dir>): with VELTO_UNIT_ONLY, the default build makes only the
# test programs and what they link; libraries and programs no unit test needs are left out.
function(velto_exclude_all_but_tests dir)
  get_property(tests GLOBAL PROPERTY VELTO_TEST_TARGETS)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       AND NOT t IN_LIST tests)
      set_property(TARGET ${t} PROPERTY EXCLUDE_FROM_ALL ON)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    velto_exclude_all_but_tests(${child})
  endforeach()
endfunction()
