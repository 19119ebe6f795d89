// libFuzzer target for the request body decoder (pkg/json document). Any bytes parse or fail
// without a fault, and:
//   - a blank after the text changes nothing: the decoder reads the end of the text as the
//     blank that could follow it, so the answer, error text included, is the same;
//   - a failure says "unexpected end of JSON input", "invalid character ..." or names a
//     number beyond a double;
//   - in a parsed document every value reads back consistently: an integer literal in range
//     prints as its text, a string equals itself through each accessor, `Find` gives the last
//     member of an equal key.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/document.h"
#include "tools/fuzz/check.h"

namespace {

using velto::json::Kind;
using velto::json::Value;

using velto::fuzz::Check;

std::string Outcome(const velto::Result<velto::json::Document>& doc) {
  return doc.ok() ? std::string("ok") : doc.error().Text();
}

void Walk(Value root) {
  std::vector<Value> pending{root};
  std::string scratch;
  while (!pending.empty()) {
    Value v = pending.back();
    pending.pop_back();
    switch (v.Type()) {
      case Kind::kNull:
      case Kind::kBool:
        break;
      case Kind::kNumber: {
        std::string_view text = v.NumberText();
        Check(!text.empty());
        if (auto i = v.Int64()) {
          Check(v.IsIntegerLiteral() && v.IsWholeNumber());
          Check(std::to_string(*i) == text || (*i == 0 && text == "-0"));
        }
        if (v.IsIntegerLiteral()) Check(v.IsWholeNumber());
        break;
      }
      case Kind::kString: {
        const std::string s = v.String();
        Check(v.StringEquals(s));
        Check(v.StringView(scratch) == s);
        break;
      }
      case Kind::kArray: {
        size_t n = 0;
        for (Value e : v.Elements()) {
          pending.push_back(e);
          ++n;
        }
        Check(n == v.Size());
        Check(!v.Find(""));
        break;
      }
      case Kind::kObject: {
        std::map<std::string, Value> last;
        size_t n = 0;
        for (velto::json::Member m : v.Members()) {
          Check(m.key.IsString());
          last.insert_or_assign(m.key.String(), m.value);
          pending.push_back(m.value);
          ++n;
        }
        Check(n == v.Size());
        for (const auto& [key, value] : last) {
          auto found = v.Find(key);
          Check(found.has_value() && *found == value);
        }
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = velto::json::ParseDocument(in);
  auto spaced = velto::json::ParseDocument(std::string(in) + " ");
  Check(Outcome(doc) == Outcome(spaced));
  if (!doc.ok()) {
    const std::string text = doc.error().Text();
    Check(text == "unexpected end of JSON input" || text.starts_with("invalid character ") ||
          (text.starts_with("json: cannot decode number ") &&
           text.ends_with(" into value of type float64")));
    return 0;
  }
  Walk(doc->Root());
  return 0;
}
