// Parsing of HTTP/1.1 requests for the server: the request head (on Beast's parser, but
// with the fields kept by us, so no field size is limited but the whole head's) and the
// framing of the body, which the server reads itself: a strict chunked decoder, since a
// lenient one lets a peer and an intermediary disagree on where a request ends. Internal.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::httpserver::internal {

// Longest chunk-size line (size and extensions) and longest trailer line of a chunked body.
inline constexpr size_t kMaxChunkLineBytes = 4096;
// Bytes of trailer fields a chunked body may end with.
inline constexpr size_t kMaxTrailerBytes = 16 * 1024;

// The request line and header fields of one HTTP/1.x request. Beast checks the syntax and
// the Content-Length and Transfer-Encoding values it understands; `Framing` decides the rest.
class RequestHeadParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // Field lines named Content-Length / Transfer-Encoding, and the last coding named.
  int contentLengthFields = 0;
  int transferEncodingFields = 0;
  bool contentLengthDigitsOnly = true;
  std::vector<std::string> transferCodings;

 private:
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The request line at the start of `buffered`, without its CRLF; empty when incomplete.
std::string_view RequestLine(std::string_view buffered);
// Whether a request line ends in a well-formed HTTP version ("HTTP/" digit "." digit) other
// than 1.0 and 1.1: such a request is not malformed, only of a version not spoken here.
bool IsOtherHttpVersion(std::string_view requestLine);

// How the body of a parsed request head is delimited.
struct Framing {
  enum class Kind {
    kNone,            // no body
    kLength,          // Content-Length bytes
    kChunked,         // chunked transfer coding
    kBad,             // ambiguous or malformed framing: 400 and close
    kNotImplemented,  // a transfer coding the server does not decode: 501 and close
  };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
};
Framing RequestFraming(const RequestHeadParser& head);

// Decodes a chunked body as its bytes arrive. Line endings must be CRLF; chunk sizes are
// hexadecimal without sign and fit 63 bits; extensions must be well formed (they are then
// ignored); trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kBad };
  // Takes what it can from `in`, appending chunk data to `body`; returns the bytes used.
  // After kDone or kBad, nothing more is taken.
  size_t Put(std::string_view in, std::string& body);
  Status status() const { return status_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kBad };
  // A complete line at the start of `in` (without its CRLF); nullopt with `used` 0 when it
  // has not arrived yet; kBad state when it is malformed or too long.
  std::optional<std::string_view> Line(std::string_view in, size_t& used);
  bool ParseSizeLine(std::string_view line);
  void Fail() {
    state_ = State::kBad;
    status_ = Status::kBad;
  }

  State state_ = State::kSize;
  Status status_ = Status::kNeedMore;
  uint64_t remaining_ = 0;
  size_t trailerBytes_ = 0;
};

}  // namespace velto::httpserver::internal
