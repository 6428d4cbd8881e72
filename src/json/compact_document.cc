/*
 * Turns the reader's parse events into a flat run of nodes and reads values back out of them.
 * parse() hands a CompactBuilder to the event parser; each event appends a node, and string bytes
 * are copied through keep() into blocks the document owns. The accessors of CompactValue
 * reinterpret a node's 64-bit payload without checking its type, so callers look at type() first.
 * An event that returns false stops the parse.
 */
#include "json/compact_document.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "base/json.h"
#include "json/json_input.h"

namespace kestrune {

namespace {

using Type = CompactValue::Type;
constexpr std::size_t kBlock = std::size_t{1} << 20;

}  // namespace

std::string_view CompactValue::text() const {
  const auto& node = document_->nodes_[index_];
  return {std::bit_cast<const char*>(node.payload), node.length};
}

std::int64_t CompactValue::int64() const {
  return std::bit_cast<std::int64_t>(document_->nodes_[index_].payload);
}

std::uint64_t CompactValue::uint64() const {
  return document_->nodes_[index_].payload;
}

double CompactValue::number() const {
  return std::bit_cast<double>(document_->nodes_[index_].payload);
}

bool CompactValue::boolean() const {
  return document_->nodes_[index_].payload != 0;
}

std::string_view CompactDocument::keep(std::string_view text) {
  if (text.empty()) return {};
  // Text is never split: when it does not fit, the rest of the current block is given up. Blocks
  // are never resized, so earlier views stay valid while the document lives.
  if (text.size() > room_) {
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    next_ = blocks_.back().get();
    room_ = size;
  }
  char* at = next_;
  std::memcpy(at, text.data(), text.size());
  next_ += text.size();
  room_ -= text.size();
  return {at, text.size()};
}

// The reader's events, as nodes. The depth limit and the NUL rule are the
// reader's.
class CompactBuilder {
 public:
  explicit CompactBuilder(CompactDocument& document) : document_(document) {}

  bool null() { return scalar(Type::NULL_VALUE, 0); }
  bool boolean(bool v) { return scalar(Type::BOOL, v ? 1 : 0); }
  bool number_integer(Json::number_integer_t v) {
    return scalar(Type::INT64, std::bit_cast<std::uint64_t>(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar(Type::UINT64, v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return scalar(Type::DOUBLE, std::bit_cast<std::uint64_t>(v));
  }
  bool string(Json::string_t& v) { return text(v); }
  bool key(Json::string_t& name) { return text(name); }
  bool binary(Json::binary_t& /*v*/) { return false; }
  bool start_object(std::size_t /*size*/) { return open(Type::OBJECT); }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Type::ARRAY); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*error*/) {
    malformed_ = true;
    return false;
  }

  bool malformed() const { return malformed_; }
  bool too_large() const { return too_large_; }

 private:
  bool scalar(Type type, std::uint64_t payload) {
    document_.nodes_.push_back({type, 0, payload});
    return true;
  }
  bool text(const std::string& value) {
    // A node holds the length in 32 bits, so a longer string would be cut silently.
    if (value.size() > UINT32_MAX) {
      too_large_ = true;
      return false;
    }
    const std::string_view kept = document_.keep(value);
    document_.nodes_.push_back({Type::STRING,
                                static_cast<std::uint32_t>(kept.size()),
                                std::bit_cast<std::uint64_t>(kept.data())});
    return true;
  }
  bool open(Type type) {
    // Only containers count towards the depth, so a scalar may still stand inside the deepest one.
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      malformed_ = true;
      return false;
    }
    open_.push_back(document_.nodes_.size());
    document_.nodes_.push_back({type, 0, 0});
    return true;
  }
  bool close() {
    // For {"a":[1]} the nodes are object 0, key 1, array 2 and number 3; both closes store 4, the
    // index where a next sibling would start.
    document_.nodes_[open_.back()].payload = document_.nodes_.size();
    open_.pop_back();
    return true;
  }

  CompactDocument& document_;
  std::vector<std::size_t> open_;
  bool malformed_ = false;
  bool too_large_ = false;
};

CompactDocument::Outcome CompactDocument::parse(std::string_view text) {
  CompactBuilder builder(*this);
  bool nul = false;
  const bool parsed = parseTextEvents(text, &builder, &nul);
  // Checked first, because an oversized string also makes the parse return false. After any
  // failure the nodes stay behind, with open containers still at payload 0, so root() is meant for
  // kParsed alone.
  if (builder.too_large()) return Outcome::kTooLarge;
  if (!parsed || builder.malformed() || nodes_.empty()) {
    return Outcome::kMalformed;
  }
  return Outcome::kParsed;
}

}  // namespace kestrune
