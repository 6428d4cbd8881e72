/*
 * Builds game databases as JSON trees from a seeded random engine, and one as plain text without
 * it. The full form goes through Generator: ids first, then accounts with their cars, then
 * matches, which write back into those accounts, then records that merely name accounts. All its
 * draws share one engine, so adding, removing or reordering a draw changes what a seed yields from
 * there on. The size-targeted form measures a sample to choose an account count; the smaller forms
 * do without Generator.
 */
#include "support/database_generator.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kestrune::testing {

namespace {

// The lengths of these tables are repeated by hand in the below(6), below(3) and below(8) calls. A
// table that shrinks without its calls would be read past its end, and an entry added beyond that
// length would never be drawn.
constexpr const char* kModels[] = {"coupe_gt", "hatch_rs",  "muscle_v8",
                                   "roadster", "rally_4wd", "kei_turbo"};
constexpr const char* kPaints[] = {"#c0392b", "#2980b9", "#f1c40f",
                                   "#16a085", "#2c3e50", "#ecf0f1"};
constexpr const char* kDistances[] = {"quarter_mile", "half_mile", "mile"};
constexpr const char* kWords[] = {"gg",    "rematch?",  "nice launch", "wow",
                                  "again", "close one", "brb",         "lol"};

// One object makes one database: run appends to ids_ and cars_, which are matched by position, so
// a second run would pair accounts with the wrong cars. shape.accounts must be at least 1, and at
// least 2 for the players of a match to differ.
class Generator {
 public:
  explicit Generator(const DatabaseShape& shape)
      : shape_(shape), random_(shape.seed) {}

  Json run() {
    Json database = {{"version", 1}};
    makeAccountIds();
    database["accounts"] = accounts();
    // Needs accounts() done first, since it edits the stored accounts and draws from cars_, which
    // accounts() fills.
    matches(database);
    database["messages"] = messages();
    database["invitations"] = invitations();
    database["operations"] = operations();
    // The counter is 2^64 - 1: it fits an unsigned 64-bit integer, but passing it through a signed
    // one or a double would change it.
    database["service"] = {{"schema", 7},
                           {"started_at", unixTime()},
                           {"counter", 18446744073709551615ULL},
                           {"features", {"wagers", "garage", "chat"}}};
    return database;
  }

 private:
  std::uint64_t next() { return random_(); }
  // n must not be 0. The result is 0 to n - 1, so 1 + below(6) is 1 to 6.
  std::size_t below(std::size_t n) { return next() % n; }
  bool chance(double p) {
    return std::uniform_real_distribution<double>(0, 1)(random_) < p;
  }
  double unixTime() {
    return 1.7e9 + std::uniform_real_distribution<double>(0, 3e7)(random_);
  }
  std::string hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; ++i) text.push_back(kHex[next() & 15]);
    return text;
  }
  const std::string& anyAccount() { return ids_[below(ids_.size())]; }
  const std::string& anyReal() { return real_[below(real_.size())]; }

  void makeAccountIds() {
    for (std::size_t i = 0; i < shape_.accounts; ++i) {
      const bool synthetic = chance(shape_.synthetic_share);
      // Hex digits include no "o", so an id starts with "bot-" exactly when it was made synthetic.
      // accounts() and index_of_synthetic() rely on that prefix instead of a stored flag.
      std::string id = (synthetic ? "bot-" : "") + hex(8) + "-" + hex(4) +
                       "-4" + hex(3) + "-" + hex(12);
      (synthetic ? synthetic_ : real_).push_back(id);
      ids_.push_back(std::move(id));
    }
    // When every account is synthetic, anyReal still needs something to draw from, so the first id
    // is put here although it is synthetic.
    if (real_.empty()) real_.push_back(ids_.front());
  }

  // Appends the id of each car to `cars`. A garage has 1 to 6 cars and is never empty, which
  // matches() counts on when it draws one with below(cars_[a].size()).
  Json garage(const std::string& id, std::vector<std::string>& cars) {
    Json instances = Json::object();
    const std::size_t count = 1 + below(6);
    for (std::size_t c = 0; c < count; ++c) {
      // The 8 characters include the prefix: bot-12ab34cd-... gives bot-12ab-car-0.
      std::string car = id.substr(0, 8) + "-car-" + std::to_string(c);
      instances[car] = {
          {"model", kModels[below(6)]},
          {"paint", kPaints[below(6)]},
          {"active_race", false},
          {"mileage_km",
           std::uniform_real_distribution<double>(0, 9e4)(random_)},
          {"upgrades",
           {{"engine", below(6)}, {"tires", below(6)}, {"nitro", below(4)}}},
          {"tuning", {1.25, 0.5, 3.75, static_cast<int>(below(20)), -4.125}},
      };
      cars.push_back(std::move(car));
    }
    return instances;
  }

  // Gives 0 to max ids, with no check for repeats or for the owner's own id.
  Json idList(std::size_t max) {
    Json list = Json::array();
    const std::size_t n = below(max + 1);
    for (std::size_t i = 0; i < n; ++i) list.push_back(anyAccount());
    return list;
  }

  Json accounts() {
    Json all = Json::object();
    for (const std::string& id : ids_) {
      const bool synthetic = id.starts_with("bot-");
      std::vector<std::string> cars;
      Json instances = garage(id, cars);
      // Pushed once per id in the order of ids_, so cars_[i] lists the cars of ids_[i].
      cars_.push_back(std::move(cars));
      // The garage is stored twice, and matches() later marks active_race only under
      // vehicle_instances. The shift keeps xp below 2^44, which a double holds exactly.
      Json account = {
          {"token", hex(43) + "="},
          {"name", "Driver " + id.substr(0, 6)},
          {"created_at", unixTime()},
          {"driver_complete", true},
          {"appearance", {{"helmet", below(12)}, {"suit", kPaints[below(6)]}}},
          {"profile",
           {{"profile_name", "Driver " + id.substr(0, 6)},
            {"credits", below(200000)},
            {"xp", next() >> 20},
            {"level", 1 + below(60)},
            {"vehicle_instances", instances},
            {"vehicle_profiles", instances},
            {"achievements", {"first_race", "night_owl"}},
            {"settings", {{"units", "metric"}, {"assist", chance(0.3)}}}}},
          {"blocked", idList(3)},
          {"muted", idList(2)},
          {"match_id", ""},
          {"last_match_id", ""},
      };
      if (synthetic) account["is_test"] = true;
      if (chance(0.05)) account["active_test_racer_id"] = anyAccount();
      all[id] = std::move(account);
    }
    return all;
  }

  void matches(Json& database) {
    Json all = Json::object();
    Json ledger = Json::array();
    Json& accounts = database["accounts"];
    // Integer arithmetic: 5 accounts give 7 matches.
    const std::size_t count = shape_.accounts * 3 / 2;
    for (std::size_t m = 0; m < count; ++m) {
      const std::string id = "m-" + hex(12);
      const bool open = chance(shape_.open_share);
      // Open matches are the ones a synthetic racer left behind.
      const std::size_t a = below(ids_.size());
      std::size_t b = below(ids_.size());
      if (open && !synthetic_.empty()) {
        b = index_of_synthetic(below(synthetic_.size()));
      }
      // Takes the next account, wrapping at the end. If a is itself the bot chosen for an open
      // match, b may become a real account, but the match still has its synthetic player in a.
      if (b == a) b = (a + 1) % ids_.size();
      const bool wager = chance(0.5);
      // A wager stakes 50 to 2000 in steps of 50. Otherwise the stake is 0 and the match gets no
      // stake key, though a settled one still gets a result and a ledger entry with 0 credits.
      const std::size_t stake = wager ? 50 * (1 + below(40)) : 0;
      Json match = {
          {"players", {ids_[a], ids_[b]}},
          {"type", wager ? "wager" : (chance(0.5) ? "fun" : "ranked")},
          {"distance", kDistances[below(3)]},
          {"created_at", unixTime()},
          {"cars",
           {{ids_[a], {{"instance_id", cars_[a][below(cars_[a].size())]}}},
            {ids_[b], {{"instance_id", cars_[b][below(cars_[b].size())]}}}}},
          {"splits",
           {std::uniform_real_distribution<double>(2, 4)(random_),
            std::uniform_real_distribution<double>(4, 8)(random_),
            std::uniform_real_distribution<double>(8, 14)(random_)}},
      };
      if (wager) match["stake"] = stake;
      if (open) {
        match["status"] = "racing";
        match["settled"] = false;
        // An account drawn into several open matches keeps the match_id of the last one, while its
        // cars from the earlier ones stay marked.
        for (const std::size_t p : {a, b}) {
          Json& account = accounts[ids_[p]];
          account["match_id"] = id;
          // The car exists because instance_id was drawn from cars_[p], whose ids garage() used as
          // keys of vehicle_instances.
          Json& car =
              account["profile"]["vehicle_instances"]
                     [match["cars"][ids_[p]]["instance_id"].get<std::string>()];
          car["active_race"] = true;
        }
      } else {
        const std::string& winner = ids_[chance(0.5) ? a : b];
        match["status"] = "finished";
        match["settled"] = true;
        match["result"] = {{"match_id", id},
                           {"winner_id", winner},
                           {"type", match["type"]},
                           {"stake", stake},
                           {"settled_at", unixTime()}};
        // The winner is credited with both stakes: a stake of 150 gives 300.
        ledger.push_back({{"id", "settle:" + id},
                          {"type", "win"},
                          {"credits", {{winner, 2 * stake}}},
                          {"detail", {{"reason", "race_won"}}},
                          {"created_at", unixTime()}});
        accounts[ids_[a]]["last_match_id"] = id;
      }
      // Moved last, because the result and the car lookup above still read from match.
      all[id] = std::move(match);
      if (chance(0.3)) {
        ledger.push_back({{"id", "buy:" + hex(16)},
                          {"type", "purchase"},
                          {"credits", {{anyReal(), -500}}},
                          {"detail", {{"item", kModels[below(6)]}}},
                          {"created_at", unixTime()}});
      }
    }
    database["matches"] = std::move(all);
    database["ledger"] = std::move(ledger);
  }

  // Turns k, which must be below synthetic_.size(), into a position in ids_ that also fits cars_.
  // The list is built on the first call, when ids_ is already complete.
  std::size_t index_of_synthetic(std::size_t k) {
    if (synthetic_index_.empty()) {
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        if (ids_[i].starts_with("bot-")) synthetic_index_.push_back(i);
      }
    }
    return synthetic_index_[k];
  }

  Json messages() {
    Json all = Json::object();
    for (std::size_t t = 0; t < shape_.accounts / 2; ++t) {
      const std::string& a = anyAccount();
      const std::string& b = anyAccount();
      Json thread = Json::array();
      const std::size_t n = 1 + below(8);
      for (std::size_t i = 0; i < n; ++i) {
        thread.push_back({{"sender_id", chance(0.5) ? a : b},
                          {"text", kWords[below(8)]},
                          {"sent_at", unixTime()}});
      }
      // The key keeps the order of the pair, so a|b and b|a are separate threads, and a pair drawn
      // again replaces its earlier thread.
      all[a + "|" + b] = std::move(thread);
    }
    return all;
  }

  Json invitations() {
    Json all = Json::object();
    for (std::size_t i = 0; i < shape_.accounts / 3; ++i) {
      all["inv-" + hex(12)] = {{"sender_id", anyAccount()},
                               {"recipient_id", anyAccount()},
                               {"created_at", unixTime()},
                               {"status", "pending"}};
    }
    return all;
  }

  Json operations() {
    Json all = Json::object();
    for (std::size_t i = 0; i < shape_.accounts / 2; ++i) {
      // Dropping one bit keeps sequence within a signed 64-bit integer.
      all[anyAccount() + ":" + hex(16)] = {
          {"kind", chance(0.5) ? "rename" : "buy_part"},
          {"at", unixTime()},
          {"request", {{"sequence", next() >> 1}, {"retries", below(3)}}}};
    }
    return all;
  }

  DatabaseShape shape_;
  std::mt19937_64 random_;
  std::vector<std::string> ids_;
  // Holds at least one id once makeAccountIds has run, as anyReal requires.
  std::vector<std::string> real_;
  std::vector<std::string> synthetic_;
  std::vector<std::size_t> synthetic_index_;
  std::vector<std::vector<std::string>> cars_;
};

}  // namespace

Json generateDatabase(const DatabaseShape& shape) {
  return Generator(shape).run();
}

Json generateDatabaseOfSize(std::size_t bytes, std::uint64_t seed) {
  DatabaseShape sample;
  sample.accounts = 2000;
  sample.seed = seed;
  const std::size_t sample_bytes = generateDatabase(sample).dump(2).size();
  DatabaseShape shape = sample;
  // The record counts grow in step with the accounts, so the size is taken as proportional: a
  // sample of 10,000,000 bytes and a target of 2,500,000 give 500 accounts. Tiny targets still get
  // 10.
  shape.accounts = std::max<std::size_t>(
      10, static_cast<std::size_t>(static_cast<double>(bytes) /
                                   static_cast<double>(sample_bytes) *
                                   static_cast<double>(sample.accounts)));
  return generateDatabase(shape);
}

namespace {

std::string hexText(std::mt19937_64& random, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < digits; ++i) text.push_back(kHex[random() & 15]);
  return text;
}

}  // namespace

// Test accounts are about 8 in 100, and their prefix is added after the 12 digits are drawn.
Json generateSmallAccounts(std::size_t accounts, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Json all = Json::object();
  std::vector<std::string> real;
  std::vector<std::string> synthetic;
  for (std::size_t i = 0; i < accounts; ++i) {
    const bool test = random() % 100 < 8;
    std::string id = hexText(random, 12);
    if (test) id.insert(0, "bot-");
    Json account = {
        {"token", hexText(random, 43) + "="},
        {"name", "Driver " + id.substr(0, 6)},
        {"created_at", 1.7e9 + static_cast<double>(random() % 30000000) / 7},
        {"appearance", {{"helmet", random() % 12}, {"suit", "#2980b9"}}},
        {"blocked", Json::array()},
        {"match_id", ""},
        {"profile",
         {{"profile_name", "Driver " + id.substr(0, 6)},
          {"credits", random() % 5000},
          {"xp", random() >> 40},
          {"level", 1 + random() % 60},
          {"achievements", {"first_race", "night_owl"}},
          {"settings", {{"units", "metric"}, {"assist", random() % 2 == 0}}}}}};
    // Only real accounts made earlier can be blocked, so the first has none to choose from and
    // skips the draw.
    if (!real.empty() && random() % 4 == 0) {
      account["blocked"].push_back(real[random() % real.size()]);
    }
    if (test) account["is_test"] = true;
    // The id serves as the key here before it is moved into its group below.
    all[id] = std::move(account);
    (test ? synthetic : real).push_back(std::move(id));
  }
  Json matches = Json::object();
  // One match per 100 accounts, so fewer than 100 give none; both groups must have a member to
  // draw from.
  for (std::size_t m = 0;
       m < accounts / 100 && !real.empty() && !synthetic.empty(); ++m) {
    const std::string& a = real[random() % real.size()];
    const std::string& b = synthetic[random() % synthetic.size()];
    matches[std::string("m-").append(hexText(random, 10))] = {
        {"players", {a, b}}, {"type", "wager"}, {"stake", 10}};
  }
  return {{"version", 1},
          {"accounts", std::move(all)},
          {"matches", std::move(matches)}};
}

Json generateLedger(std::size_t entries, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Json accounts = Json::object();
  for (int i = 0; i < 100; ++i) {
    Json account = {{"profile", {{"credits", 100}}}};
    // Marks a0, a10 and so on up to a90, whatever the seed.
    if (i % 10 == 0) account["is_test"] = true;
    accounts[std::string("a").append(std::to_string(i))] = std::move(account);
  }
  Json ledger = Json::array();
  for (std::size_t i = 0; i < entries; ++i) {
    std::string id = hexText(random, 9);
    id.insert(0, "b:");
    ledger.push_back({{"id", std::move(id)}, {"n", random() % 10}});
  }
  return {{"version", 1},
          {"accounts", std::move(accounts)},
          {"ledger", std::move(ledger)}};
}

std::string denseLedgerDatabase(std::size_t entries) {
  std::string text = R"({"version": 1, "accounts": {}, "ledger": [)";
  // An entry with its comma takes 53 characters plus the digits of its index, so entry 12 takes
  // 55. The reserve is an estimate, and the string can still grow.
  text.reserve(text.size() + entries * 56 + 4);
  for (std::size_t i = 0; i < entries; ++i) {
    // The comma goes before each entry but the first, so 0 entries give a valid empty list.
    if (i > 0) text += ',';
    text += R"({"id": "settle:m)" + std::to_string(i) +
            R"(", "credits": {}, "created_at": 1.5})";
  }
  text += "]}\n";
  return text;
}

}  // namespace kestrune::testing
