// The decoder of request bodies: a JSON text parsed in one pass, in time linear in its length,
// into a compact index over the text (8 bytes per value), which the validator and the body
// binder read in place.
//
//   auto doc = json::ParseDocument(body);           // body must outlive doc
//   if (!doc.ok()) return doc.error();              // "unexpected end of JSON input", ...
//   json::Value root = doc->Root();
//   if (auto id = root.Find("deploymentId"); id && id->IsString()) use(id->String());
//   for (json::Member m : root.Members()) { m.key.String(); m.value.Kind(); }
//
// What a text must be to parse, and what the decoder makes of it:
//   - the JSON grammar, white space being space, tab, line feed and carriage return; the first
//     fault is reported in the decoder's words ("invalid character 'x' looking for beginning of
//     value", "unexpected end of JSON input", ...);
//   - at most kMaxNestingDepth objects and arrays open at once ("invalid character '['
//     exceeded max depth"), so nothing that walks a value recurses without bound;
//   - every number within the range of a double ("json: cannot decode number 1e999 into value
//     of type float64"); a number too small rounds to zero;
//   - strings may hold invalid UTF-8 and lone surrogate escapes: each bad byte, and each lone
//     surrogate, reads as U+FFFD;
//   - an object may repeat a key: Find returns the last one, Members yields them all in order.
//
// A Document is immutable after parsing: thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace velto::json {

// The most node-table bytes a text takes for each of its bytes (the table is sized for the
// densest text, `[0,0,...]`, before parsing): a Document of n bytes holds about 4n more.
inline constexpr size_t kNodeBytesPerTextByte = 4;

// The most objects and arrays a body may nest.
inline constexpr size_t kMaxNestingDepth = 1000;

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kObject, kArray };

// The name of a kind as the decoder's errors spell it: null, bool, number, string, object,
// array.
std::string_view KindName(Kind k);

class Document;
struct Member;
class MemberRange;
class ElementRange;

// A value inside a Document; cheap to copy, valid while the Document lives.
class Value {
 public:
  Kind Type() const;
  bool IsNull() const { return Type() == Kind::kNull; }
  bool IsBool() const { return Type() == Kind::kBool; }
  bool IsNumber() const { return Type() == Kind::kNumber; }
  bool IsString() const { return Type() == Kind::kString; }
  bool IsObject() const { return Type() == Kind::kObject; }
  bool IsArray() const { return Type() == Kind::kArray; }

  // A boolean's value.
  bool Bool() const;

  // A number's literal text, as written.
  std::string_view NumberText() const;
  // True when the literal has neither fraction nor exponent.
  bool IsIntegerLiteral() const;
  // A number's value; always finite.
  double Double() const;
  // True when the number is a whole number (1, 1.0, 1e3; any magnitude).
  bool IsWholeNumber() const;
  // An integer literal within the signed 64-bit range; nothing otherwise.
  std::optional<int64_t> Int64() const;

  // A string's decoded value (escapes resolved, bad UTF-8 replaced).
  std::string String() const;
  // The same, without copying when the string has no escapes and is valid UTF-8; otherwise
  // decoded into `scratch`.
  std::string_view StringView(std::string& scratch) const;
  // True when the string's decoded value equals `s`.
  bool StringEquals(std::string_view s) const;

  // Objects and arrays: members (key, value) and elements in the order written.
  MemberRange Members() const;
  ElementRange Elements() const;
  // The number of members or elements.
  size_t Size() const;
  // The value of the last member named `key` (exact bytes), if any.
  std::optional<Value> Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) {
    return a.doc_ == b.doc_ && a.index_ == b.index_;
  }

 private:
  friend class Document;
  friend class MemberRange;
  friend class ElementRange;
  Value(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  // The index of the node after this value and everything inside it.
  uint32_t End() const;

  const Document* doc_;
  uint32_t index_;
};

struct Member {
  Value key;
  Value value;
};

class MemberRange {
 public:
  class Iterator {
   public:
    Member operator*() const { return {Value(doc_, i_), Value(doc_, i_ + 1)}; }
    Iterator& operator++() {
      i_ = Value(doc_, i_ + 1).End();
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    friend class MemberRange;
    Iterator(const Document* doc, uint32_t i) : doc_(doc), i_(i) {}
    const Document* doc_;
    uint32_t i_;
  };
  Iterator begin() const { return Iterator(doc_, begin_); }
  Iterator end() const { return Iterator(doc_, end_); }

 private:
  friend class Value;
  MemberRange(const Document* doc, uint32_t b, uint32_t e) : doc_(doc), begin_(b), end_(e) {}
  const Document* doc_;
  uint32_t begin_, end_;
};

class ElementRange {
 public:
  class Iterator {
   public:
    Value operator*() const { return Value(doc_, i_); }
    Iterator& operator++() {
      i_ = Value(doc_, i_).End();
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    friend class ElementRange;
    Iterator(const Document* doc, uint32_t i) : doc_(doc), i_(i) {}
    const Document* doc_;
    uint32_t i_;
  };
  Iterator begin() const { return Iterator(doc_, begin_); }
  Iterator end() const { return Iterator(doc_, end_); }

 private:
  friend class Value;
  ElementRange(const Document* doc, uint32_t b, uint32_t e) : doc_(doc), begin_(b), end_(e) {}
  const Document* doc_;
  uint32_t begin_, end_;
};

namespace internal {
// Node tables of this size or more are mappings of their own.
inline constexpr size_t kMappedTableBytes = size_t{1} << 20;
void* AllocateTable(size_t bytes);
void FreeTable(void* p, size_t bytes) noexcept;

// The node table's allocator: a table of kMappedTableBytes or more is mapped apart, so that
// it goes back to the system the moment its document ends. In the allocator's heap, the
// freed tables of a burst of large bodies were taken apart by the next bodies' buffers, the
// next tables found no room whole, and the process held half as much again as its bodies
// were charged for.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}  // NOLINT: allocators convert
  T* allocate(size_t n) { return static_cast<T*>(AllocateTable(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeTable(p, n * sizeof(T)); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};
}  // namespace internal

// A parsed JSON text: the text (not owned) and one node per value, in text order.
class Document {
 public:
  // Hands large node tables back to the system (see document.cc).
  ~Document();
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Value Root() const { return Value(this, 0); }
  // Bytes held for the node table (benchmarks).
  size_t Footprint() const { return nodes_.capacity() * sizeof(Node); }

 private:
  friend class Value;
  friend class Parser;
  friend Result<Document> ParseDocument(std::string_view text);
  Document() = default;

  // `offset` is where the value's text begins; its first byte tells the kind. `extent` is,
  // for objects and arrays, the index of the node after the container; for strings, the
  // length of the text between the quotes, with kNeedsDecoding set when escapes or bad UTF-8
  // must be resolved; for numbers, the literal's length.
  struct Node {
    uint32_t offset;
    uint32_t extent;
  };
  static constexpr uint32_t kNeedsDecoding = 0x80000000u;

  std::string_view text_;
  std::vector<Node, internal::TableAllocator<Node>> nodes_;
};

// Parses one JSON text (which must outlive the Document). The error's text is the decoder's
// message for the first fault.
Result<Document> ParseDocument(std::string_view text);

}  // namespace velto::json
