// The cleanup planned over one parsed form of the database. The form is the
// template's `Model`, which names `Element` (a value), `Object` and `Array`
// (iterable containers; a member has `key` and `value`), the accessors
// objectOf, arrayOf, stringOf, int64Of, uint64Of, doubleOf and boolOf, and
// keyLess (the byte order of two keys). Every form is planned and written by
// this one template, so that no form can judge or settle differently.
#ifndef KESTRUNE_MIGRATION_CLEANUP_PLAN_MODEL_H_
#define KESTRUNE_MIGRATION_CLEANUP_PLAN_MODEL_H_

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "json/json_writer.h"
#include "migration/cleanup_plan.h"
#include "migration/id_prefixes.h"
#include "migration/settlement.h"
#include "save/database_shape.h"

namespace kestrune::planned_cleanup {

using Type = simdjson::dom::element_type;
using Views = std::unordered_set<std::string_view>;

// Decides the cleanup over parsed values and then streams the result, without building an edited
// copy. Plan::judge() notes where the edited sections stand and fills the sorted accounts;
// Plan::settle() relies on that to collect synthetic ids, settle their open matches and decide
// which sections can be filtered. What changes is kept as small edits keyed by account or match
// id. The Emitter then walks the same values read-only and merges those edits in as it writes.
// Edits and lists hold views and element handles, not copies, so the parsed form must outlive the
// plan.
template <class Model>
struct PlannedCleanup {
  using Element = typename Model::Element;
  using Object = typename Model::Object;
  using Array = typename Model::Array;
  static Object objectOf(Element e) { return Model::objectOf(e); }
  static Array arrayOf(Element e) { return Model::arrayOf(e); }
  static std::string_view stringOf(Element e) { return Model::stringOf(e); }
  static std::int64_t int64Of(Element e) { return Model::int64Of(e); }
  static std::uint64_t uint64Of(Element e) { return Model::uint64Of(e); }
  static double doubleOf(Element e) { return Model::doubleOf(e); }
  static bool boolOf(Element e) { return Model::boolOf(e); }
  // Must be a strict order: equal keys compare false both ways, which is how sortedFields() and
  // strictlySorted() notice a repeated name.
  static bool keyLess(std::string_view a, std::string_view b) {
    return Model::keyLess(a, b);
  }

  // One member as a view of its key and a handle to its value; sorting or dropping fields never
  // touches the parsed document.
  struct Field {
    std::string_view key;
    Element value;
  };
  using Fields = std::vector<Field>;

  static bool is(Element e, Type type) { return e.type() == type; }

  // The object's members in ascending byte order of their keys, the last of
  // repeated names kept: the members a tree of the text holds.
  static void sortedFields(Object object, Fields& out) {
    // The list is refilled rather than rebuilt, so a caller's scratch list keeps its capacity from
    // one object to the next.
    out.clear();
    bool sorted = true;
    for (const auto field : object) {
      // An equal neighbour also clears the flag, so a repeated name takes the slow path even when
      // the keys are otherwise in order.
      if (!out.empty() && !keyLess(out.back().key, field.key)) sorted = false;
      out.push_back({field.key, field.value});
    }
    if (sorted) return;
    // Stability matters: repeated names must stay in document order for the pass below to keep the
    // last one.
    std::stable_sort(
        out.begin(), out.end(),
        [](const Field& a, const Field& b) { return keyLess(a.key, b.key); });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Skips a field when the next has the same key. Members b=1, a=2, b=3 sort to a=2, b=1, b=3;
      // b=1 is skipped and the list shrinks to a=2, b=3.
      if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;
      out[kept++] = out[i];
    }
    out.resize(kept);
  }

  // Whether the members are already in ascending order, without repeats.
  static bool strictlySorted(Object object) {
    std::string_view previous;
    // A flag rather than an empty `previous` marks the start, because "" is a legal key and would
    // compare as not greater than an empty `previous`.
    bool first = true;
    for (const auto field : object) {
      if (!first && !keyLess(previous, field.key)) return false;
      previous = field.key;
      first = false;
    }
    return true;
  }

  static bool isEmpty(Object object) { return object.begin() == object.end(); }

  // The member named `key` as a tree keeps it: the last of repeated names.
  static std::optional<Element> member(Object object, std::string_view key) {
    // The scan runs to the end instead of stopping at the first hit, so {"a":1,"a":2} gives 2.
    // Each lookup is therefore linear in the object's size.
    std::optional<Element> found;
    for (const auto field : object) {
      if (field.key == key) found = field.value;
    }
    return found;
  }

  static std::optional<Element> member(Element object, std::string_view key) {
    return member(objectOf(object), key);
  }

  // The member's text, "" when it is missing or not a string.
  static std::string_view idField(Element object, std::string_view key) {
    // A wrong type is treated like a missing member, so callers can look the result up in the
    // synthetic set without checking the shape first.
    const auto value = member(object, key);
    return value && is(*value, Type::STRING) ? stringOf(*value)
                                             : std::string_view();
  }

  // Every member (as a tree keeps them) is of `type`.
  static bool allMembersAre(Object object, Type type) {
    // When every member as read has the type, the kept ones do too, so the common case needs no
    // sorting or allocation.
    bool all = true;
    for (const auto field : object) {
      if (!is(field.value, type)) all = false;
    }
    if (all) return true;
    // A repeated name may have replaced the odd one: judge what is kept.
    Fields kept;
    // For {"a":1,"a":{}} and type OBJECT the first pass fails on 1, but only {} is kept, so the
    // answer is true.
    sortedFields(object, kept);
    return std::all_of(kept.begin(), kept.end(),
                       [type](const Field& f) { return is(f.value, type); });
  }

  // An empty object passes, so an empty section or garage counts as well shaped.
  static bool holdsOnlyObjects(Element e) {
    return is(e, Type::OBJECT) && allMembersAre(objectOf(e), Type::OBJECT);
  }

  // True for an empty array. Callers rely on this check before they call stringOf() or objectOf()
  // on the elements.
  static bool isArrayOf(Element e, Type type) {
    if (!is(e, Type::ARRAY)) return false;
    for (const Element element : arrayOf(e)) {
      if (!is(element, type)) return false;
    }
    return true;
  }

  // Only the boolean true counts; a missing member, the number 1 or the string "true" is false.
  static bool memberIsTrue(Element object, std::string_view key) {
    const auto value = member(object, key);
    return value && is(*value, Type::BOOL) && boolOf(*value);
  }

  // The integer rule (base/json.h) over the parsed number.
  static std::optional<std::int64_t> integerOf(Element e) {
    switch (e.type()) {
      case Type::INT64:
        return int64Of(e);
      case Type::UINT64:
        return integerOfUnsigned(uint64Of(e));
      case Type::DOUBLE:
        return integerOfDouble(doubleOf(e));
      default:
        return std::nullopt;
    }
  }

  // How many levels of containers `e` holds, itself included; 0 for a scalar.
  static int depthOf(Element e) {
    // Starts at 0 so that an empty container counts as one level: [] gives 1, {"a":[1]} gives 2.
    int deepest = 0;
    if (is(e, Type::OBJECT)) {
      for (const auto field : objectOf(e)) {
        deepest = std::max(deepest, depthOf(field.value));
      }
    } else if (is(e, Type::ARRAY)) {
      for (const Element element : arrayOf(e)) {
        deepest = std::max(deepest, depthOf(element));
      }
    } else {
      return 0;
    }
    return deepest + 1;
  }

  // What the settlement changes in one real player's account.
  struct AccountEdit {
    // The profile as read; the emitter merges the other fields of this edit into it when the
    // account is written.
    Object profile;
    // Also the running balance: a player in several settled matches has each refund added to this
    // value, not to the one in the profile.
    std::optional<std::int64_t> credits;  // after the refunds, when refunded
    bool clear_match_id = false;
    // Overwritten by each settled match of the player, so the last one in the byte order of match
    // ids stands.
    std::optional<std::string_view> last_match_id;
    // The car step wrote "vehicle_instances" (as read, or {} when missing)
    // and mirrors it into "vehicle_profiles".
    bool garage = false;
    std::optional<Element> instances;
    // Holds only ids found in `instances`, so a match naming a car the player lacks adds nothing
    // to the garage.
    Views released;  // instances whose "active_race" becomes false
  };

  // What the settlement gives one match.
  struct MatchEdit {
    std::string_view id;
    // Copied into the result whatever its type; only the string "wager" leads to refunds, and a
    // missing one is written as "fun".
    std::optional<Element> type;
    std::optional<Element> distance;
    // Stays 0 when the match has no stake or one that is not an integer. It is written to the
    // result for matches of every type.
    std::int64_t stake = 0;
    // Player id and amount, sorted by id before the edit is stored, because refunds() writes them
    // straight out as object members.
    std::vector<std::pair<std::string_view, std::int64_t>> refunds;
  };

  // Where a whole top-level member of the database stands.
  struct Top {
    // Set when the member is present, whatever its type, so each use has to check the type before
    // opening it.
    std::optional<Element> accounts, invitations, ledger, matches, messages,
        operations;
  };

  // The parsed database and what the cleanup decides over it.
  struct Plan {
    CleanupPlan::Usability usability = CleanupPlan::Usability::kUnusable;
    // Must be sorted and free of repeats before judge() runs, as merged() later walks it in step
    // with an ascending key list.
    Fields top;
    Top members;
    Fields accounts;  // the accounts, sorted
    Fields matches;   // the matches when "matches" is an object, sorted
    // Owned copies of the ids, in the byte order of the accounts; they feed both the caller's list
    // and the operation key prefixes.
    std::vector<std::string> removed;
    Views synthetic;
    std::unordered_map<std::string_view, AccountEdit> edits;
    std::vector<MatchEdit> settled;  // in the order of "matches"
    // Match id to position in `settled`. A position stays valid while the vector grows, where a
    // pointer would not.
    std::unordered_map<std::string_view, std::size_t> settled_index;
    // Empty until decideSections() runs, which also sets the flag that lets operations()
    // dereference it.
    std::optional<IdPrefixes> owners;
    bool clean_messages = false;
    bool clean_invitations = false;
    bool clean_operations = false;
    bool within_depth = true;
    // Written both as each result's "settled_at" and as each ledger entry's "created_at", so the
    // two agree.
    double now = 0;

    void judge();
    void settle();
    void settleMatch(
        std::string_view id, Object match,
        const std::unordered_map<std::string_view, Object>& accounts_by_id);
    void decideSections();
  };

  // Streams the cleaned database: every value as read, sorted, but where the
  // plan changes or drops it.
  class Emitter {
   public:
    // All lists are created up front, since resizing the outer vector later would invalidate
    // references held by outer levels. An input at the depth limit reaches index kMaxJsonDepth -
    // 1, and a "type" or "distance" copied one level deeper reaches kMaxJsonDepth.
    Emitter(JsonWriter& out, const Plan& plan)
        : out_(out), plan_(plan), scratch_(kMaxJsonDepth + 2) {}

    void database();

   private:
    // A value as read, its objects sorted. `depth` is its level less one.
    void plain(Element e, std::size_t depth);
    // The returned list is overwritten by the next call for the same depth, so anything written
    // while looping over it must use a greater depth.
    Fields& fieldsAt(std::size_t depth, Object object) {
      Fields& fields = scratch_[depth];
      sortedFields(object, fields);
      return fields;
    }

    // Writes `fields` with the members named in `keys` (ascending) given to
    // `patch(index, value or nullptr)`, which writes the key and value, or
    // nothing to drop the member. The rest go as read.
    template <std::size_t N, class Patch>
    void merged(const Fields& fields,
                const std::array<std::string_view, N>& keys, std::size_t depth,
                Patch&& patch) {
      // Walks two ascending lists together, giving each key to `patch` exactly once and in order,
      // which keeps the output sorted. With keys credits, vehicle_instances, vehicle_profiles and
      // fields name, vehicle_instances, the calls are patch(0, nullptr), name as read, patch(1,
      // value), then patch(2, nullptr) after the loop.
      std::size_t next = 0;
      for (const Field& field : fields) {
        while (next < N && keys[next] < field.key) patch(next++, nullptr);
        if (next < N && keys[next] == field.key) {
          // The patch writes the key itself, so returning without writing drops the member with no
          // dangling key left behind.
          patch(next++, &field.value);
          continue;
        }
        out_.key(field.key);
        plain(field.value, depth + 1);
      }
      while (next < N) patch(next++, nullptr);
    }

    void accounts();
    void account(std::string_view id, Object account, std::size_t depth);
    void profile(const AccountEdit& edit, std::size_t depth);
    void garage(const AccountEdit& edit, std::size_t depth);
    void withoutSynthetic(Element list);
    void matches();
    void match(Object match, const MatchEdit& edit, std::size_t depth);
    void refunds(const MatchEdit& edit);
    void ledger();
    void ledgerEntry(const MatchEdit& edit);
    void messages();
    void invitations();
    void operations();

    JsonWriter& out_;
    const Plan& plan_;
    // One list of fields per level, so that no level's list is moved while
    // an outer one is in use.
    std::vector<Fields> scratch_;
  };
};

// Whether the database is usable (save/database_shape.h), over the top-level
// members and the accounts as a tree keeps them, and where the members the
// cleanup edits stand.
template <class Model>
void PlannedCleanup<Model>::Plan::judge() {
  // Collects the facts usability depends on: the version, the type of "accounts" and the type of
  // each account.
  DatabaseShape shape;
  for (const Field& field : top) {
    switch (DatabaseShape::memberNamed(field.key)) {
      case DatabaseShape::Member::kVersion:
        // A version that is not a number is passed on as an empty optional, so the shape decides
        // what that means.
        shape.version(integerOf(field.value));
        continue;
      case DatabaseShape::Member::kAccounts:
        members.accounts = field.value;
        shape.accounts(is(field.value, Type::OBJECT));
        continue;
      case DatabaseShape::Member::kOther:
        break;
    }
    if (field.key == "invitations") members.invitations = field.value;
    if (field.key == "ledger") members.ledger = field.value;
    if (field.key == "matches") members.matches = field.value;
    if (field.key == "messages") members.messages = field.value;
    if (field.key == "operations") members.operations = field.value;
  }
  // When "accounts" is not an object the list stays empty and no account is reported to the shape.
  if (members.accounts && is(*members.accounts, Type::OBJECT)) {
    sortedFields(objectOf(*members.accounts), accounts);
    for (const Field& account : accounts) {
      shape.account(account.key, is(account.value, Type::OBJECT));
    }
  }
  if (!shape.usable()) usability = CleanupPlan::Usability::kUnusable;
}

template <class Model>
void PlannedCleanup<Model>::Plan::settle() {
  // Opens every account as an object without checking, so this may run only on a database whose
  // accounts are all objects.
  for (const Field& account : accounts) {
    if (!isEmpty(objectOf(account.value)) &&
        memberIsTrue(account.value, "is_test")) {
      removed.emplace_back(account.key);
      // The view is taken from the parsed key, not from the string just added to `removed`, which
      // may move when that vector grows.
      synthetic.insert(account.key);
    }
  }
  if (members.matches && is(*members.matches, Type::OBJECT)) {
    sortedFields(objectOf(*members.matches), matches);
  }

  // The open matches with a synthetic player, in the order of "matches".
  std::vector<std::pair<std::string_view, Object>> candidates;
  for (const Field& match : matches) {
    if (!is(match.value, Type::OBJECT) || isEmpty(objectOf(match.value))) {
      continue;
    }
    const auto players = member(match.value, "players");
    // One player that is not a string leaves the whole match alone; it is then written as read,
    // even if it names a synthetic account.
    if (!players || !isArrayOf(*players, Type::STRING)) continue;
    bool synthetic_player = false;
    for (const Element player : arrayOf(*players)) {
      if (synthetic.contains(stringOf(player))) synthetic_player = true;
    }
    if (!synthetic_player || memberIsTrue(match.value, "settled")) continue;
    candidates.emplace_back(match.key, objectOf(match.value));
  }

  if (!candidates.empty()) {
    // Which of them the ledger already names, in one pass over it: the
    // entries this run adds name other matches.
    IdSet wanted;
    for (const auto& candidate : candidates) {
      // Collecting the wanted settlement ids first lets the ledger be scanned once instead of once
      // for each candidate.
      wanted.insert(settlementId(std::string(candidate.first)));
    }
    IdSet evidence;
    if (members.ledger && is(*members.ledger, Type::ARRAY)) {
      for (const Element entry : arrayOf(*members.ledger)) {
        if (!is(entry, Type::OBJECT)) continue;
        const auto id = member(entry, "id");
        if (id && is(*id, Type::STRING) && wanted.contains(stringOf(*id))) {
          evidence.insert(std::string(stringOf(*id)));
        }
      }
    }
    // Synthetic accounts are indexed too, but settleMatch() skips those players before it looks
    // anything up.
    std::unordered_map<std::string_view, Object> accounts_by_id;
    accounts_by_id.reserve(accounts.size());
    for (const Field& account : accounts) {
      accounts_by_id.emplace(account.key, objectOf(account.value));
    }
    for (const auto& [id, match] : candidates) {
      const std::string match_id(id);
      // An unsettled match whose settlement is already in the ledger contradicts itself; refunding
      // it again could pay the stake twice, so the run fails.
      if (evidence.contains(settlementId(match_id))) {
        failConflictingEvidence(match_id);
      }
      settleMatch(id, match, accounts_by_id);
    }
  }
  decideSections();
}

template <class Model>
void PlannedCleanup<Model>::Plan::settleMatch(
    std::string_view id, Object match,
    const std::unordered_map<std::string_view, Object>& accounts_by_id) {
  const std::string match_id(id);
  MatchEdit edit;
  edit.id = id;
  edit.type = member(match, "type");
  edit.distance = member(match, "distance");
  const auto stake = member(match, "stake");
  // A missing or non-integer stake becomes 0, while a negative one is kept here and makes a wager
  // fail below.
  edit.stake = stake ? integerOf(*stake).value_or(0) : 0;
  const bool wager = edit.type && is(*edit.type, Type::STRING) &&
                     stringOf(*edit.type) == "wager";
  std::optional<Object> cars;
  // If any entry of "cars" is not an object, no car is released for this match, but the refunds
  // still go ahead.
  if (const auto value = member(match, "cars");
      value && holdsOnlyObjects(*value)) {
    cars = objectOf(*value);
  }
  // A result holds the type and distance one level below the match.
  constexpr int kResultLevel = 4;
  for (const auto& copied : {edit.type, edit.distance}) {
    // The database is level 1, "matches" 2, the match 3 and its result 4. A scalar adds nothing; a
    // copied [[1]] adds 2 and so reaches level 6.
    if (copied && kResultLevel + depthOf(*copied) > kMaxJsonDepth) {
      within_depth = false;
    }
  }

  Views seen;
  // "players" is dereferenced unchecked because settle() only passes matches where it is an array
  // of strings.
  for (const Element player : arrayOf(*member(match, "players"))) {
    const std::string_view player_id = stringOf(player);
    // A player listed twice had the stake reserved once: settled once.
    if (synthetic.contains(player_id) || !seen.insert(player_id).second) {
      continue;
    }
    const auto account = accounts_by_id.find(player_id);
    // The failure calls in this method must not return, because the lines after them use the value
    // just found missing.
    if (account == accounts_by_id.end() || isEmpty(account->second)) {
      failMissingPlayer(match_id);
    }
    const auto profile = member(account->second, "profile");
    if (!profile || !is(*profile, Type::OBJECT)) failMissingPlayer(match_id);
    // Creates the edit on the player's first settled match and returns the same one for later
    // matches, so their changes add up.
    AccountEdit& change = edits[player_id];
    change.profile = objectOf(*profile);

    if (wager) {
      const auto credits = member(*profile, "credits");
      if (!credits) failReservedBalance(match_id);
      // Continues from an earlier refund in this run: credits 100 with stakes 50 and 25 become
      // 150, then 175.
      const auto balance =
          change.credits ? change.credits : integerOf(*credits);
      // The checks run in this order so that the subtraction cannot overflow: the balance is known
      // to be non-negative by then. Comparing the stake with the room left also avoids computing a
      // sum that might overflow, and a balance already above kMaxCredits fails too.
      if (!balance || edit.stake < 0 || *balance < 0 ||
          edit.stake > kMaxCredits - *balance) {
        failReservedBalance(match_id);
      }
      change.credits = *balance + edit.stake;
      edit.refunds.emplace_back(player_id, edit.stake);
    }
    if (cars) {
      // Frees the car the player brought, when the match names one. A
      // garage of another shape is left as it was; a missing one starts
      // empty.
      const auto car = member(*cars, player_id);
      // The entry can be opened as an object because `cars` is only set when holdsOnlyObjects()
      // accepted it.
      const auto instance = car ? member(*car, "instance_id") : std::nullopt;
      if (instance && is(*instance, Type::STRING)) {
        const auto garage = member(*profile, "vehicle_instances");
        // A missing garage still counts as a write: both vehicle members are then written as {},
        // with nothing to release.
        if (!garage || holdsOnlyObjects(*garage)) {
          change.garage = true;
          change.instances = garage;
          if (garage && member(*garage, stringOf(*instance))) {
            change.released.insert(stringOf(*instance));
          }
        }
      }
    }
    const auto current = member(account->second, "match_id");
    // The player may have moved on to another match since, so the reference is cleared only when
    // it names this one.
    if (current && is(*current, Type::STRING) && stringOf(*current) == id) {
      change.clear_match_id = true;
    }
    change.last_match_id = id;
  }
  // Each player appears at most once, so sorting the pairs orders them by id.
  std::sort(edit.refunds.begin(), edit.refunds.end());
  // Must come before the push_back, while the size is still the index the new edit will get.
  settled_index.emplace(id, settled.size());
  settled.push_back(std::move(edit));
}

// The sections cleaned only when every member has the expected shape.
template <class Model>
void PlannedCleanup<Model>::Plan::decideSections() {
  if (members.messages && is(*members.messages, Type::OBJECT)) {
    clean_messages = true;
    Fields threads;
    sortedFields(objectOf(*members.messages), threads);
    for (const Field& thread : threads) {
      // One odd thread turns filtering off for the whole section, which is then written as read
      // instead of being half cleaned.
      if (!isArrayOf(thread.value, Type::OBJECT)) clean_messages = false;
    }
  }
  // False when the section is missing, so the filtering writers can dereference it without a
  // check.
  clean_invitations =
      members.invitations && holdsOnlyObjects(*members.invitations);
  clean_operations =
      members.operations && holdsOnlyObjects(*members.operations);
  owners.emplace(removed);
}

template <class Model>
void PlannedCleanup<Model>::Emitter::plain(Element e, std::size_t depth) {
  switch (e.type()) {
    case Type::OBJECT: {
      const Object object = objectOf(e);
      out_.beginObject();
      // Members already in order are streamed directly; only unsorted or repeated keys need the
      // copy into this level's list.
      if (strictlySorted(object)) {
        for (const auto field : object) {
          out_.key(field.key);
          plain(field.value, depth + 1);
        }
      } else {
        // The recursive calls use depth + 1, so they cannot overwrite the list this loop is
        // walking.
        for (const Field& field : fieldsAt(depth, object)) {
          out_.key(field.key);
          plain(field.value, depth + 1);
        }
      }
      out_.endObject();
      break;
    }
    case Type::ARRAY:
      out_.beginArray();
      for (const Element element : arrayOf(e)) plain(element, depth + 1);
      out_.endArray();
      break;
    case Type::STRING:
      out_.string(stringOf(e));
      break;
    case Type::INT64:
      out_.integer(int64Of(e));
      break;
    case Type::UINT64:
      out_.unsignedInteger(uint64Of(e));
      break;
    case Type::DOUBLE:
      out_.number(doubleOf(e));
      break;
    case Type::BOOL:
      out_.boolean(boolOf(e));
      break;
    case Type::NULL_VALUE:
      out_.null();
      break;
  }
}

template <class Model>
void PlannedCleanup<Model>::Emitter::database() {
  // Ascending, as merged() requires, and the positions are the case numbers below; a new key means
  // renumbering the cases after it.
  static constexpr std::array<std::string_view, 6> kKeys = {
      "accounts", "invitations", "ledger", "matches", "messages", "operations"};
  out_.beginObject();
  merged(plan_.top, kKeys, 0, [&](std::size_t which, const Element* value) {
    switch (which) {
      case 0:
        out_.key("accounts");
        accounts();
        break;
      case 1:
        // A missing section is not created here, unlike "ledger" and "matches", which come out as
        // [] and {} when absent.
        if (!value) break;
        out_.key("invitations");
        plan_.clean_invitations ? invitations() : plain(*value, 1);
        break;
      case 2:
        // Kept as read when it is not an array; the settlement's entries
        // then go nowhere, as the tree's do.
        if (value && !is(*value, Type::ARRAY)) {
          out_.key("ledger");
          plain(*value, 1);
          break;
        }
        out_.key("ledger");
        ledger();
        break;
      case 3:
        if (value && !is(*value, Type::OBJECT)) {
          out_.key("matches");
          plain(*value, 1);
          break;
        }
        out_.key("matches");
        matches();
        break;
      case 4:
        if (!value) break;
        out_.key("messages");
        plan_.clean_messages ? messages() : plain(*value, 1);
        break;
      case 5:
        if (!value) break;
        out_.key("operations");
        plan_.clean_operations ? operations() : plain(*value, 1);
        break;
    }
  });
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::accounts() {
  out_.beginObject();
  for (const Field& field : plan_.accounts) {
    // Only the account entry is dropped here; references to it in other accounts and sections are
    // filtered where those are written.
    if (plan_.synthetic.contains(field.key)) continue;
    out_.key(field.key);
    account(field.key, objectOf(field.value), 2);
  }
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::withoutSynthetic(Element list) {
  out_.beginArray();
  for (const Element id : arrayOf(list)) {
    // Calls stringOf() on each entry, so the list must have passed isArrayOf() with STRING first.
    if (!plan_.synthetic.contains(stringOf(id))) out_.string(stringOf(id));
  }
  out_.endArray();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::account(std::string_view id,
                                             Object account,
                                             std::size_t depth) {
  // Ascending for merged(), with positions matching the cases below.
  static constexpr std::array<std::string_view, 6> kKeys = {
      "active_test_racer_id",
      "blocked",
      "last_match_id",
      "match_id",
      "muted",
      "profile"};
  const auto found = plan_.edits.find(id);
  // Null for a player without a settled match; such an account still loses its references to
  // synthetic ids.
  const AccountEdit* edit =
      found == plan_.edits.end() ? nullptr : &found->second;
  out_.beginObject();
  merged(fieldsAt(depth, account), kKeys, depth,
         [&](std::size_t which, const Element* value) {
           switch (which) {
             case 0:  // dropped from every remaining account
               break;
             case 1:
             case 4:
               if (!value) break;
               out_.key(kKeys[which]);
               if (isArrayOf(*value, Type::STRING)) {
                 withoutSynthetic(*value);
               } else {
                 plain(*value, depth + 1);
               }
               break;
             case 2:
               // Written even when the account had no such member, whereas a missing "match_id" is
               // not added.
               if (edit && edit->last_match_id) {
                 out_.key(kKeys[which]);
                 out_.string(*edit->last_match_id);
               } else if (value) {
                 out_.key(kKeys[which]);
                 plain(*value, depth + 1);
               }
               break;
             case 3:
               if (!value) break;
               out_.key(kKeys[which]);
               if (edit && edit->clear_match_id) {
                 out_.string("");
               } else {
                 plain(*value, depth + 1);
               }
               break;
             case 5:
               if (!value) break;
               out_.key(kKeys[which]);
               if (edit) {
                 // The edit holds this same profile as settleMatch() read it, so `value` is not
                 // needed.
                 profile(*edit, depth + 1);
               } else {
                 plain(*value, depth + 1);
               }
               break;
           }
         });
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::profile(const AccountEdit& edit,
                                             std::size_t depth) {
  static constexpr std::array<std::string_view, 3> kKeys = {
      "credits", "vehicle_instances", "vehicle_profiles"};
  out_.beginObject();
  merged(fieldsAt(depth, edit.profile), kKeys, depth,
         [&](std::size_t which, const Element* value) {
           if (which == 0) {
             // A missing "credits" is left out; that happens only without a refund, since a wager
             // fails when it is missing.
             if (!value) return;
             out_.key(kKeys[which]);
             if (edit.credits) {
               out_.integer(*edit.credits);
             } else {
               plain(*value, depth + 1);
             }
           } else if (edit.garage) {
             // Reached for both vehicle members, so "vehicle_profiles" is replaced by the same
             // garage and whatever it held before is not kept.
             out_.key(kKeys[which]);
             garage(edit, depth + 1);
           } else if (value) {
             out_.key(kKeys[which]);
             plain(*value, depth + 1);
           }
         });
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::garage(const AccountEdit& edit,
                                            std::size_t depth) {
  static constexpr std::array<std::string_view, 1> kKeys = {"active_race"};
  out_.beginObject();
  // Without instances the garage is written as {}.
  if (edit.instances) {
    for (const Field& car : fieldsAt(depth, objectOf(*edit.instances))) {
      out_.key(car.key);
      if (!edit.released.contains(car.key)) {
        plain(car.value, depth + 1);
        continue;
      }
      out_.beginObject();
      // The outer loop still walks the list at `depth`, so the car's own fields go one level
      // deeper. Opening the car as an object relies on the holdsOnlyObjects() check in
      // settleMatch().
      merged(fieldsAt(depth + 1, objectOf(car.value)), kKeys, depth + 1,
             [&](std::size_t, const Element*) {
               out_.key("active_race");
               // Also adds the member to a released car that had none.
               out_.boolean(false);
             });
      out_.endObject();
    }
  }
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::matches() {
  out_.beginObject();
  // The list is empty when the database has no "matches", which gives {}.
  for (const Field& field : plan_.matches) {
    out_.key(field.key);
    const auto edit = plan_.settled_index.find(field.key);
    if (edit == plan_.settled_index.end()) {
      plain(field.value, 2);
    } else {
      match(objectOf(field.value), plan_.settled[edit->second], 2);
    }
  }
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::refunds(const MatchEdit& edit) {
  out_.beginObject();
  for (const auto& [player, stake] : edit.refunds) {
    out_.key(player);
    out_.integer(stake);
  }
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::match(Object match, const MatchEdit& edit,
                                           std::size_t depth) {
  static constexpr std::array<std::string_view, 3> kKeys = {"result", "settled",
                                                            "status"};
  out_.beginObject();
  merged(fieldsAt(depth, match), kKeys, depth,
         [&](std::size_t which, const Element*) {
           // All three members are written whether or not the match had them, so an earlier
           // "result" is replaced as a whole.
           out_.key(kKeys[which]);
           if (which == 1) {
             out_.boolean(true);
             return;
           }
           if (which == 2) {
             out_.string("void");
             return;
           }
           // These members are written by hand and must stay in ascending key order, since nothing
           // sorts them afterwards.
           out_.beginObject();
           out_.key("credits_delta");
           refunds(edit);
           out_.key("distance");
           if (edit.distance) {
             // The result is one level below the match and its members one further, hence depth +
             // 2.
             plain(*edit.distance, depth + 2);
           } else {
             out_.string("quarter_mile");
           }
           out_.key("match_id");
           out_.string(edit.id);
           out_.key("reason");
           out_.string(kVoidReason);
           out_.key("settled_at");
           out_.number(plan_.now);
           out_.key("stake");
           out_.integer(edit.stake);
           out_.key("transferred_vehicle_id");
           out_.string("");
           out_.key("type");
           if (edit.type) {
             plain(*edit.type, depth + 2);
           } else {
             out_.string("fun");
           }
           out_.key("void");
           out_.boolean(true);
           out_.key("winner_id");
           out_.string("");
           out_.endObject();
         });
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::ledgerEntry(const MatchEdit& edit) {
  // Keys are in ascending order by hand, as in the match result.
  out_.beginObject();
  out_.key("created_at");
  out_.number(plan_.now);
  out_.key("credits");
  refunds(edit);
  out_.key("detail");
  out_.beginObject();
  out_.key("reason");
  out_.string(kVoidReason);
  out_.endObject();
  out_.key("id");
  // The same id that settle() searches the ledger for, so this entry is recognised as the match's
  // settlement in a later run.
  out_.string(settlementId(std::string(edit.id)));
  out_.key("type");
  out_.string("void");
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::ledger() {
  out_.beginArray();
  if (plan_.members.ledger) {
    // Entries as read may be of any type; "ledger" itself must be an array or missing, which
    // database() checks before calling.
    for (const Element entry : arrayOf(*plan_.members.ledger)) plain(entry, 2);
  }
  // New entries follow the existing ones in the byte order of their match ids.
  for (const MatchEdit& edit : plan_.settled) ledgerEntry(edit);
  out_.endArray();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::messages() {
  out_.beginObject();
  // The threads can be opened as arrays of objects because `clean_messages` is set only when all
  // of them have that shape.
  for (const Field& thread : fieldsAt(1, objectOf(*plan_.members.messages))) {
    out_.key(thread.key);
    out_.beginArray();
    for (const Element message : arrayOf(thread.value)) {
      // Only the message is dropped; a thread that loses all its messages stays as an empty array.
      if (!plan_.synthetic.contains(idField(message, "sender_id"))) {
        plain(message, 3);
      }
    }
    out_.endArray();
  }
  out_.endObject();
}

template <class Model>
void PlannedCleanup<Model>::Emitter::invitations() {
  out_.beginObject();
  for (const Field& invitation :
       fieldsAt(1, objectOf(*plan_.members.invitations))) {
    // One synthetic side is enough to drop the invitation, even when the other player is real.
    if (plan_.synthetic.contains(idField(invitation.value, "sender_id")) ||
        plan_.synthetic.contains(idField(invitation.value, "recipient_id"))) {
      continue;
    }
    out_.key(invitation.key);
    plain(invitation.value, 2);
  }
  out_.endObject();
}

// An operation belongs to an account when its key begins with the
// account's id and ":".
template <class Model>
void PlannedCleanup<Model>::Emitter::operations() {
  out_.beginObject();
  for (const Field& operation :
       fieldsAt(1, objectOf(*plan_.members.operations))) {
    // The colon is part of the match: with "bot1" removed, "bot1:x" is dropped while "bot10:x"
    // stays.
    if (plan_.owners->ownsKey(operation.key)) continue;
    out_.key(operation.key);
    plain(operation.value, 2);
  }
  out_.endObject();
}

}  // namespace kestrune::planned_cleanup

#endif  // KESTRUNE_MIGRATION_CLEANUP_PLAN_MODEL_H_
