# velto_sql_catalogue(<target> QUERIES <dir> [MODELS <toml>] [NAMESPACE <ns>] [EMIT_MODELS]
#                     [HEADER <name>] [INTERFACE <name>] [MODELS_INCLUDE <path>] [DEPS ...])
#   Generates typed C++ for every statement in <dir>/*.sql (signatures in <dir>/*.toml) with
#   pkg/db/sqlgen.py and builds it as one static library. Adding a statement is adding a SQL
#   file and its signature; the build picks both up.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(velto_sql_catalogue target)
  cmake_parse_arguments(ARG "EMIT_MODELS" "QUERIES;MODELS;NAMESPACE;MODELS_NAMESPACE;HEADER;INTERFACE;MODELS_INCLUDE" "DEPS;SOURCES" ${ARGN})
  if(NOT ARG_MODELS)
    set(ARG_MODELS ${CMAKE_SOURCE_DIR}/pkg/db/models.toml)
  endif()
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE velto::db)
  endif()
  if(NOT ARG_MODELS_NAMESPACE)
    set(ARG_MODELS_NAMESPACE ${ARG_NAMESPACE})
  endif()
  if(NOT ARG_HEADER)
    set(ARG_HEADER querier_generated.h)
  endif()
  if(NOT ARG_INTERFACE)
    set(ARG_INTERFACE Querier)
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_MODELS_INCLUDE)
    set(ARG_MODELS_INCLUDE ${rel}/models_generated.h)
  endif()
  set(out ${CMAKE_BINARY_DIR}/${rel})
  file(GLOB sql_files CONFIGURE_DEPENDS ${ARG_QUERIES}/*.sql)
  file(GLOB sig_files CONFIGURE_DEPENDS ${ARG_QUERIES}/*.toml)
  set(outputs ${out}/${ARG_HEADER} ${out}/queries_generated.cc)
  if(ARG_EMIT_MODELS)
    list(APPEND outputs ${out}/models_generated.h ${out}/models_generated.cc)
    set(emit --emit-models)
  endif()
  foreach(f IN LISTS sql_files)
    get_filename_component(stem ${f} NAME_WE)
    list(APPEND outputs ${out}/${stem}.sql_generated.cc)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/pkg/db/sqlgen.py
      --models ${ARG_MODELS} --queries ${ARG_QUERIES} --out ${out}
      --namespace ${ARG_NAMESPACE} --models-namespace ${ARG_MODELS_NAMESPACE}
      --models-include ${ARG_MODELS_INCLUDE} --include-dir ${rel}
      --header-name ${ARG_HEADER} --interface ${ARG_INTERFACE} ${emit}
    DEPENDS ${CMAKE_SOURCE_DIR}/pkg/db/sqlgen.py ${ARG_MODELS} ${sql_files} ${sig_files}
    COMMENT "Generating the query catalogue of ${rel}"
    VERBATIM)
  list(FILTER outputs INCLUDE REGEX "\\.cc$")
  velto_library(${target} SOURCES ${outputs} ${ARG_SOURCES} DEPS ${ARG_DEPS})
  # One small generated file per statement, each parsing the same headers: compiled in
  # batches they cost a fraction of the build time. Hand-written sources stay on their own.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  if(ARG_SOURCES)
    set_source_files_properties(${ARG_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
