/*
 * Turns TOML text into the `Value` tree that record decoding reads. ParseDocument runs toml++ and
 * passes its table to Convert, which copies it recursively, so the result keeps no reference to
 * the library's nodes. SetPosition stamps each value with its place in the source, which decode
 * errors and unknown-key reports later carry. A parse error thrown by the library stops here and
 * becomes the returned Error.
 */
#include "pkg/config/document.h"

#include <toml++/toml.h>

namespace velto::config {
namespace {

void SetPosition(const toml::node& node, Value& out) {
  out.line = static_cast<int>(node.source().begin.line);
  out.column = static_cast<int>(node.source().begin.column);
}

Value Convert(const toml::node& node) {
  Value out;
  SetPosition(node, out);
  switch (node.type()) {
    case toml::node_type::table:
      out.kind = Value::Kind::kTable;
      for (const auto& [key, child] : *node.as_table()) {
        // Members end up ordered by key, not by place in the text, so UnknownKeys has to sort its
        // findings by line and column.
        out.members.emplace(std::string(key.str()), Convert(child));
      }
      break;
    case toml::node_type::array:
      out.kind = Value::Kind::kArray;
      for (const auto& child : *node.as_array()) out.items.push_back(Convert(child));
      break;
    case toml::node_type::string:
      out.kind = Value::Kind::kString;
      out.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = Value::Kind::kInteger;
      out.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = Value::Kind::kFloat;
      out.number = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = Value::Kind::kBoolean;
      out.boolean = node.as_boolean()->get();
      break;
    // Dates and times keep only their kind and position: no field type decodes from them, so the
    // kind just serves the "expected ..., got date" message.
    case toml::node_type::date:
      out.kind = Value::Kind::kDate;
      break;
    case toml::node_type::time:
      out.kind = Value::Kind::kTime;
      break;
    default:
      out.kind = Value::Kind::kDateTime;
      break;
  }
  return out;
}

}  // namespace

// A value of another kind has no members and gives nullptr. The pointer refers into this value and
// must not outlive it.
const Value* Value::Find(std::string_view key) const {
  auto it = members.find(std::string(key));
  return it == members.end() ? nullptr : &it->second;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kInteger:
      return "integer";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kBoolean:
      return "boolean";
    case Value::Kind::kDate:
      return "date";
    case Value::Kind::kTime:
      return "time";
    case Value::Kind::kDateTime:
      return "date-time";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kTable:
      return "table";
  }
  return "value";
}

Result<Value> ParseDocument(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return errors::New("line " + std::to_string(e.source().begin.line) + ", column " +
                       std::to_string(e.source().begin.column) + ": " +
                       std::string(e.description()));
  }
  Value root = Convert(table);
  // Replaces the position Convert took from the root table, so an error about the whole document
  // points at its start.
  root.line = 1;
  root.column = 1;
  return root;
}

}  // namespace velto::config
