#include "migration/cleanup_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json.h"
#include "migration/compact_document.h"
#include "migration/id_prefixes.h"
#include "migration/settlement.h"

namespace kestrune {

namespace {

using Type = simdjson::dom::element_type;
using Views = std::unordered_set<std::string_view>;

// The cleanup over simdjson's DOM, the fast parse.
namespace dom_model {

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;
using Array = simdjson::dom::array;
Object objectOf(Element e) { return e.get_object().value_unsafe(); }
Array arrayOf(Element e) { return e.get_array().value_unsafe(); }
std::string_view stringOf(Element e) { return e.get_string().value_unsafe(); }
std::int64_t int64Of(Element e) { return e.get_int64().value_unsafe(); }
std::uint64_t uint64Of(Element e) { return e.get_uint64().value_unsafe(); }
double doubleOf(Element e) { return e.get_double().value_unsafe(); }
bool boolOf(Element e) { return e.get_bool().value_unsafe(); }

#include "migration/cleanup_plan_model.inc"

}  // namespace dom_model

// The cleanup over the compact document built from the reader's events.
namespace compact_model {

using Element = CompactValue;
using Object = CompactObject;
using Array = CompactArray;
Object objectOf(Element e) { return Object(e); }
Array arrayOf(Element e) { return Array(e); }
std::string_view stringOf(Element e) { return e.text(); }
std::int64_t int64Of(Element e) { return e.int64(); }
std::uint64_t uint64Of(Element e) { return e.uint64(); }
double doubleOf(Element e) { return e.number(); }
bool boolOf(Element e) { return e.boolean(); }

#include "migration/cleanup_plan_model.inc"

}  // namespace compact_model

}  // namespace

struct CleanupPlan::State {
  Verdict verdict = Verdict::kUnusable;
  simdjson::dom::document document;
  CompactDocument compact;
  std::unique_ptr<dom_model::Plan> fast;
  std::unique_ptr<compact_model::Plan> lean;

  void parse(const fm::PaddedContent& content);
  void parseLean(std::string_view text);
};

void CleanupPlan::State::parse(const fm::PaddedContent& content) {
  const std::string_view text = content.text();
  if (text.empty()) return;  // malformed
  // What the fast parser refuses but the reader takes goes to the reader's
  // own parse: a byte-order mark, integers beyond 64 bits (as doubles),
  // files beyond 4 GiB, and a value at the 512th level (the fast parser
  // counts it as one level more). So does a parse that cannot get the
  // memory it needs, about 14 times the file's size of address space.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    auto error = parser.allocate(text.size(), kMaxJsonDepth);
    if (error == simdjson::SUCCESS) {
      error =
          parser.parse_into_document(document, text.data(), text.size(), false)
              .get(root);
    }
    switch (error) {
      case simdjson::SUCCESS:
        if (root.type() != Type::OBJECT) return;
        fast = std::make_unique<dom_model::Plan>();
        fast->verdict = Verdict::kUsable;
        dom_model::sortedFields(dom_model::objectOf(root), fast->top);
        fast->judge();
        verdict = fast->verdict;
        return;
      case simdjson::DEPTH_ERROR:
      case simdjson::NUMBER_ERROR:
      case simdjson::CAPACITY:
      case simdjson::MEMALLOC:
        break;
      default:
        return;  // malformed for the reader too
    }
  }
  document = simdjson::dom::document();  // what a failed parse held
  parseLean(text);
}

void CleanupPlan::State::parseLean(std::string_view text) {
  switch (compact.parse(text)) {
    case CompactDocument::Outcome::kParsed:
      break;
    case CompactDocument::Outcome::kMalformed:
      return;
    case CompactDocument::Outcome::kTooLarge:
      verdict = Verdict::kRefused;  // for the tree
      return;
  }
  const CompactValue root = compact.root();
  if (root.type() != Type::OBJECT) return;
  lean = std::make_unique<compact_model::Plan>();
  lean->verdict = Verdict::kUsable;
  compact_model::sortedFields(compact_model::objectOf(root), lean->top);
  lean->judge();
  verdict = lean->verdict;
}

CleanupPlan::CleanupPlan(fm::PaddedContent content, Parse parse)
    : state_(std::make_unique<State>()) {
  if (parse == Parse::kReaderEvents) {
    state_->parseLean(content.text());
  } else {
    state_->parse(content);
  }
  content = {};  // the parsed values hold their own copies of the strings
}

CleanupPlan::~CleanupPlan() = default;
CleanupPlan::CleanupPlan(CleanupPlan&&) noexcept = default;
CleanupPlan& CleanupPlan::operator=(CleanupPlan&&) noexcept = default;

CleanupPlan::Verdict CleanupPlan::verdict() const { return state_->verdict; }

const std::vector<std::string>& CleanupPlan::plan(double now) {
  if (state_->fast) {
    state_->fast->now = now;
    state_->fast->settle();
    return state_->fast->removed;
  }
  state_->lean->now = now;
  state_->lean->settle();
  return state_->lean->removed;
}

bool CleanupPlan::withinDepthLimit() const {
  return state_->fast ? state_->fast->within_depth : state_->lean->within_depth;
}

void CleanupPlan::write(JsonWriter& out) const {
  if (state_->fast) {
    dom_model::Emitter(out, *state_->fast).database();
  } else {
    compact_model::Emitter(out, *state_->lean).database();
  }
}

}  // namespace kestrune
