// A parsed JSON document that keeps its text: one 8-byte entry per value and
// per key, in document order, pointing into the text, and one more for a
// number's value. Strings and keys are unescaped in place, so a string's
// text is a view into the buffer. The text must be one a validating parser
// has already taken: the scan that builds the index checks nothing.
#ifndef KESTRUNE_JSON_INDEXED_DOCUMENT_H_
#define KESTRUNE_JSON_INDEXED_DOCUMENT_H_

#include <simdjson.h>

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/document_range.h"
#include "platform/page_buffer.h"

namespace kestrune {

class IndexedDocument;

// One value of an IndexedDocument, by position.
class IndexedValue {
 public:
  using Type = simdjson::dom::element_type;

  IndexedValue() = default;
  IndexedValue(const IndexedDocument* document, std::size_t index)
      : document_(document), index_(index) {}

  inline Type type() const;
  inline std::string_view text() const;  // a string's or key's
  inline std::int64_t int64() const;
  inline std::uint64_t uint64() const;
  inline double number() const;
  inline bool boolean() const;
  // Where the next sibling starts.
  inline std::size_t end() const;
  std::size_t index() const { return index_; }
  const IndexedDocument* document() const { return document_; }

 private:
  const IndexedDocument* document_ = nullptr;
  std::size_t index_ = 0;
};

using IndexedField = DocumentField<IndexedValue>;
using IndexedObject = DocumentRange<IndexedValue, IndexedField>;
using IndexedArray = DocumentRange<IndexedValue, IndexedValue>;

class IndexedDocument {
 public:
  // Indexes the first `size` bytes of `text`, a text the validating parser
  // took (padded by simdjson's padding), with room reserved for `entries`
  // entries; its strings are unescaped in place. Throws std::bad_alloc
  // without memory.
  IndexedDocument(platform::PageBuffer text, std::size_t size,
                  std::size_t entries);

  IndexedValue root() const { return {this, 0}; }
  std::size_t entries() const { return entries_.size(); }
  std::size_t capacity() const { return entries_.capacity(); }

 private:
  friend class IndexedValue;
  friend class IndexedScanner;

  // A number's kind, in the aux word of its entry.
  enum Kind : std::uint32_t { kInt64, kUint64, kDouble };

  struct Entry {
    std::uint32_t offset;  // the value's first byte in the text
    // A string's or key's length once unescaped; the index just past a
    // container's last entry; a number's Kind. The entry after a number's
    // holds its bits.
    std::uint32_t aux;
  };

  char at(std::size_t index) const { return text_[entries_[index].offset]; }
  std::uint64_t bits(std::size_t index) const {
    const Entry e = entries_[index + 1];
    return (std::uint64_t{e.aux} << 32) | e.offset;
  }

  platform::PageBuffer buffer_;
  char* text_ = nullptr;
  std::vector<Entry> entries_;
};

inline IndexedValue::Type IndexedValue::type() const {
  switch (document_->at(index_)) {
    case '{':
      return Type::OBJECT;
    case '[':
      return Type::ARRAY;
    case '"':
      return Type::STRING;
    case 't':
    case 'f':
      return Type::BOOL;
    case 'n':
      return Type::NULL_VALUE;
    default:
      switch (document_->entries_[index_].aux) {
        case IndexedDocument::kInt64:
          return Type::INT64;
        case IndexedDocument::kUint64:
          return Type::UINT64;
        default:
          return Type::DOUBLE;
      }
  }
}

inline std::string_view IndexedValue::text() const {
  const auto& entry = document_->entries_[index_];
  return {document_->text_ + entry.offset + 1, entry.aux};
}

inline std::int64_t IndexedValue::int64() const {
  return std::bit_cast<std::int64_t>(document_->bits(index_));
}

inline std::uint64_t IndexedValue::uint64() const {
  return document_->bits(index_);
}

inline double IndexedValue::number() const {
  return std::bit_cast<double>(document_->bits(index_));
}

inline bool IndexedValue::boolean() const {
  return document_->at(index_) == 't';
}

inline std::size_t IndexedValue::end() const {
  switch (document_->at(index_)) {
    case '{':
    case '[':
      return document_->entries_[index_].aux;
    case '"':
    case 't':
    case 'f':
    case 'n':
      return index_ + 1;
    default:
      return index_ + 2;  // a number and its value
  }
}

}  // namespace kestrune

#endif  // KESTRUNE_JSON_INDEXED_DOCUMENT_H_
