#include "migration/cleanup_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "json/compact_document.h"
#include "json/indexed_document.h"
#include "migration/cleanup_plan_model.h"
#include "migration/id_prefixes.h"
#include "migration/settlement.h"
#include "save/database_check.h"

namespace kestrune {

namespace {

using planned_cleanup::PlannedCleanup;
using Type = planned_cleanup::Type;

// The indexed text, the fast parse.
struct IndexedModel {
  using Element = IndexedValue;
  using Object = IndexedObject;
  using Array = IndexedArray;
  static Object objectOf(Element e) { return Object(e); }
  static Array arrayOf(Element e) { return Array(e); }
  static std::string_view stringOf(Element e) { return e.text(); }
  static std::int64_t int64Of(Element e) { return e.int64(); }
  static std::uint64_t uint64Of(Element e) { return e.uint64(); }
  static double doubleOf(Element e) { return e.number(); }
  static bool boolOf(Element e) { return e.boolean(); }
  // The keys are views into the text, which is padded past its end, so the
  // first eight bytes of each can be read whatever its length, and most
  // pairs are told apart by one comparison of two words.
  static bool keyLess(std::string_view a, std::string_view b) {
    // The first byte the most significant, whatever the machine's byte
    // order; compilers make this one load and a byte swap.
    const auto word = [](std::string_view key) {
      const auto byte = [&key](int i) {
        return std::uint64_t{static_cast<unsigned char>(key.data()[i])};
      };
      return byte(0) << 56 | byte(1) << 48 | byte(2) << 40 | byte(3) << 32 |
             byte(4) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
    };
    const std::size_t n = std::min(a.size(), b.size());
    std::uint64_t x = word(a);
    std::uint64_t y = word(b);
    if (n < 8) {
      const std::uint64_t mask =
          n == 0 ? 0 : ~std::uint64_t{0} << (8 * (8 - n));
      x &= mask;
      y &= mask;
      if (x != y) return x < y;
      return a.size() < b.size();
    }
    if (x != y) return x < y;
    return a.substr(8) < b.substr(8);
  }
};

// The compact document built from the reader's events.
struct CompactModel {
  using Element = CompactValue;
  using Object = CompactObject;
  using Array = CompactArray;
  static Object objectOf(Element e) { return Object(e); }
  static Array arrayOf(Element e) { return Array(e); }
  static std::string_view stringOf(Element e) { return e.text(); }
  static std::int64_t int64Of(Element e) { return e.int64(); }
  static std::uint64_t uint64Of(Element e) { return e.uint64(); }
  static double doubleOf(Element e) { return e.number(); }
  static bool boolOf(Element e) { return e.boolean(); }
  static bool keyLess(std::string_view a, std::string_view b) { return a < b; }
};

// A tree the document reader built, for a text that neither parse takes.
// Its objects are kept sorted by key, without repeats.
class TreeValue {
 public:
  TreeValue() = default;
  explicit TreeValue(const Json* value) : value_(value) {}
  Type type() const {
    switch (value_->type()) {
      case Json::value_t::object:
        return Type::OBJECT;
      case Json::value_t::array:
        return Type::ARRAY;
      case Json::value_t::string:
        return Type::STRING;
      case Json::value_t::number_integer:
        return Type::INT64;
      case Json::value_t::number_unsigned:
        return Type::UINT64;
      case Json::value_t::number_float:
        return Type::DOUBLE;
      case Json::value_t::boolean:
        return Type::BOOL;
      case Json::value_t::null:
      case Json::value_t::binary:     // never read from a file
      case Json::value_t::discarded:  // never kept by the reader
        break;
    }
    return Type::NULL_VALUE;
  }
  const Json& json() const { return *value_; }

 private:
  const Json* value_ = nullptr;
};

class TreeObject {
 public:
  struct Member {
    std::string_view key;
    TreeValue value;
  };
  class Iterator {
   public:
    explicit Iterator(Json::object_t::const_iterator it) : it_(it) {}
    Member operator*() const { return {it_->first, TreeValue(&it_->second)}; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Json::object_t::const_iterator it_;
  };
  TreeObject() = default;
  explicit TreeObject(TreeValue value)
      : object_(&value.json().get_ref<const Json::object_t&>()) {}
  Iterator begin() const { return Iterator(object_->begin()); }
  Iterator end() const { return Iterator(object_->end()); }

 private:
  const Json::object_t* object_ = nullptr;
};

class TreeArray {
 public:
  class Iterator {
   public:
    explicit Iterator(Json::array_t::const_iterator it) : it_(it) {}
    TreeValue operator*() const { return TreeValue(&*it_); }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Json::array_t::const_iterator it_;
  };
  explicit TreeArray(TreeValue value)
      : array_(&value.json().get_ref<const Json::array_t&>()) {}
  Iterator begin() const { return Iterator(array_->begin()); }
  Iterator end() const { return Iterator(array_->end()); }

 private:
  const Json::array_t* array_;
};

struct TreeModel {
  using Element = TreeValue;
  using Object = TreeObject;
  using Array = TreeArray;
  static Object objectOf(Element e) { return Object(e); }
  static Array arrayOf(Element e) { return Array(e); }
  static std::string_view stringOf(Element e) {
    return e.json().get_ref<const std::string&>();
  }
  static std::int64_t int64Of(Element e) {
    return e.json().get<std::int64_t>();
  }
  static std::uint64_t uint64Of(Element e) {
    return e.json().get<std::uint64_t>();
  }
  static double doubleOf(Element e) { return e.json().get<double>(); }
  static bool boolOf(Element e) { return e.json().get<bool>(); }
  // The byte order, as the tree's own objects are sorted.
  static bool keyLess(std::string_view a, std::string_view b) { return a < b; }
};

using indexed_model = PlannedCleanup<IndexedModel>;
using compact_model = PlannedCleanup<CompactModel>;
using tree_model = PlannedCleanup<TreeModel>;

}  // namespace

struct CleanupPlan::State {
  Usability usability = Usability::kUnusable;
  Form form = Form::kNone;
  std::optional<IndexedDocument> indexed;
  CompactDocument compact;
  std::unique_ptr<indexed_model::Plan> fast;
  std::unique_ptr<compact_model::Plan> lean;
  Json tree;
  std::unique_ptr<tree_model::Plan> whole;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A tree is freed without allocating, as the cleanup may run short of
  // memory.
  ~State() { releaseTree(tree); }

  void parse(fm::PaddedContent content);
  void parseLean(std::string_view text);
  void takeTree(Json database);
};

void CleanupPlan::State::parse(fm::PaddedContent content) {
  const std::string_view text = content.text();
  if (text.empty()) return;  // malformed
  // The text is checked as the database check judges it, counting its
  // values, and then indexed in place: the check's own index is gone by
  // then. What simdjson refuses but the reader takes (a byte-order mark, a
  // file beyond 4 GiB), or a check that cannot get its memory, goes to the
  // reader's own parse.
  TextCensus census;
  std::optional<bool> usable;
  if (text.size() < UINT32_MAX) {
    usable = usableDatabaseText(
        simdjson::padded_string_view(content.buffer.data(), content.size,
                                     content.buffer.size()),
        &census);
  }
  const std::uint64_t entries = census.values + census.keys + census.numbers;
  if (!usable || entries > UINT32_MAX) {
    parseLean(text);
    return;
  }
  if (!*usable) return;
  indexed.emplace(std::move(content.buffer), content.size,
                  static_cast<std::size_t>(entries));
  form = Form::kIndexed;
  const IndexedValue root = indexed->root();
  if (root.type() != Type::OBJECT) return;
  fast = std::make_unique<indexed_model::Plan>();
  fast->usability = Usability::kUsable;
  indexed_model::sortedFields(indexed_model::objectOf(root), fast->top);
  fast->judge();
  usability = fast->usability;
}

void CleanupPlan::State::parseLean(std::string_view text) {
  switch (compact.parse(text)) {
    case CompactDocument::Outcome::kParsed:
      break;
    case CompactDocument::Outcome::kMalformed:
      return;
    case CompactDocument::Outcome::kTooLarge:
      usability = Usability::kRefused;  // for the tree
      return;
  }
  form = Form::kCompact;
  const CompactValue root = compact.root();
  if (root.type() != Type::OBJECT) return;
  lean = std::make_unique<compact_model::Plan>();
  lean->usability = Usability::kUsable;
  compact_model::sortedFields(compact_model::objectOf(root), lean->top);
  lean->judge();
  usability = lean->usability;
}

void CleanupPlan::State::takeTree(Json database) {
  tree = std::move(database);
  form = Form::kTree;
  if (!tree.is_object()) return;
  whole = std::make_unique<tree_model::Plan>();
  whole->usability = Usability::kUsable;
  tree_model::sortedFields(tree_model::objectOf(TreeValue(&tree)), whole->top);
  whole->judge();
  usability = whole->usability;
}

CleanupPlan::CleanupPlan(Json database) : state_(std::make_unique<State>()) {
  state_->takeTree(std::move(database));
}

CleanupPlan::CleanupPlan(fm::PaddedContent content, Parse parse)
    : state_(std::make_unique<State>()) {
  if (parse == Parse::kReaderEvents) {
    state_->parseLean(content.text());
  } else {
    state_->parse(std::move(content));
  }
  // The compact document holds its own copies of the strings; the indexed
  // one holds the text.
  content = {};
}

CleanupPlan::~CleanupPlan() = default;
CleanupPlan::CleanupPlan(CleanupPlan&&) noexcept = default;
CleanupPlan& CleanupPlan::operator=(CleanupPlan&&) noexcept = default;

CleanupPlan::Usability CleanupPlan::usability() const {
  return state_->usability;
}

CleanupPlan::Form CleanupPlan::form() const { return state_->form; }

namespace {

// Settles and decides over whichever form was built.
template <class Planned>
const std::vector<std::string>& planOver(typename Planned::Plan& plan,
                                         double now) {
  plan.now = now;
  plan.settle();
  return plan.removed;
}

}  // namespace

const std::vector<std::string>& CleanupPlan::plan(double now) {
  if (state_->fast) return planOver<indexed_model>(*state_->fast, now);
  if (state_->lean) return planOver<compact_model>(*state_->lean, now);
  return planOver<tree_model>(*state_->whole, now);
}

bool CleanupPlan::withinDepthLimit() const {
  if (state_->fast) return state_->fast->within_depth;
  if (state_->lean) return state_->lean->within_depth;
  return state_->whole->within_depth;
}

void CleanupPlan::write(JsonWriter& out) const {
  if (state_->fast) {
    indexed_model::Emitter(out, *state_->fast).database();
  } else if (state_->lean) {
    compact_model::Emitter(out, *state_->lean).database();
  } else {
    tree_model::Emitter(out, *state_->whole).database();
  }
}

}  // namespace kestrune
