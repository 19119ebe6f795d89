// The HTML page of the API reference: the embedded OpenAPI document inside a viewer that the
// browser loads from a public package CDN.
//
//   std::string_view html = reference::Page();
//
// The viewer is pinned to one version and carries a Subresource-Integrity hash of that exact
// file, so a browser refuses to run anything else the CDN might serve. Until the viewer has
// loaded, and for good when the CDN cannot be reached (offline, a proxy that blocks it) or
// the file fails its integrity check, the page shows a plain fallback: the API's title and
// a link to /openapi.yaml. The viewer's load event removes it. The document is
// inserted as is into a script element; the build refuses a document containing "</script"
// (in any letter case), which would end that element early.
//
// Thread-safe: the page is built once and read-only afterwards.
#pragma once

#include <string>
#include <string_view>

namespace velto::reference {

// The npm package of the viewer and its pinned version (tools/reference-viewer pins the same).
inline constexpr std::string_view kViewerPackage = "@scalar/api-reference";
inline constexpr std::string_view kViewerVersion = "1.82.1";
// The file of the package that the page loads.
inline constexpr std::string_view kViewerFile = "dist/browser/standalone.js";
// "sha384-" and the Base64 SHA-384 of that file; a test recomputes it from the package.
inline constexpr std::string_view kViewerIntegrity =
    "sha384-3llXraiLKrfG/eL4517CCzYH4wdaQ+bXhZeTcZKnEyJUu2vwIdsFBOVMa3m5lD4h";
// The CDN that serves npm packages file by file.
inline constexpr std::string_view kCDNHost = "cdn.jsdelivr.net";
inline constexpr std::string_view kCDNBase = "https://cdn.jsdelivr.net/npm/";
// The id of the fallback's element.
inline constexpr std::string_view kFallbackID = "api-reference-fallback";

// The viewer's URL: kCDNBase + package + "@" + version + "/" + file.
std::string_view ViewerURL();

// The whole page.
std::string_view Page();

// Builds a page around any document (Page() uses openapi::Document()).
std::string RenderPage(std::string_view document);

// The document's info.title (a YAML text as the embedded document is written: a top-level
// "info:" with its "  title: " line), or "API reference" when it has none.
std::string DocumentTitle(std::string_view document);

}  // namespace velto::reference
