/*
 * Checks the structure of an OpenAPI document already parsed into JSON and returns its problems as
 * readable lines, in the order found. CheckDocument makes a Checker for a single run, which walks
 * the info, paths, components, security, servers and tags sections and then goes through the whole
 * tree for references. Each step appends to one shared list and carries on after a fault where it
 * can, so one run can report many problems. Locations are written as slash-separated paths from
 * the root, with keys escaped as JSON Pointer tokens.
 */
#include "pkg/zen/validation/document.h"

#include <string_view>

#include "pkg/zen/validation/schema.h"

namespace velto::validation {
namespace {

using JSON = nlohmann::ordered_json;

// The keys of a path item that are treated as operations, in lower case as they are looked up
// exactly. Other members of a path item are not checked as operations.
constexpr std::string_view kMethods[] = {"get",  "put",     "post",  "delete",
                                         "head", "options", "patch", "trace"};

class Checker {
 public:
  explicit Checker(const JSON& doc) : doc_(doc) {}

  std::vector<std::string> Run() {
    // Has to stop here: the value() calls below throw when the document isn't an object.
    if (!doc_.is_object()) {
      problems_.push_back("the document is not a mapping");
      return problems_;
    }
    Info();
    Paths();
    Components();
    // A missing member becomes null through the default, and the list checks return at once on
    // null. An explicit null is therefore treated like an absent member.
    Requirements(doc_.value("security", JSON()), "/security");
    Servers(doc_.value("servers", JSON()), "/servers");
    Tags();
    Refs(doc_, "");
    return problems_;
  }

 private:
  // The root has the empty path, which would be unreadable in a message, so it is shown as "/".
  void Missing(const std::string& at, std::string_view member) {
    problems_.push_back("missing required member '" + std::string(member) + "' at " +
                        (at.empty() ? "/" : at));
  }
  void Wrong(const std::string& at, std::string_view what) {
    problems_.push_back(at + " must be " + std::string(what));
  }
  // Returns true only when the member exists and is a string, so callers can read it afterwards.
  // An empty string passes. Callers make sure that obj is a mapping first, so that a wrong type
  // isn't reported as a missing member.
  bool RequireString(const JSON& obj, const std::string& at, std::string_view member) {
    auto it = obj.find(std::string(member));
    if (it == obj.end()) {
      Missing(at, member);
      return false;
    }
    if (!it->is_string()) {
      Wrong(at + "/" + std::string(member), "a string");
      return false;
    }
    return true;
  }

  void Info() {
    auto it = doc_.find("info");
    if (it == doc_.end()) return Missing("", "info");
    if (!it->is_object()) return Wrong("/info", "a mapping");
    RequireString(*it, "/info", "title");
    RequireString(*it, "/info", "version");
  }

  void Paths() {
    // One of the three is enough, so a document with only components or webhooks passes without
    // paths.
    bool any = doc_.contains("paths") || doc_.contains("components") || doc_.contains("webhooks");
    if (!any) problems_.push_back("the document declares none of paths, components, webhooks");
    auto it = doc_.find("paths");
    if (it == doc_.end()) return;
    if (!it->is_object()) return Wrong("/paths", "a mapping");
    for (auto p = it->begin(); p != it->end(); ++p) {
      // A slash inside a key would look like a level of its own, so it is escaped: the key
      // "/users" is reported as /paths/~1users.
      std::string at = "/paths/" + EscapePointerToken(p.key());
      // A badly named path is still checked further, as its content can have problems of its own.
      if (p.key().empty() || p.key()[0] != '/') problems_.push_back(at + " must begin with '/'");
      if (!p.value().is_object()) {
        Wrong(at, "a mapping");
        continue;
      }
      for (std::string_view m : kMethods) {
        auto op = p.value().find(std::string(m));
        if (op != p.value().end()) Operation(*op, at + "/" + std::string(m));
      }
      Servers(p.value().value("servers", JSON()), at + "/servers");
    }
  }

  // Both requestBody and responses may be absent without a problem; they are checked only when
  // present.
  void Operation(const JSON& op, const std::string& at) {
    if (!op.is_object()) return Wrong(at, "a mapping");
    if (auto rb = op.find("requestBody"); rb != op.end()) {
      if (!rb->is_object()) {
        Wrong(at + "/requestBody", "a mapping");
      } else if (!rb->contains("$ref")) {
        // Reached only without a "$ref". With one, the content belongs to the target, and whether
        // that exists is checked by Refs.
        auto c = rb->find("content");
        if (c == rb->end()) {
          Missing(at + "/requestBody", "content");
        } else if (!c->is_object()) {
          Wrong(at + "/requestBody/content", "a mapping");
        }
      }
    }
    if (auto rs = op.find("responses"); rs != op.end()) {
      if (!rs->is_object()) {
        Wrong(at + "/responses", "a mapping");
      } else {
        for (auto r = rs->begin(); r != rs->end(); ++r) {
          std::string rat = at + "/responses/" + EscapePointerToken(r.key());
          if (!r.value().is_object()) {
            Wrong(rat, "a mapping");
          } else if (!r.value().contains("$ref")) {
            // A response given in place needs a description; one given by "$ref" is exempt like a
            // request body.
            RequireString(r.value(), rat, "description");
          }
        }
      }
    }
    Requirements(op.value("security", JSON()), at + "/security");
    Servers(op.value("servers", JSON()), at + "/servers");
  }

  void Components() {
    auto it = doc_.find("components");
    if (it == doc_.end()) return;
    if (!it->is_object()) return Wrong("/components", "a mapping");
    if (auto s = it->find("schemas"); s != it->end()) {
      if (!s->is_object()) {
        Wrong("/components/schemas", "a mapping");
      } else {
        for (auto x = s->begin(); x != s->end(); ++x) {
          // JSON Schema allows true and false as whole schemas, so a boolean is accepted beside a
          // mapping.
          if (!x.value().is_object() && !x.value().is_boolean()) {
            Wrong("/components/schemas/" + EscapePointerToken(x.key()), "a mapping or a boolean");
          }
        }
      }
    }
    if (auto s = it->find("securitySchemes"); s != it->end()) {
      // Returning early loses nothing, because this is the last section checked here.
      if (!s->is_object()) return Wrong("/components/securitySchemes", "a mapping");
      for (auto x = s->begin(); x != s->end(); ++x) {
        std::string at = "/components/securitySchemes/" + EscapePointerToken(x.key());
        if (!x.value().is_object()) {
          Wrong(at, "a mapping");
          continue;
        }
        if (x.value().contains("$ref")) continue;
        // Guards the next line: indexing a const JSON object by a key it doesn't have is undefined
        // behaviour.
        if (!RequireString(x.value(), at, "type")) continue;
        if (x.value()["type"] == "http") RequireString(x.value(), at, "scheme");
      }
    }
  }

  void Requirements(const JSON& list, const std::string& at) {
    if (list.is_null()) return;
    if (!list.is_array()) return Wrong(at, "a list");
    // Looked up once for the whole list. The result is null when the document has no such section,
    // and then each scheme named below counts as undeclared.
    const JSON* schemes = ResolvePointer(doc_, "#/components/securitySchemes");
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) {
        Wrong(at + "/" + std::to_string(i), "a mapping");
        continue;
      }
      // The keys are scheme names. An empty mapping names none and adds no problem.
      for (auto r = list[i].begin(); r != list[i].end(); ++r) {
        if (!schemes || !schemes->is_object() || !schemes->contains(r.key())) {
          problems_.push_back("security requirement at " + at + "/" + std::to_string(i) +
                              " names the undeclared scheme '" + r.key() + "'");
        }
      }
    }
  }

  void Servers(const JSON& list, const std::string& at) {
    if (list.is_null()) return;
    if (!list.is_array()) return Wrong(at, "a list");
    for (size_t i = 0; i < list.size(); ++i) {
      std::string sat = at + "/" + std::to_string(i);
      if (!list[i].is_object()) {
        Wrong(sat, "a mapping");
        continue;
      }
      // Only presence and type are checked; the text of the url isn't parsed.
      RequireString(list[i], sat, "url");
    }
  }

  void Tags() {
    auto it = doc_.find("tags");
    if (it == doc_.end()) return;
    if (!it->is_array()) return Wrong("/tags", "a list");
    for (size_t i = 0; i < it->size(); ++i) {
      std::string at = "/tags/" + std::to_string(i);
      if (!(*it)[i].is_object()) {
        Wrong(at, "a mapping");
        continue;
      }
      RequireString((*it)[i], at, "name");
    }
  }

  // Every "$ref" member anywhere (examples hold data, not references, so they are skipped).
  void Refs(const JSON& v, const std::string& at) {
    if (v.is_array()) {
      // List positions become path steps, so the second entry of /servers is /servers/1.
      for (size_t i = 0; i < v.size(); ++i) Refs(v[i], at + "/" + std::to_string(i));
      return;
    }
    if (!v.is_object()) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string here = at + "/" + EscapePointerToken(it.key());
      // Comes before the "$ref" test, so nothing below an example is visited.
      if (it.key() == "example" || it.key() == "examples") continue;
      if (it.key() == "$ref") {
        // The type is tested first because get<std::string>() throws on a value that isn't a
        // string.
        if (!it.value().is_string()) {
          Wrong(here, "a string");
        } else if (!ResolvePointer(doc_, it.value().get<std::string>())) {
          problems_.push_back("$ref '" + it.value().get<std::string>() + "' at " + here +
                              " does not resolve");
        }
        // Moves on to the sibling members, which are still searched. The target isn't entered from
        // here, so references that point at each other can't cause endless recursion; depth is
        // bounded by the nesting of the document.
        continue;
      }
      Refs(it.value(), here);
    }
  }

  // Held by reference, so the document must outlive the checker.
  const JSON& doc_;
  std::vector<std::string> problems_;
};

}  // namespace

// An empty result means that no problem was found. The temporary Checker lives until Run has
// returned its own copy of the list.
std::vector<std::string> CheckDocument(const JSON& doc) { return Checker(doc).Run(); }

}  // namespace velto::validation
