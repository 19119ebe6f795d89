#include "svc/api/routes/reference/page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "svc/api/openapi/document.h"

namespace velto::reference {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Sha384Base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha384(), nullptr);
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, len);
  out.resize(n);
  return out;
}

TEST(PageTest, EmbedsTheDocumentUnchanged) {
  std::string_view page = Page();
  EXPECT_NE(page.find(openapi::Document()), std::string_view::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>Velto API Reference</title>"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<meta charset="utf-8" />)"), std::string_view::npos);
  EXPECT_NE(page.find(R"(content="width=device-width, initial-scale=1")"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<script id="api-reference" type="application/json">)"),
            std::string_view::npos);
}

TEST(PageTest, LoadsThePinnedViewerWithItsIntegrity) {
  std::string_view page = Page();
  EXPECT_EQ(ViewerURL(),
            "https://cdn.jsdelivr.net/npm/@scalar/api-reference@1.82.1/dist/browser/standalone.js");
  std::string tag = std::string(R"(<script src=")") + std::string(ViewerURL()) +
                    R"(" integrity=")" + std::string(kViewerIntegrity) +
                    R"(" crossorigin="anonymous" onload="document.getElementById()" +
                    R"html('api-reference-fallback').remove()"></script>)html";
  EXPECT_NE(page.find(tag), std::string_view::npos);
  // The viewer comes after the document it reads.
  EXPECT_LT(page.find("api-reference\" type"), page.find(tag));
}

// Without the viewer (offline, a blocked CDN, a failed integrity check) the page still says
// what it is and where the document is; the viewer's load event takes the fallback away.
TEST(PageTest, APlainFallbackShowsUntilTheViewerLoads) {
  const std::string page(Page());
  const std::string fallback = R"(<div id="api-reference-fallback">
      <h1>Velto API</h1>
      <p>The interactive reference loads its viewer from cdn.jsdelivr.net. Until it appears, or when that site cannot be reached, the API is described by its
      OpenAPI document: <a href="/openapi.yaml">/openapi.yaml</a>.</p>
    </div>)";
  const size_t at = page.find(fallback);
  ASSERT_NE(at, std::string::npos) << page.substr(0, 1200);
  // In the body, before the document and the viewer, so that it shows while they load.
  EXPECT_LT(page.find("<body>"), at);
  EXPECT_LT(at, page.find(R"(<script id="api-reference")"));
  EXPECT_EQ(page.find("api-reference-fallback"), at + 9);
  const size_t removal = page.find("document.getElementById('api-reference-fallback').remove()");
  EXPECT_NE(removal, std::string::npos);
  EXPECT_GT(removal, page.find(R"(<script src=")"));
}

TEST(PageTest, TheFallbackTitleIsTheDocumentsOwn) {
  struct Case {
    const char* document;
    const char* title;
  } cases[] = {
      {"info:\n  description: |-\n    x\n    title: inner\n  title: Velto API\n", "Velto API"},
      {"components:\n  title: not this\ninfo:\n  title: 'Quoted & <b>'\nopenapi: 3.1.0\n",
       "Quoted & <b>"},
      {"info:\n  version: 1\npaths:\n  title: no\n", "API reference"},
      {"", "API reference"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocumentTitle(c.document), c.title) << c.document;
  }
  EXPECT_NE(RenderPage("info:\n  title: A <b> & c\n").find("<h1>A &lt;b&gt; &amp; c</h1>"),
            std::string::npos);
}

TEST(PageTest, TheEmbeddedDocumentCannotCloseItsScriptElement) {
  std::string lower(openapi::Document());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lower.find("</script"), std::string::npos);
  // Exactly two script elements close in the page: the document's and the viewer's.
  std::string page(Page());
  size_t closes = 0;
  for (size_t at = page.find("</script"); at != std::string::npos;
       at = page.find("</script", at + 1)) {
    ++closes;
  }
  EXPECT_EQ(closes, 2u);
}

// The integrity value must be the hash of the very file the pinned package ships (the file
// the CDN serves for that path); the package is installed from tools/reference-viewer's lock.
TEST(PageTest, IntegrityMatchesThePackagedViewer) {
  const std::string dir = VELTO_REFERENCE_VIEWER_DIR;
  const std::string pkgDir = dir + "/node_modules/" + std::string(kViewerPackage);
  std::string manifest = ReadFile(pkgDir + "/package.json");
  ASSERT_FALSE(manifest.empty()) << "run scripts/setup: " << pkgDir << " is not installed";
  EXPECT_EQ(nlohmann::json::parse(manifest).at("version").get<std::string>(), kViewerVersion);

  auto pin = nlohmann::json::parse(ReadFile(dir + "/package.json"));
  EXPECT_EQ(pin.at("dependencies").at(std::string(kViewerPackage)).get<std::string>(),
            kViewerVersion);

  std::string file = ReadFile(pkgDir + "/" + std::string(kViewerFile));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ("sha384-" + Sha384Base64(file), kViewerIntegrity);
}

}  // namespace
}  // namespace velto::reference
