#include "pkg/clickhouse/exception.h"

#include <charconv>
#include <memory>

#include "pkg/base/strings.h"

namespace velto::clickhouse {
namespace {

constexpr std::string_view kCodePrefix = "Code: ";
constexpr std::string_view kDBException = "DB::Exception: ";
constexpr std::string_view kVersionMark = " (version ";
constexpr std::string_view kOldWhatMark = ", e.what() = ";
constexpr std::string_view kOldDisplayMark = "e.displayText() = ";

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string Exception::Text() const {
  return "code: " + std::to_string(code_) + ", message: " + message_;
}

Error NewException(int32_t code, std::string name, std::string message) {
  return Error(std::make_shared<Exception>(code, std::move(name), std::move(message)));
}

std::optional<Error> ParseException(std::string_view text, std::optional<int32_t> headerCode) {
  // The last "Code: <digits>" followed by "." or "," that introduces a DB::Exception; the
  // last, because rows sent before a mid-stream failure may contain anything.
  size_t at = text.rfind(kCodePrefix);
  while (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kCodePrefix.size());
    int32_t code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    size_t digits = static_cast<size_t>(end - rest.data());
    if (ec == std::errc() && digits > 0 && digits < rest.size() &&
        (rest[digits] == '.' || rest[digits] == ',')) {
      size_t exc = rest.find(kDBException);
      if (exc != std::string_view::npos) {
        std::string_view message = rest.substr(exc + kDBException.size());
        std::string name;
        if (size_t what = message.find(kOldWhatMark);
            what != std::string_view::npos && rest.find(kOldDisplayMark) < exc) {
          message = message.substr(0, what);
        } else {
          if (size_t version = message.rfind(kVersionMark); version != std::string_view::npos) {
            message = message.substr(0, version);
          }
          message = Trim(message, " \n\r");
          // "<message>. (NAME)": keep the name apart from the message.
          if (!message.empty() && message.back() == ')') {
            size_t open = message.rfind(" (");
            if (open != std::string_view::npos) {
              std::string_view candidate = message.substr(open + 2, message.size() - open - 3);
              bool isName = !candidate.empty();
              for (char c : candidate) isName = isName && IsNameChar(c);
              if (isName) {
                name = std::string(candidate);
                message = message.substr(0, open);
                if (!message.empty() && message.back() == '.') message.remove_suffix(1);
              }
            }
          }
        }
        return NewException(headerCode.value_or(code), std::move(name),
                            std::string(Trim(message, " \n\r")));
      }
    }
    if (at == 0) break;
    at = text.rfind(kCodePrefix, at - 1);
  }
  if (headerCode) return NewException(*headerCode, "", std::string(Trim(text, " \n\r")));
  return std::nullopt;
}

}  // namespace velto::clickhouse
