/*
 * Turns an OpenAPI document into a lookup table once, then judges requests against that table.
 * `New` parses the YAML, checks the version, lets `Builder` fill a `Compiled` while it collects
 * problems, and then runs `CheckDocument`; a problem reported at any of these stages means no
 * `Validator` is made. `Validate` finds the operation by path and method, gathers the broken rules
 * as `Failure` records, sorts them and writes the first into a `Rejection`. The table is only read
 * after construction, so calls can share it; a call writes to its own locals, its span and the
 * parse slot its request points to.
 */
#include "pkg/zen/validation/validator.h"

#include <algorithm>
#include <map>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/codes/codes.h"
#include "pkg/fault/fault.h"
#include "pkg/json/document.h"
#include "pkg/otel/tracing/tracing.h"
#include "pkg/zen/validation/document.h"
#include "pkg/zen/validation/schema.h"
#include "pkg/zen/validation/yaml.h"

namespace velto::validation {

using JSON = nlohmann::ordered_json;

namespace {

// Spelled in lower case, as the keys of a path item are. Other keys of a path item, such as
// "summary", are never looked up and so never become operations.
constexpr std::string_view kMethods[] = {"get",  "put",     "post",  "delete",
                                         "head", "options", "patch", "trace"};

constexpr std::string_view kPathAdvice =
    "Check the path is correct, and check that the correct HTTP method has been used (e.g. "
    "GET, POST, PUT, DELETE)";

// ASCII only and independent of the locale: lower and upper case letters lie 32 apart, so 'p'
// (112) becomes 'P' (80). Other bytes pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The media type of a Content-Type value: before any parameter, trimmed, lower case.
std::string MediaType(std::string_view contentType) {
  // Without a ';' `find` gives npos and `substr` keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json", which matches the lower-case names in
  // `Compiled::Media`.
  return AsciiLower(Trim(contentType.substr(0, contentType.find(';')), kBlanks));
}

// Expects the lower-case form. "application/problem+json" counts as JSON; the size test keeps
// `substr` in range and refuses a bare "+json".
bool IsJsonMediaType(std::string_view media) {
  return media == "application/json" ||
         (media.size() > 5 && media.substr(media.size() - 5) == "+json");
}

// One failed rule of a request, before the answer is built from the first of them.
struct Failure {
  std::string message;
  std::string reason;
  // Also the first sort key in `Validate`, so its spelling helps decide which failure is reported.
  std::string validationType;
  std::string advice;
  // When filled, these become the answer's violations in place of `reason` and `advice`.
  std::vector<SchemaFailure> schemaFailures;
};

}  // namespace

// The result is a view into the caller's header storage. An absent header and one with an empty
// value look the same, which is why an empty "Authorization" counts as missing.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Only declared in the header, so users of `Validator` do not depend on the table's layout. Paths
// are stored as the document spells them and methods in upper case; lookups compare both byte for
// byte, so a request with the method "post" finds no operation.
struct Validator::Compiled {
  // A requirement is met when every scheme in it is; an operation's security is met when
  // any requirement is (an empty list: none needed).
  struct Scheme {
    std::string scheme;  // the http scheme as the document spells it, e.g. "bearer"
  };
  struct Media {
    std::string name;                              // lower case
    std::shared_ptr<const CompiledSchema> schema;  // JSON types with a schema only
  };
  struct Operation {
    std::vector<std::vector<Scheme>> security;
    bool hasBody = false;
    bool bodyRequired = false;
    std::vector<Media> media;
  };
  // `std::less<>` allows lookups by other string types without building a `std::string` key.
  std::map<std::string, std::map<std::string, Operation>, std::less<>> paths;  // path → METHOD
};

namespace {

using Compiled = Validator::Compiled;

// Builds the routing table and the compiled schemas; every problem is collected.
class Builder {
 public:
  explicit Builder(const JSON& doc) : doc_(doc) {}

  // Works on after a problem so that one start-up reports many of them. The table returned beside
  // a non-empty `problems` may have gaps and must be dropped, as `New` does.
  std::unique_ptr<Compiled> Build(std::vector<std::string>& problems) {
    auto out = std::make_unique<Compiled>();
    // A missing or non-object "paths" leaves the table empty and adds no problem here.
    const JSON* paths = ResolvePointer(doc_, "#/paths");
    if (paths && paths->is_object()) {
      for (auto p = paths->begin(); p != paths->end(); ++p) {
        const std::string& path = p.key();
        // Requests are matched by exact text, so a key like "/users/{id}" could never match a real
        // path; it is refused rather than silently left unreachable.
        if (path.find('{') != std::string::npos) {
          problems.push_back("path templates are not supported: " + path);
          continue;
        }
        if (!p.value().is_object()) continue;
        if (p.value().contains("parameters")) {
          problems.push_back("parameters are not supported: " + path);
        }
        // Creates the entry even if no operation follows. A request for such a path is then told
        // that the method is missing, not the path.
        auto& ops = out->paths[path];
        for (std::string_view m : kMethods) {
          auto op = p.value().find(std::string(m));
          if (op == p.value().end() || !op->is_object()) continue;
          ops[Upper(m)] = Operation(*op, path + " " + Upper(m), problems);
        }
      }
    }
    return out;
  }

 private:
  // Expects `op` to be an object, which `Build` has checked. `name` is the path and method, such
  // as "/v1/x POST", and serves only to label problems.
  Compiled::Operation Operation(const JSON& op, const std::string& name,
                                std::vector<std::string>& problems) {
    Compiled::Operation out;
    if (op.contains("parameters")) problems.push_back("parameters are not supported: " + name);
    // The operation's own list replaces the document's, even when it is empty: `security: []`
    // lifts a document-wide requirement. With neither present the value is null, the loop is
    // skipped and no header is needed. The conditional yields a copy, which the reference keeps
    // alive.
    const JSON& security =
        op.contains("security") ? op["security"] : doc_.value("security", JSON());
    if (security.is_array()) {
      for (const auto& requirement : security) {
        if (!requirement.is_object()) continue;
        std::vector<Compiled::Scheme> schemes;
        for (auto r = requirement.begin(); r != requirement.end(); ++r) {
          const JSON* scheme = ResolvePointer(doc_, "#/components/securitySchemes/" + r.key());
          if (!scheme || !scheme->is_object() || scheme->value("type", "") != "http" ||
              !scheme->contains("scheme") || !(*scheme)["scheme"].is_string()) {
            problems.push_back("unsupported security scheme '" + r.key() + "' of " + name +
                               ": only http schemes are supported");
            // Leaves the requirement one scheme short, and an empty requirement would admit every
            // request. The recorded problem prevents that, since `New` then discards the table.
            continue;
          }
          schemes.push_back({(*scheme)["scheme"].get<std::string>()});
        }
        out.security.push_back(std::move(schemes));
      }
    }
    auto rb = op.find("requestBody");
    // `hasBody` stays false here, so `Validate` skips the body rules for this operation.
    if (rb == op.end() || !rb->is_object()) return out;
    const JSON* body = &*rb;
    if (body->contains("$ref") && (*body)["$ref"].is_string()) {
      // `body` now points at the target inside `doc_`; nothing is copied.
      body = ResolvePointer(doc_, (*body)["$ref"].get<std::string>());
      if (!body || !body->is_object()) {
        problems.push_back("unresolvable request body of " + name);
        return out;
      }
    }
    out.hasBody = true;
    out.bodyRequired = body->value("required", false);
    auto content = body->find("content");
    // `media` stays empty in this case, so no Content-Type can match once a body is required or
    // sent.
    if (content == body->end() || !content->is_object()) return out;
    for (auto c = content->begin(); c != content->end(); ++c) {
      // A null `schema` means that the content type is accepted but the body is not parsed or
      // compared, as for a non-JSON type or a JSON type without a schema.
      Compiled::Media media{.name = AsciiLower(c.key()), .schema = nullptr};
      if (IsJsonMediaType(media.name) && c.value().is_object() && c.value().contains("schema")) {
        Result<std::shared_ptr<const CompiledSchema>> schema = Schema(c.value()["schema"], name);
        if (schema.ok()) {
          media.schema = *schema;
        } else {
          problems.push_back(schema.error().Text());
        }
      }
      out.media.push_back(std::move(media));
    }
    return out;
  }

  // A body schema is usually a bare reference; its target is then the schema's root, so
  // keyword locations read "/properties/x/minLength" rather than "/$ref/properties/...".
  Result<std::shared_ptr<const CompiledSchema>> Schema(const JSON& schema,
                                                       const std::string& name) {
    // The size test matters: a "$ref" with sibling keywords would lose them if only the target
    // were compiled, so it is refused like an inline schema.
    if (schema.is_object() && schema.size() == 1 && schema.contains("$ref") &&
        schema["$ref"].is_string()) {
      return CompiledSchema::Compile(doc_, schema["$ref"].get<std::string>());
    }
    return errors::New("inline request body schemas are not supported: " + name);
  }

  // Not owned: the document must outlive the builder. It must also be an object, because
  // `value("security", ...)` throws on other types; `New` checks this first.
  const JSON& doc_;
};

// Wraps once per message in list order, so the last message ends up outermost. With no messages
// `err` comes back as it was.
Error WithInternals(Error err, const std::vector<std::string>& messages) {
  for (const auto& m : messages) err = fault::Wrap(err, fault::Internal(m));
  return err;
}

}  // namespace

// Constructor and destructor are defined here because destroying the `unique_ptr` needs the
// complete `Compiled`, which the header lacks.
Validator::Validator(std::unique_ptr<Compiled> compiled) : validator_(std::move(compiled)) {}
Validator::~Validator() = default;

Result<std::unique_ptr<Validator>> New(std::string_view yaml) {
  Result<JSON> doc = YamlToJson(yaml);
  Error kindErr;
  if (!doc.ok()) {
    // The order of this chain matters: the document is dereferenced only after `ok()` held, and
    // the version is read as a string only after its type was checked.
    kindErr = doc.error();
  } else if (!doc->is_object() || !(*doc).contains("openapi") || !(*doc)["openapi"].is_string()) {
    // A prefix test, since `rfind` with position 0 can match only at the start. "3.1.0" passes;
    // "3.10.0" fails on its fourth character, and so does a bare "3.1".
    kindErr = errors::New("the document is not an OpenAPI document: no openapi version");
  } else if ((*doc)["openapi"].get<std::string>().rfind("3.1.", 0) != 0) {
    kindErr = errors::New("unsupported OpenAPI version " + (*doc)["openapi"].get<std::string>() +
                          ": want 3.1.x");
  }
  if (kindErr) return fault::Wrap(kindErr, fault::Internal("failed to create OpenAPI document"));

  std::vector<std::string> problems;
  // Runs before `CheckDocument`, so a document that fails both is reported as "failed to create
  // validator".
  std::unique_ptr<Compiled> compiled = Builder(*doc).Build(problems);
  if (!problems.empty()) {
    return WithInternals(fault::New("failed to create validator"), problems);
  }
  problems = CheckDocument(*doc);
  if (!problems.empty()) {
    return WithInternals(fault::New("openapi document is invalid"), problems);
  }
  // The constructor is private and `New` is a friend, so `make_unique` could not call it.
  return std::unique_ptr<Validator>(new Validator(std::move(compiled)));
}

// An unknown path or method ends the checks, as there is no operation to take rules from.
// Otherwise security and body are both examined, and a request can fail on both.
std::pair<bool, Rejection> Validator::Validate(const Context& ctx, const Request& request) const {
  auto [spanCtx, span] = tracing::Start(ctx, "openapi.Validate");
  // Ends the span on every way out of the function, including the early return for a conforming
  // request.
  struct EndSpan {
    const tracing::Span& span;
    ~EndSpan() { span.End(); }
  } endSpan{span};

  const std::string method(request.method);
  // "/v1/x?limit=5" is looked up as "/v1/x"; without a '?' the whole path is kept.
  const std::string path(request.path.substr(0, request.path.find('?')));
  std::vector<Failure> failures;

  auto pathIt = validator_->paths.find(path);
  const Compiled::Operation* op = nullptr;
  // Both misses share the same message and type; only the reason tells an unknown path from an
  // undeclared method.
  if (pathIt == validator_->paths.end()) {
    failures.push_back({.message = method + " Path '" + path + "' not found",
                        .reason = "The " + method + " request contains a path of '" + path +
                                  "' however that path, or the " + method +
                                  " method for that path does not exist in the specification",
                        .validationType = "path",
                        .advice = std::string(kPathAdvice)});
  } else if (auto opIt = pathIt->second.find(method); opIt == pathIt->second.end()) {
    failures.push_back(
        {.message = method + " Path '" + path + "' not found",
         .reason = "The " + method + " method for that path does not exist in the specification",
         .validationType = "path",
         .advice = std::string(kPathAdvice)});
  } else {
    // `opIt` was declared in the condition above and is still in scope in this branch. The pointer
    // stays valid because the table does not change.
    op = &opIt->second;
  }

  if (op) {
    // Security: met when any requirement has all its schemes met.
    if (!op->security.empty()) {
      const bool hasAuthorization = !request.Header("Authorization").empty();
      bool met = false;
      for (const auto& requirement : op->security) {
        // An empty requirement (`{}`) permits anonymous calls, so a list of bearer and `{}` passes
        // without a header. For the others the header's presence is enough: neither its scheme nor
        // its value is compared here.
        met = met || requirement.empty() || hasAuthorization;
      }
      if (!met) {
        // Only the first requirement's first scheme is named, even if the document offers
        // alternatives.
        const std::string scheme =
            op->security.front().empty() ? "bearer" : op->security.front().front().scheme;
        failures.push_back({.message = "Authorization header for '" + scheme + "' scheme",
                            .reason = "Authorization header was not found",
                            .validationType = "security",
                            .advice = "Add an 'Authorization' header to this request"});
      }
    }

    // Body.
    if (op->hasBody && (op->bodyRequired || !request.body.empty())) {
      const std::string_view contentType = request.Header("Content-Type");
      const std::string media = MediaType(contentType);
      // A missing header gives an empty media type, which is reported as content type ''.
      const Compiled::Media* found = nullptr;
      for (const auto& m : op->media) {
        if (m.name == media) found = &m;
      }
      if (!found) {
        std::string supported;
        for (const auto& m : op->media) supported += (supported.empty() ? "" : ", ") + m.name;
        failures.push_back(
            {.message = method + " operation request content type '" + std::string(contentType) +
                        "' does not exist",
             .reason = "The content type '" + std::string(contentType) + "' of the " + method +
                       " request submitted has not been defined, it's an unknown type",
             .validationType = "requestBody",
             .advice = "The content type is invalid, Use one of the " +
                       std::to_string(op->media.size()) +
                       " supported types for this operation: " + supported});
      } else if (found->schema) {
        // Reached only when the body is required, because the condition above lets an empty
        // optional body pass.
        if (request.body.empty()) {
          const std::string reason = "request body is empty, but there is a schema defined";
          failures.push_back({.message = method + " request body is empty for '" + path + "'",
                              .reason = reason,
                              .validationType = "requestBody",
                              .schemaFailures = {{"", reason}}});
        } else {
          // Holds the parse only when the caller gave no slot. Both arms of the conditional are
          // lvalues, so `parsed` refers to the caller's slot or to this local and nothing is
          // copied.
          std::optional<Result<json::Document>> parsedHere;
          std::optional<Result<json::Document>>& parsed =
              request.parsedBody != nullptr ? *request.parsedBody : parsedHere;
          // A slot already filled is used as it is, so the caller must not leave the parse of
          // another body in it. A failed parse is stored too and is not tried again.
          if (!parsed) parsed.emplace(json::ParseDocument(request.body));
          const Result<json::Document>& body = *parsed;
          std::vector<SchemaFailure> schemaFailures;
          if (!body.ok()) {
            // A body that does not parse has no location inside it to name, so a fixed word stands
            // there.
            schemaFailures.push_back({"unavailable", body.error().Text()});
          } else {
            found->schema->Validate(body->Root(), schemaFailures);
          }
          if (!schemaFailures.empty()) {
            failures.push_back(
                {.message = method + " request body for '" + path + "' failed to validate schema",
                 .reason = "failed to validate the request body against the schema",
                 .validationType = "requestBody",
                 .schemaFailures = std::move(schemaFailures)});
          }
        }
      }
    }
  }

  if (failures.empty()) return {true, Rejection{}};

  // Byte order puts "path" before "requestBody" before "security". A request with both a bad body
  // and no Authorization header is therefore told about the body.
  std::stable_sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) {
    if (a.validationType != b.validationType) return a.validationType < b.validationType;
    return a.message < b.message;
  });

  Rejection answer;
  if (const std::string* id = ctx.Value(kRequestIDKey)) answer.Meta.RequestId = *id;
  answer.Error.Title = "Bad Request";
  answer.Error.Status = 400;
  answer.Error.Type = codes::App.Validation.InvalidInput.DocsURL();
  const Failure& first = failures.front();
  answer.Error.Detail = first.message.empty() ? std::string(kDefaultDetail) : first.message;
  // Schema failures become one violation each, without a fix. Other rules, and so every "path" and
  // "security" failure, give a single violation located by the rule's type and carrying its
  // advice.
  if (!first.schemaFailures.empty()) {
    for (const auto& f : first.schemaFailures) {
      answer.Error.Errors.push_back(
          {.Fix = std::nullopt, .Location = f.location, .Message = f.reason});
    }
  } else {
    answer.Error.Errors.push_back(
        {.Fix = first.advice, .Location = first.validationType, .Message = first.reason});
  }
  return {false, std::move(answer)};
}

}  // namespace velto::validation
