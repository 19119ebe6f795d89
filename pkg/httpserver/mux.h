// ServeMux: routes requests to handlers by method and path.
//
//   httpserver::ServeMux mux;
//   mux.Handle("GET /health/live", live);     // GET also answers HEAD (headers only)
//   mux.Handle("POST /v1/deploy.x", create);  // method and exact path
//   mux.Handle("/metrics", metrics);          // every method
//   mux.Handle("/static/", files);            // a trailing "/" matches the whole subtree
//
// A request that matches no pattern is answered 404 "404 page not found"; one whose path
// matches only patterns of other methods is answered 405 "Method Not Allowed" with an
// `Allow` header listing them. Both answers are written by the multiplexer itself. A
// matched request carries its pattern in `Request::Pattern`.
//
// Precedence: an exact path beats a subtree, a longer subtree beats a shorter one, and a
// pattern with a method beats one without. Registering the same pattern twice is a
// programming fault (Panic). Register every pattern before serving; after that the
// multiplexer is only read and is thread-safe.
//
// A handler registered as Blocking::kNever promises never to wait (no I/O, no sleeping, no
// lock held by someone who waits): the server then runs it on the connection's event loop
// instead of handing it to a worker thread and back, which is most of the cost of a cheap
// request. Anything that may wait must keep the default, or every connection of that loop
// stalls while it waits.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/httpserver/request.h"

namespace velto::httpserver {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Whether a handler may wait (see the file comment).
enum class Blocking { kMay, kNever };

class ServeMux {
 public:
  void Handle(std::string_view pattern, Handler handler, Blocking blocking = Blocking::kMay);
  // Same as Handle; reads like Go's HandleFunc at call sites.
  void HandleFunc(std::string_view pattern, Handler handler) {
    Handle(pattern, std::move(handler));
  }

  // What a request resolves to: a handler, or the status the multiplexer answers itself.
  struct Match {
    const Handler* handler = nullptr;  // null: answer `status`
    const std::string* pattern = nullptr;
    int status = 0;  // 404 or 405 when handler is null
    Blocking blocking = Blocking::kMay;
    std::string allow;  // for 405: "GET, HEAD, POST"
  };
  // Pure lookup; no allocation on a match.
  Match Lookup(std::string_view method, std::string_view path) const;

  // Serves a request: looks it up, sets `Pattern` and runs the handler, or answers 404/405.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // Writes the multiplexer's own answer for a failed lookup.
  static void WriteNoMatch(ResponseWriter& w, const Match& m);

 private:
  struct Entry {
    std::string method;  // empty: every method
    std::string pattern;
    Handler handler;
    Blocking blocking = Blocking::kMay;
  };
  struct PathEntries {
    std::vector<Entry> entries;  // at most one per method
  };
  static const Entry* Pick(const PathEntries& pe, std::string_view method);
  static void AddAllowed(const PathEntries& pe, std::vector<std::string>& out);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, PathEntries, StringHash, std::equal_to<>> exact_;
  std::vector<std::pair<std::string, PathEntries>> subtrees_;  // longest prefix first
};

}  // namespace velto::httpserver
