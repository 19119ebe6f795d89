# Writes a C++ source that holds the bytes of one file, so that the program carries the
# document and serves exactly the bytes of the source tree.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time. Do not edit.
#include <cstddef>
#include <string_view>

namespace velto::openapi {
namespace {
// One extra zero byte keeps the array non-empty; it is not part of the document.
constexpr unsigned char kBytes[] = {
    ${bytes}0x00};
constexpr std::size_t kSize = ${size};
}  // namespace

std::string_view Document() { return std::string_view(reinterpret_cast<const char*>(kBytes), kSize); }

}  // namespace velto::openapi
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
