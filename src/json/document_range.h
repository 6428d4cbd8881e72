// The containers of a parsed document whose values are numbered in document
// order: a container's members follow it, each key just before its value,
// and every value knows where its next sibling starts. Both parsed forms of
// the cleanup (the indexed text and the compact document) are read through
// these.
#ifndef KESTRUNE_JSON_DOCUMENT_RANGE_H_
#define KESTRUNE_JSON_DOCUMENT_RANGE_H_

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestrune {

// A member of an object.
template <class Value>
struct DocumentField {
  std::string_view key;
  Value value;
};

// The members of an object (Item a DocumentField), or the elements of an
// array (Item the Value itself), in document order.
template <class Value, class Item>
class DocumentRange {
 public:
  using Document = std::remove_const_t<
      std::remove_pointer_t<decltype(std::declval<Value>().document())>>;
  static constexpr bool kMembers = !std::is_same_v<Item, Value>;

  class Iterator {
   public:
    Iterator(const Document* document, std::size_t at)
        : document_(document), at_(at) {}
    Item operator*() const {
      if constexpr (kMembers) {
        return {Value(document_, at_).text(), Value(document_, at_ + 1)};
      } else {
        return Value(document_, at_);
      }
    }
    Iterator& operator++() {
      // A member is its key and then its value.
      at_ = Value(document_, kMembers ? at_ + 1 : at_).end();
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const Document* document_;
    std::size_t at_;
  };

  explicit DocumentRange(Value container)
      : document_(container.document()),
        first_(container.index() + 1),
        end_(container.end()) {}
  DocumentRange() = default;
  Iterator begin() const { return {document_, first_}; }
  Iterator end() const { return {document_, end_}; }

 private:
  const Document* document_ = nullptr;
  std::size_t first_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kestrune

#endif  // KESTRUNE_JSON_DOCUMENT_RANGE_H_
