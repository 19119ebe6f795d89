/*
 * Compiles a JSON Schema held inside a larger document into a graph of nodes, then checks parsed
 * bodies against that graph. Compilation resolves the starting pointer and descends recursively,
 * storing each distinct schema value as one node in the list the CompiledSchema owns; nodes refer
 * to each other by plain pointers. Validation starts at the first node and walks schema and body
 * together, appending failures to the caller's list. The walk carries its location as linked stack
 * frames and turns them into text only for a failure.
 */
#include "pkg/zen/validation/schema.h"

#include <iterator>
#include <map>
#include <optional>

namespace velto::validation {

using JSON = nlohmann::ordered_json;

namespace {

// Separate bits let a list of types be stored in one unsigned. For example, [integer, "null"]
// becomes 64 | 1 = 65. Zero is kept free to mean that no type was declared.
enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

// Keywords that are accepted and then ignored; a value that contradicts its format still passes.
constexpr std::string_view kAnnotations[] = {"description", "example", "examples", "title",
                                             "format"};

// Returns 0 for an unknown name, which the compiler turns into an "invalid type" error. A new type
// needs its bit here and its name in the list Walk uses to build the "expected ..." text.
unsigned TypeBitOf(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return 0;
}

std::string_view InstanceTypeName(const json::Value& v) {
  switch (v.Type()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "boolean";
    case json::Kind::kObject:
      return "object";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kString:
      return "string";
    case json::Kind::kNumber:
      break;
  }
  return v.IsIntegerLiteral() ? "integer" : "number";
}

// Expects a non-zero mask: with 0 nothing would match, so Walk tests for "any type" before
// calling.
bool MatchesType(const json::Value& v, unsigned types) {
  switch (v.Type()) {
    case json::Kind::kNull:
      return types & kNull;
    case json::Kind::kBool:
      return types & kBoolean;
    case json::Kind::kObject:
      return types & kObject;
    case json::Kind::kArray:
      return types & kArray;
    case json::Kind::kString:
      return types & kString;
    case json::Kind::kNumber:
      break;
  }
  // "number" covers integers as well, so the whole-number test matters only when "integer" is
  // allowed without "number".
  if (types & kNumber) return true;
  // A whole number of any magnitude is an integer; 1.0 and 1e3 are too.
  return (types & kInteger) && v.IsWholeNumber();
}

// JSON equality of a body value and a value of the document (enum members): numbers by
// value, strings by their decoded text, containers member by member.
bool Equal(const json::Value& v, const JSON& e) {
  switch (v.Type()) {
    case json::Kind::kNull:
      return e.is_null();
    case json::Kind::kBool:
      return e.is_boolean() && e.get<bool>() == v.Bool();
    case json::Kind::kString:
      return e.is_string() && v.StringEquals(e.get_ref<const std::string&>());
    case json::Kind::kNumber:
      // Both sides are compared as doubles, so 1 in the schema equals 1.0 in the body.
      return e.is_number() && e.get<double>() == v.Double();
    case json::Kind::kArray: {
      // Equal sizes are required first, which keeps the index into e within range in the loop
      // below.
      if (!e.is_array() || v.Size() != e.size()) return false;
      size_t i = 0;
      for (json::Value item : v.Elements()) {
        if (!Equal(item, e[i++])) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      if (!e.is_object()) return false;
      // This direction finds members the body lacks or holds with another value; the loop after it
      // finds extra ones. Member order plays no part.
      for (auto it = e.begin(); it != e.end(); ++it) {
        auto member = v.Find(it.key());
        if (!member || !Equal(*member, it.value())) return false;
      }
      // Every key of the body must be one of the document's.
      for (json::Member m : v.Members()) {
        if (!e.contains(m.key.String())) return false;
      }
      return true;
    }
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), since each code point has
// exactly one leading byte. "éa" is C3 A9 61: A9 is skipped and the result is 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Decodes in a single pass, so "~01" becomes "~1" and is not decoded again into "/". A "~"
// followed by anything but 0 or 1 is kept as it is.
std::string Unescape(std::string_view token) {
  std::string out;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

}  // namespace

// Escaping character by character keeps the "~" of an inserted "~1" from being escaped again:
// "a/b~" becomes "a~1b~0".
std::string EscapePointerToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// A local reference "#/a/b" resolved against the document, or nullptr.
const JSON* ResolvePointer(const JSON& document, std::string_view ref) {
  // A bare "#" passes this test, skips the loop and yields the whole document.
  if (ref.empty() || ref[0] != '#') return nullptr;
  ref.remove_prefix(1);
  const JSON* cur = &document;
  while (!ref.empty()) {
    if (ref[0] != '/') return nullptr;
    ref.remove_prefix(1);
    size_t end = ref.find('/');
    std::string token = Unescape(ref.substr(0, end));
    // The rest keeps its leading slash, which the next round requires. With "/a/b" the token is
    // "a" and "/b" remains; a trailing slash therefore produces an empty last token.
    ref = end == std::string_view::npos ? std::string_view() : ref.substr(end);
    if (cur->is_object()) {
      auto it = cur->find(token);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // Array tokens must be decimal digits: "12" gives 1 and then 1 * 10 + 2 = 12. A sign or the
      // "-" token does not resolve.
      size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (token.empty() || idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// One compiled schema object or boolean. Texts and enum values are copies, so a node holds nothing
// that points into the document. The node pointers are not owning; they stay valid because the
// owning list holds unique_ptrs, and its growth moves those rather than the nodes.
struct CompiledSchema::Node {
  bool alwaysFalse = false;  // the boolean schema false
  const Node* ref = nullptr;
  std::vector<const Node*> allOf;
  unsigned types = 0;  // 0: any type
  // Being optional, this separates "no enum" from an empty enum, which would reject every value.
  std::optional<std::vector<JSON>> enumValues;
  std::optional<size_t> minLength;
  std::unique_ptr<RE2> pattern;
  std::string patternText;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, const Node*>> properties;  // schema order
  // When false, members that are not in properties are accepted unchecked.
  bool hasAdditional = false;
  const Node* additional = nullptr;  // with hasAdditional: its schema
  const Node* items = nullptr;
};

namespace {

// Builds the nodes for one Compile call. Schemas are recognised by their address in the document,
// so the document must stay unmodified while this runs.
class Compiler {
 public:
  Compiler(const JSON& document, std::vector<std::unique_ptr<CompiledSchema::Node>>& nodes)
      : document_(document), nodes_(nodes) {}

  // `at` is the keyword location of `schema` inside the document, for error texts.
  Result<const CompiledSchema::Node*> Compile(const JSON& schema, const std::string& at) {
    auto known = byAddress_.find(&schema);
    // In a cycle this node may still be incomplete. That is enough, because the referring node
    // stores only its address and nothing is evaluated until compilation ends.
    if (known != byAddress_.end()) return known->second;
    // The node is appended before its children, which makes the first schema compiled nodes_[0],
    // the root that Validate starts from.
    nodes_.push_back(std::make_unique<CompiledSchema::Node>());
    CompiledSchema::Node* node = nodes_.back().get();
    byAddress_[&schema] = node;  // before descending, so reference cycles terminate

    if (schema.is_boolean()) {
      // The schema true leaves the node empty, and an empty node accepts every value.
      node->alwaysFalse = !schema.get<bool>();
      return node;
    }
    if (!schema.is_object()) return errors::New("schema at " + at + " is not an object");

    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const JSON& v = it.value();
      std::string here = at + "/" + EscapePointerToken(key);
      if (Error err = Keyword(*node, key, v, here)) return err;
    }
    return node;
  }

 private:
  // Stores one keyword in the node, or returns an error that ends the whole compilation. Keywords
  // are handled independently, so those beside a $ref stay in force along with the referenced
  // schema.
  Error Keyword(CompiledSchema::Node& node, const std::string& key, const JSON& v,
                const std::string& here) {
    if (key.rfind("x-", 0) == 0) return Error();
    for (std::string_view a : kAnnotations) {
      if (key == a) return Error();
    }
    if (key == "$ref") {
      if (!v.is_string()) return errors::New("$ref at " + here + " is not a string");
      const std::string& ref = v.get_ref<const std::string&>();
      const JSON* target = ResolvePointer(document_, ref);
      if (!target) return errors::New("unresolvable $ref '" + ref + "' at " + here);
      // The target is compiled with the reference as its location, so errors inside it name where
      // the target stands in the document, not the route that led there.
      auto sub = Compile(*target, ref);
      if (!sub.ok()) return sub.error();
      node.ref = *sub;
      return Error();
    }
    if (key == "type") {
      // A single name is treated as a list of one, so both forms share the loop.
      std::vector<JSON> names = v.is_array() ? v.get<std::vector<JSON>>() : std::vector<JSON>{v};
      for (const auto& n : names) {
        unsigned bit = n.is_string() ? TypeBitOf(n.get_ref<const std::string&>()) : 0;
        if (!bit) return errors::New("invalid type at " + here);
        node.types |= bit;
      }
      return Error();
    }
    if (key == "enum") {
      if (!v.is_array()) return errors::New("enum at " + here + " is not an array");
      node.enumValues = v.get<std::vector<JSON>>();
      return Error();
    }
    if (key == "minLength") {
      // The JSON library stores integers as signed or unsigned, depending on how the value was
      // made, so a non-negative signed value is accepted too.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return errors::New("minLength at " + here + " is not a non-negative integer");
      }
      node.minLength = v.get<size_t>();
      return Error();
    }
    if (key == "pattern") {
      if (!v.is_string()) return errors::New("pattern at " + here + " is not a string");
      node.patternText = v.get<std::string>();
      RE2::Options options;
      // RE2 would otherwise write a bad pattern to the log; here the problem is returned as an
      // error instead.
      options.set_log_errors(false);
      node.pattern = std::make_unique<RE2>(node.patternText, options);
      if (!node.pattern->ok()) {
        return errors::New("invalid pattern at " + here + ": " + node.pattern->error());
      }
      return Error();
    }
    if (key == "required") {
      if (!v.is_array()) return errors::New("required at " + here + " is not an array");
      for (const auto& n : v) {
        if (!n.is_string()) return errors::New("required at " + here + " lists a non-string");
        node.required.push_back(n.get<std::string>());
      }
      return Error();
    }
    if (key == "properties") {
      if (!v.is_object()) return errors::New("properties at " + here + " is not an object");
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto sub = Compile(it.value(), here + "/" + EscapePointerToken(it.key()));
        if (!sub.ok()) return sub.error();
        node.properties.emplace_back(it.key(), *sub);
      }
      return Error();
    }
    if (key == "additionalProperties" || key == "items") {
      // The value may be a boolean as well as an object: additionalProperties: false compiles to a
      // node with alwaysFalse set, which Walk looks for.
      auto sub = Compile(v, here);
      if (!sub.ok()) return sub.error();
      if (key == "items") {
        node.items = *sub;
      } else {
        node.hasAdditional = true;
        node.additional = *sub;
      }
      return Error();
    }
    if (key == "allOf") {
      if (!v.is_array() || v.empty()) {
        return errors::New("allOf at " + here + " is not a non-empty array");
      }
      for (size_t i = 0; i < v.size(); ++i) {
        auto sub = Compile(v[i], here + "/" + std::to_string(i));
        if (!sub.ok()) return sub.error();
        node.allOf.push_back(*sub);
      }
      return Error();
    }
    return errors::New("unsupported schema keyword '" + key + "' at " + here);
  }

  const JSON& document_;
  std::vector<std::unique_ptr<CompiledSchema::Node>>& nodes_;
  std::map<const JSON*, const CompiledSchema::Node*> byAddress_;
};

// Strings are put in single quotes and other values are written as JSON, as in: value must be one
// of 'a', 1, null.
std::string EnumText(const std::vector<JSON>& values) {
  std::string out = "value must be one of ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].is_string() ? "'" + values[i].get<std::string>() + "'" : values[i].dump();
  }
  return out;
}

// The keyword location of the node being walked, as a chain of segments on the stack; the
// text is only built when a rule fails, so a conforming body allocates nothing for it.
struct Loc {
  // Not owned. It points to the enclosing Walk call's Loc, which lives until the nested call
  // returns.
  const Loc* parent;
  std::string_view keyword;  // "$ref", "allOf", "properties", ...
  std::string_view token;    // the member name or index after the keyword, may be empty

  // Recursing to the parent first writes the outermost segment first. A chain of properties with
  // token "tags", then items without a token, gives "/properties/tags/items".
  void Append(std::string& out) const {
    if (parent) parent->Append(out);
    if (!keyword.empty()) {
      out += '/';
      out += keyword;
    }
    if (!token.empty()) {
      out += '/';
      out += EscapePointerToken(token);
    }
  }
  std::string With(std::string_view last) const {
    std::string out;
    Append(out);
    out += '/';
    out += last;
    return out;
  }
};

// Checks v against n and appends to out without clearing it. Referenced and allOf schemas come
// first, then the node's own type, enum, string, object and array rules. This order is visible to
// callers in the list of failures.
void Walk(const CompiledSchema::Node& n, const json::Value& v, const Loc& at,
          std::vector<SchemaFailure>& out) {
  if (n.alwaysFalse) {
    std::string where;
    at.Append(where);
    out.push_back({where, "no value is allowed here"});
    return;
  }
  if (n.ref) Walk(*n.ref, v, Loc{&at, "$ref", {}}, out);
  for (size_t i = 0; i < n.allOf.size(); ++i) {
    // Loc keeps only a view of this text, so it needs a named string that outlives the nested
    // call.
    std::string index = std::to_string(i);
    Walk(*n.allOf[i], v, Loc{&at, "allOf", index}, out);
  }
  if (n.types && !MatchesType(v, n.types)) {
    std::string want;
    // Names follow this fixed order rather than the schema's, so [integer, "null"] reads "null or
    // integer".
    for (std::string_view name :
         {"null", "boolean", "object", "array", "number", "string", "integer"}) {
      if (n.types & TypeBitOf(name)) want += (want.empty() ? "" : " or ") + std::string(name);
    }
    out.push_back(
        {at.With("type"), "expected " + want + ", but got " + std::string(InstanceTypeName(v))});
    return;  // the remaining keywords describe a value of the declared type
  }
  if (n.enumValues) {
    bool found = false;
    for (const auto& e : *n.enumValues) found = found || Equal(v, e);
    if (!found) out.push_back({at.With("enum"), EnumText(*n.enumValues)});
  }
  if (v.IsString() && (n.minLength || n.pattern)) {
    std::string scratch;
    // The view may refer to scratch, which therefore has to live as long as s is used.
    const std::string_view s = v.StringView(scratch);
    if (n.minLength) {
      size_t len = CodePoints(s);
      if (len < *n.minLength) {
        out.push_back({at.With("minLength"), "length must be >= " + std::to_string(*n.minLength) +
                                                 ", but got " + std::to_string(len)});
      }
    }
    if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) {
      out.push_back({at.With("pattern"),
                     "'" + std::string(s) + "' does not match pattern '" + n.patternText + "'"});
    }
  }
  if (v.IsObject() && (!n.required.empty() || !n.properties.empty() || n.hasAdditional)) {
    // One pass over the members, however many there are: each key is compared with the
    // schema's few names. A repeated key counts once; its last value is the one checked.
    std::vector<bool> present(n.required.size());
    // Parallel to n.properties by index. Assigning on each occurrence is what lets the last of
    // several repeated keys win.
    std::vector<std::optional<json::Value>> values(n.properties.size());
    std::vector<SchemaFailure> additional;  // reported after the declared members
    std::string scratch;
    for (json::Member m : v.Members()) {
      const std::string_view key = m.key.StringView(scratch);
      for (size_t i = 0; i < n.required.size(); ++i) {
        if (n.required[i] == key) present[i] = true;
      }
      bool declared = false;
      for (size_t i = 0; i < n.properties.size(); ++i) {
        if (n.properties[i].first == key) {
          values[i] = m.value;
          declared = true;
        }
      }
      if (declared || !n.hasAdditional) continue;
      // Handled here rather than by Walk so that the text can name the offending member; Walk
      // would only say that no value is allowed.
      if (n.additional->alwaysFalse) {
        additional.push_back({at.With("additionalProperties"),
                              "additional property '" + std::string(key) + "' is not allowed"});
      } else {
        Walk(*n.additional, m.value, Loc{&at, "additionalProperties", {}}, additional);
      }
    }
    for (size_t i = 0; i < n.required.size(); ++i) {
      if (!present[i]) {
        out.push_back({at.With("required"), "missing property '" + n.required[i] + "'"});
      }
    }
    for (size_t i = 0; i < n.properties.size(); ++i) {
      // An absent member is no failure here; only required can demand it.
      if (!values[i]) continue;
      const auto& [name, sub] = n.properties[i];
      Walk(*sub, *values[i], Loc{&at, "properties", name}, out);
    }
    std::move(additional.begin(), additional.end(), std::back_inserter(out));
  }
  if (v.IsArray() && n.items) {
    // Items share one location without an index, since it names the schema rule and not the
    // element of the body.
    for (json::Value item : v.Elements()) Walk(*n.items, item, Loc{&at, "items", {}}, out);
  }
}

}  // namespace

// Defined here because destroying the unique_ptrs needs the complete Node type, which the header
// only declares.
CompiledSchema::~CompiledSchema() = default;

Result<std::shared_ptr<const CompiledSchema>> CompiledSchema::Compile(const JSON& document,
                                                                      std::string_view ref) {
  const JSON* target = ResolvePointer(document, ref);
  if (!target) return errors::New("unresolvable $ref '" + std::string(ref) + "'");
  // The constructor is private, so make_shared cannot call it. If compilation fails below, this
  // pointer frees the nodes built so far.
  std::shared_ptr<CompiledSchema> schema(new CompiledSchema());
  Compiler compiler(document, schema->nodes_);
  auto root = compiler.Compile(*target, std::string(ref));
  if (!root.ok()) return root.error();
  return std::shared_ptr<const CompiledSchema>(std::move(schema));
}

void CompiledSchema::Validate(const json::Value& instance, std::vector<SchemaFailure>& out) const {
  // The root Loc has no keyword or token and adds nothing to the text, so locations begin directly
  // with "/properties" or "/required". The list is never empty here, as Compile hands out a schema
  // only after its root node was added.
  Walk(*nodes_.front(), instance, Loc{nullptr, {}, {}}, out);
}

}  // namespace velto::validation
