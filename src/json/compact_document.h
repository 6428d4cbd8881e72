// A parsed JSON document in little memory: one 16-byte node per value, key
// and container, in document order, with the text of strings and keys in
// large blocks. Built from the document reader's own event parse, so it
// takes exactly the text the reader takes (a byte-order mark, integers
// beyond 64 bits as doubles, 512 levels with a value in the deepest). The
// cleanup plans over it when the fast parser cannot get its memory or
// refuses the text.
#ifndef KESTRUNE_JSON_COMPACT_DOCUMENT_H_
#define KESTRUNE_JSON_COMPACT_DOCUMENT_H_

#include <simdjson.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "json/document_range.h"

namespace kestrune {

class CompactDocument;

// One value of a CompactDocument, by position.
class CompactValue {
 public:
  using Type = simdjson::dom::element_type;

  CompactValue() = default;
  CompactValue(const CompactDocument* document, std::size_t index)
      : document_(document), index_(index) {}

  Type type() const;
  std::string_view text() const;  // a string's
  std::int64_t int64() const;
  std::uint64_t uint64() const;
  double number() const;
  bool boolean() const;
  // Where the next sibling starts.
  std::size_t end() const;
  std::size_t index() const { return index_; }
  const CompactDocument* document() const { return document_; }

 private:
  const CompactDocument* document_ = nullptr;
  std::size_t index_ = 0;
};

using CompactField = DocumentField<CompactValue>;
using CompactObject = DocumentRange<CompactValue, CompactField>;
using CompactArray = DocumentRange<CompactValue, CompactValue>;

class CompactDocument {
 public:
  enum class Outcome { kParsed, kMalformed, kTooLarge };

  // Parses `text` with the reader's rules. kMalformed when the reader would
  // refuse it; kTooLarge for a string beyond 4 GiB.
  Outcome parse(std::string_view text);
  CompactValue root() const { return {this, 0}; }

 private:
  friend class CompactValue;
  friend class CompactBuilder;

  struct Node {
    CompactValue::Type type;
    std::uint32_t length;  // a string's or key's bytes
    // A string's or key's text, a number's or boolean's bits, or for a
    // container the index just past its last node.
    std::uint64_t payload;
  };

  std::string_view keep(std::string_view text);

  std::deque<Node> nodes_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // where the last block's free bytes start
  std::size_t room_ = 0;  // how many there are
};

inline CompactValue::Type CompactValue::type() const {
  return document_->nodes_[index_].type;
}

inline std::size_t CompactValue::end() const {
  const auto& node = document_->nodes_[index_];
  return node.type == Type::OBJECT || node.type == Type::ARRAY
             ? static_cast<std::size_t>(node.payload)
             : index_ + 1;
}

}  // namespace kestrune

#endif  // KESTRUNE_JSON_COMPACT_DOCUMENT_H_
