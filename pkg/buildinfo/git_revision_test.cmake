# Runs git_revision.cmake (SCRIPT) against scratch trees under WORK_DIR: the top of a git
# checkout gives its commit; a directory below that top, and a tree that is no checkout at
# all, give "".
find_program(GIT_PROGRAM git REQUIRED)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/repo/sub" "${WORK_DIR}/plain")
# Git must not find the checkout that holds WORK_DIR itself.
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK_DIR}")

function(run_git)
  execute_process(COMMAND ${GIT_PROGRAM} ${ARGN} WORKING_DIRECTORY "${WORK_DIR}/repo"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()
run_git(init -q)
run_git(-c user.name=test -c user.email=test@example.com commit -q --allow-empty -m first)
run_git(rev-parse HEAD)
set(commit "${git_out}")

function(expect_revision source want)
  set(header "${WORK_DIR}/out.h")
  file(REMOVE "${header}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DOUTPUT=${header}
    -P ${SCRIPT} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git_revision.cmake failed for ${source}")
  endif()
  file(READ "${header}" content)
  if(NOT content MATCHES "#define VELTO_GIT_REVISION \"${want}\"\n")
    message(FATAL_ERROR "for ${source}: want revision \"${want}\", got:\n${content}")
  endif()
endfunction()

expect_revision("${WORK_DIR}/repo" "${commit}")
expect_revision("${WORK_DIR}/repo/sub" "")
expect_revision("${WORK_DIR}/plain" "")

# A new commit is picked up by the next run.
run_git(-c user.name=test -c user.email=test@example.com commit -q --allow-empty -m second)
run_git(rev-parse HEAD)
if(git_out STREQUAL commit)
  message(FATAL_ERROR "the second commit kept the first one's id")
endif()
expect_revision("${WORK_DIR}/repo" "${git_out}")
message(STATUS "git revision script: ok")
