/*
 * Builds the HTML reference page around the OpenAPI document. RenderPage puts a fallback block
 * first, headed by the title DocumentTitle finds, then the document itself, then the script tag
 * for the viewer at ViewerURL. Page renders this once and hands out views of the stored result.
 */
#include "svc/api/routes/reference/page.h"

#include <string>

#include "svc/api/openapi/document.h"

namespace velto::reference {

// The string is a function-local static, so the returned view stays valid after the call.
std::string_view ViewerURL() {
  static const std::string url = std::string(kCDNBase) + std::string(kViewerPackage) + "@" +
                                 std::string(kViewerVersion) + "/" + std::string(kViewerFile);
  return url;
}

namespace {

constexpr std::string_view kUntitled = "API reference";

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Scans line by line instead of parsing YAML: only a title indented by exactly two spaces under a
// top-level info: line counts. With none, or an empty one, the result is kUntitled.
std::string DocumentTitle(std::string_view document) {
  bool inInfo = false;
  while (!document.empty()) {
    const size_t end = document.find('\n');
    std::string_view line = document.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    document.remove_prefix(end == std::string_view::npos ? document.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An unindented line that is not a comment starts a new section, so paths: after info: ends
    // the search range.
    if (!line.empty() && line[0] != ' ' && line[0] != '#') inInfo = line == "info:";
    constexpr std::string_view kTitle = "  title: ";
    if (inInfo && line.starts_with(kTitle)) {
      std::string_view title = line.substr(kTitle.size());
      // Strips one matching pair of quotes, so "Velto" in quotes becomes Velto; the size check
      // keeps a lone quote from counting as a pair.
      if (title.size() >= 2 && (title.front() == '"' || title.front() == '\'') &&
          title.back() == title.front()) {
        title = title.substr(1, title.size() - 2);
      }
      if (!title.empty()) return std::string(title);
    }
  }
  return std::string(kUntitled);
}

std::string RenderPage(std::string_view document) {
  std::string page;
  page.reserve(document.size() + 2048);
  page += R"(<!doctype html>
<html>
  <head>
    <title>Velto API Reference</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <div id=")";
  page += kFallbackID;
  page += R"(">
      <h1>)";
  page += EscapeHtml(DocumentTitle(document));
  page += R"(</h1>
      <p>The interactive reference loads its viewer from )";
  page += EscapeHtml(kCDNHost);
  page += R"(. Until it appears, or when that site cannot be reached, the API is described by its
      OpenAPI document: <a href="/openapi.yaml">/openapi.yaml</a>.</p>
    </div>
    <script id="api-reference" type="application/json">
)";
  page += document;
  page += R"(
    </script>
    <script src=")";
  page += ViewerURL();
  page += R"(" integrity=")";
  // The browser refuses a script that does not match this hash, so it must change together with
  // the viewer's version or file.
  page += kViewerIntegrity;
  // Once the viewer script has loaded, the fallback block is removed; if loading fails, it stays
  // visible.
  page += R"(" crossorigin="anonymous" onload="document.getElementById(')";
  page += kFallbackID;
  page += R"html(').remove()"></script>
  </body>
</html>
)html";
  return page;
}

std::string_view Page() {
  // Rendered on the first call only; initialisation of a local static is thread-safe.
  static const std::string page = RenderPage(openapi::Document());
  return page;
}

}  // namespace velto::reference
