/*
 * Implements the request body as a cursor over bytes already in memory: reads advance `pos_`, and
 * `tail_` is reported once the data is used up, until Close, Rewind or Reset clears the way.
 */
#include "pkg/httpserver/request.h"

#include <algorithm>
#include <cstring>

namespace velto::httpserver {

const Error& ErrBodyTooLarge() {
  static const Error err = errors::New("http: request body too large");
  return err;
}

Error Body::Read(char* dst, size_t n, size_t& got) {
  got = 0;
  if (closed_) return Error();
  size_t left = data_.size() - pos_;
  if (left == 0) return tail_;
  got = std::min(n, left);
  std::memcpy(dst, data_.data() + pos_, got);
  pos_ += got;
  return Error();
}

Error Body::ReadAll(std::string& out) {
  if (closed_) return Error();
  out.append(data_, pos_, std::string::npos);
  pos_ = data_.size();
  return tail_;
}

Error Body::ReadAllInPlace(std::string_view& out) {
  out = std::string_view();
  if (closed_) return Error();
  out = std::string_view(data_).substr(pos_);
  pos_ = data_.size();
  return tail_;
}

void Body::Rewind(size_t n) {
  // Counted from the end: with 10 bytes held, Rewind(4) sets the position to 6. A larger `n` is
  // clamped and rewinds to the start.
  pos_ = data_.size() - std::min(n, data_.size());
  tail_ = Error();
  closed_ = false;
}

Error Body::Close() {
  closed_ = true;
  return Error();
}

void Body::Reset(std::string data) {
  data_ = std::move(data);
  pos_ = 0;
  tail_ = Error();
  closed_ = false;
}

}  // namespace velto::httpserver
