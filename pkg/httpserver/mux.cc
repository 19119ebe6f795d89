/*
 * Routes a request by path first and method second. Handle fills two tables, one of exact paths
 * and one of subtree prefixes. Lookup tries the exact path, then the prefixes, and ServeHTTP
 * either runs the handler found or has WriteNoMatch answer 404 or 405. A match points into the
 * tables, which a later Handle may move, so patterns must be registered before requests are
 * served.
 */
#include "pkg/httpserver/mux.h"

#include <algorithm>

#include "pkg/base/panic.h"

namespace velto::httpserver {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found\n";
constexpr std::string_view kMethodNotAllowedBody = "Method Not Allowed\n";

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

void ServeMux::Handle(std::string_view pattern, Handler handler, Blocking blocking) {
  std::string method;
  std::string_view path = pattern;
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    // A pattern with a leading space has an empty method and panics here, rather than matching
    // every method.
    if (!ValidMethod(method))
      Panic("httpserver: invalid method in pattern \"" + std::string(pattern) + "\"");
  }
  if (path.empty() || path.front() != '/') {
    Panic("httpserver: pattern path must begin with \"/\": \"" + std::string(pattern) + "\"");
  }
  if (!handler) Panic("httpserver: nil handler for \"" + std::string(pattern) + "\"");

  PathEntries* pe = nullptr;
  // "/a/" covers itself and all below it, but not "/a". A lone "/" is kept as an exact path, so it
  // is no catch-all.
  if (path.size() > 1 && path.back() == '/') {
    auto it = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const auto& s) { return s.first == path; });
    if (it == subtrees_.end()) {
      subtrees_.emplace_back(std::string(path), PathEntries{});
      // Longest first, so that Lookup meets "/a/b/" before "/a/".
      std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
      });
      // Inserting and sorting move the elements, so the entry has to be found again.
      it = std::find_if(subtrees_.begin(), subtrees_.end(),
                        [&](const auto& s) { return s.first == path; });
    }
    pe = &it->second;
  } else {
    pe = &exact_[std::string(path)];
  }
  // Only the same method on the same path clashes: "GET /x" and "/x" can stand side by side.
  for (const Entry& e : pe->entries) {
    if (e.method == method) {
      Panic("httpserver: pattern \"" + std::string(pattern) + "\" registered twice");
    }
  }
  pe->entries.push_back(
      Entry{std::move(method), std::string(pattern), std::move(handler), blocking});
}

// The method's own entry wins, then GET's for a HEAD request, then the one without a method; null
// if none fits.
const ServeMux::Entry* ServeMux::Pick(const PathEntries& pe, std::string_view method) {
  const Entry* any = nullptr;
  const Entry* get = nullptr;
  for (const Entry& e : pe.entries) {
    if (e.method == method) return &e;
    if (e.method.empty()) any = &e;
    if (e.method == "GET") get = &e;
  }
  if (method == "HEAD" && get != nullptr) return get;
  return any;
}

void ServeMux::AddAllowed(const PathEntries& pe, std::vector<std::string>& out) {
  for (const Entry& e : pe.entries) {
    if (e.method.empty()) continue;
    out.push_back(e.method);
    // Pick lets GET entries answer HEAD, so both are allowed.
    if (e.method == "GET") out.emplace_back("HEAD");
  }
}

ServeMux::Match ServeMux::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  std::vector<std::string> allowed;
  bool pathSeen = false;
  if (auto it = exact_.find(path); it != exact_.end()) {
    pathSeen = true;
    if (const Entry* e = Pick(it->second, method)) {
      m.handler = &e->handler;
      m.pattern = &e->pattern;
      m.blocking = e->blocking;
      return m;
    }
    // A path without the right method doesn't end the search: with "GET /a/b" and "POST /a/", a
    // POST to /a/b reaches the subtree.
    AddAllowed(it->second, allowed);
  }
  for (const auto& [prefix, pe] : subtrees_) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    pathSeen = true;
    if (const Entry* e = Pick(pe, method)) {
      m.handler = &e->handler;
      m.pattern = &e->pattern;
      m.blocking = e->blocking;
      return m;
    }
    AddAllowed(pe, allowed);
  }
  if (!pathSeen || allowed.empty()) {
    m.status = 404;
    return m;
  }
  // Several patterns may add the same method, and unique drops only neighbours, hence the sort.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  m.status = 405;
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) m.allow += ", ";
    m.allow += allowed[i];
  }
  return m;
}

void ServeMux::WriteNoMatch(ResponseWriter& w, const Match& m) {
  Header& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  if (m.status == 405) {
    h.Set("Allow", m.allow);
    w.WriteHeader(405);
    w.Write(kMethodNotAllowedBody).Ignore();
    return;
  }
  w.WriteHeader(404);
  w.Write(kNotFoundBody).Ignore();
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Match m = Lookup(r.Method, r.Path());
  if (m.handler == nullptr) {
    WriteNoMatch(w, m);
    return;
  }
  // Set before the call, so the handler can read the full pattern, method included.
  r.Pattern = *m.pattern;
  (*m.handler)(w, r);
}

}  // namespace velto::httpserver
