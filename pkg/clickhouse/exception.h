// The analytics store's own failures: a server exception with its numeric code, and the
// parsing of the texts the HTTP interface writes for one.
//
// The server writes an exception as "Code: 60. DB::Exception: Table x does not exist.
// (UNKNOWN_TABLE) (version 24.3.1.1)" (older servers: "Code: 60, e.displayText() =
// DB::Exception: ..., e.what() = DB::Exception"), either as the whole body of an error
// answer or, when it fails after the first rows were sent, at the end of a 200 answer.
//
// Thread-safe: pure functions and immutable error nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace velto::clickhouse {

// A server exception as an error value. Text(): "code: <code>, message: <message>".
class Exception final : public ErrorNode {
 public:
  Exception(int32_t code, std::string name, std::string message)
      : code_(code), name_(std::move(name)), message_(std::move(message)) {}

  std::string Text() const override;

  int32_t code() const { return code_; }
  // The server's symbolic name ("UNKNOWN_TABLE"); empty when the server did not send one.
  const std::string& name() const { return name_; }
  // The message alone, without code, name or server version.
  const std::string& message() const { return message_; }

 private:
  int32_t code_;
  std::string name_;
  std::string message_;
};

Error NewException(int32_t code, std::string name, std::string message);

// Finds a server exception in `text` (a body or the tail of one); nullopt when none.
// `headerCode` is the X-ClickHouse-Exception-Code header when present; it wins over the
// code in the text.
std::optional<Error> ParseException(std::string_view text, std::optional<int32_t> headerCode);

}  // namespace velto::clickhouse
