#include "svc/api/routes/reference/page.h"

#include <string>

#include "svc/api/openapi/document.h"

namespace velto::reference {

std::string_view ViewerURL() {
  static const std::string url = std::string(kCDNBase) + std::string(kViewerPackage) + "@" +
                                 std::string(kViewerVersion) + "/" + std::string(kViewerFile);
  return url;
}

std::string RenderPage(std::string_view document) {
  std::string page;
  page.reserve(document.size() + 1024);
  page += R"(<!doctype html>
<html>
  <head>
    <title>Velto API Reference</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <script id="api-reference" type="application/json">
)";
  page += document;
  page += R"(
    </script>
    <script src=")";
  page += ViewerURL();
  page += R"(" integrity=")";
  page += kViewerIntegrity;
  page += R"(" crossorigin="anonymous"></script>
  </body>
</html>
)";
  return page;
}

std::string_view Page() {
  static const std::string page = RenderPage(openapi::Document());
  return page;
}

}  // namespace velto::reference
