/*
 * Checks the compiled-in YAML text against the source file named by an environment variable, then
 * scans its lines for the leading comments and the exact order of the top-level keys.
 */
#include "svc/api/openapi/document.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::openapi {
namespace {

std::string ReadSourceFile() {
  const char* path = std::getenv("VELTO_OPENAPI_YAML");
  EXPECT_NE(path, nullptr);
  // An unset variable fails the check above without ending the function; the empty path then opens
  // nothing, and the empty result stops the caller at its ASSERT_FALSE.
  std::ifstream in(path ? path : "", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedDocument, CarriesTheSourceFileByteForByte) {
  std::string file = ReadSourceFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Document().size(), file.size());
  EXPECT_TRUE(Document() == file);
}

TEST(EmbeddedDocument, StartsWithTwoCommentLinesAndKeepsTopLevelKeyOrder) {
  std::string_view doc = Document();
  std::vector<std::string> lines;
  std::istringstream in{std::string(doc)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("# ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("# ", 0), 0u);

  std::vector<std::string> top;
  for (const auto& l : lines) {
    // Top-level keys start in column 0, so indented lines, comments and list dashes drop out;
    // `info:` is kept as `info`.
    if (l.empty() || l[0] == ' ' || l[0] == '#' || l[0] == '-') continue;
    top.push_back(l.substr(0, l.find(':')));
  }
  EXPECT_EQ(top, (std::vector<std::string>{"components", "info", "openapi", "paths", "security",
                                           "servers", "tags", "x-speakeasy-retries"}));
}

}  // namespace
}  // namespace velto::openapi
