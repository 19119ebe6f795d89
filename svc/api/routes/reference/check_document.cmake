# Refuses an OpenAPI document that would end the reference page's script element early, and
# writes a source file so that the library depends on this check.
#   cmake -DINPUT=openapi.yaml -DOUTPUT=checked.cc -P check_document.cmake
file(READ "${INPUT}" doc)
string(TOLOWER "${doc}" lower)
string(FIND "${lower}" "</script" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains \"</script\" (offset ${at}); the reference page "
                      "embeds the document in a script element and cannot serve it")
endif()
file(WRITE "${OUTPUT}" "// Generated: ${INPUT} holds no \"</script\".\n")
