// Differential fuzzing of the planned cleanup, with each of its parses (the
// fast one first: the checked text indexed in place, or the compact document
// where the check refuses the text; and the compact document of the reader's
// events alone), against the tree-based cleanup on the same text: they judge
// it usable or not alike, fail with the same sentence, remove the same ids,
// and write the same cleaned database (the same text, so the same parsed
// value). The padding past the text holds digits, so a scan that runs on
// past the end reads a different value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "files/json_document.h"
#include "json/json_writer.h"
#include "migration/cleanup.h"
#include "migration/cleanup_plan.h"
#include "save/database.h"
#include "support/tree_cleanup.h"

namespace {

using kestrune::Json;
constexpr double kNow = 1765000000.25;

[[noreturn]] void disagree(const std::string& what, const std::string& a,
                           const std::string& b) {
  std::fprintf(stderr, "%s\nplanned: %s\ntree:    %s\n", what.c_str(),
               a.substr(0, 2000).c_str(), b.substr(0, 2000).c_str());
  std::abort();
}

struct Outcome {
  std::vector<std::string> removed;
  std::string text;  // the cleaned database, or "failed: " and the sentence
};

std::optional<Json> treeDatabase(std::string_view text) {
  try {
    Json db = kestrune::parseJson(text, "input");
    if (kestrune::isValidDatabase(db)) return db;
  } catch (const kestrune::LaunchError&) {
  }
  return std::nullopt;
}

Outcome byTree(Json db) {
  Outcome outcome;
  try {
    outcome.removed = kestrune::testing::removeSyntheticAccounts(db, kNow);
    if (!kestrune::document::withinDepthLimit(db)) {
      kestrune::document::failTooDeep("input");
    }
    kestrune::JsonWriter out("input");
    out.value(db);
    out.finish();
    outcome.text = out.text();
  } catch (const kestrune::LaunchError& e) {
    outcome.text = "failed: " + e.description;
  }
  return outcome;
}

Outcome byPlan(kestrune::CleanupPlan& plan) {
  Outcome outcome;
  try {
    outcome.removed = plan.plan(kNow);
    if (!plan.withinDepthLimit()) kestrune::document::failTooDeep("input");
    kestrune::JsonWriter out("input");
    plan.write(out);
    out.finish();
    outcome.text = out.text();
  } catch (const kestrune::LaunchError& e) {
    outcome.text = "failed: " + e.description;
  }
  return outcome;
}

void expectSame(const Outcome& planned, const Outcome& expected) {
  if (planned.removed != expected.removed) {
    disagree("removed ids differ", Json(planned.removed).dump(),
             Json(expected.removed).dump());
  }
  if (planned.text != expected.text) {
    disagree("cleaned databases differ", planned.text, expected.text);
  }
  // What was written reads back as the database the tree holds.
  if (planned.text.rfind("failed: ", 0) != 0 &&
      kestrune::parseJson(planned.text, "output") !=
          kestrune::parseJson(expected.text, "output")) {
    disagree("values differ", planned.text, expected.text);
  }
}

// The plan over the reader's tree, which the launch takes for a text that
// neither parse takes, judges and cleans as the tree-based cleanup.
void compareOverTree(const std::optional<Json>& tree) {
  if (!tree) return;
  kestrune::CleanupPlan plan(*tree);
  if (plan.usability() != kestrune::CleanupPlan::Usability::kUsable) {
    disagree("usable for the tree only", "", tree->dump());
  }
  expectSame(byPlan(plan), byTree(*tree));
}

// Judges `text` with one parse of the planned cleanup against the tree.
void compare(std::string_view text, const std::optional<Json>& tree,
             kestrune::CleanupPlan::Parse parse) {
  kestrune::fm::PaddedContent content;
  content.buffer =
      kestrune::platform::PageBuffer(text.size() + kestrune::kCleanupPadding);
  if (!text.empty())
    std::memcpy(content.buffer.data(), text.data(), text.size());
  content.size = text.size();
  // Bytes past the end that a scan running on would take for more text.
  std::memset(content.buffer.data() + text.size(), '1',
              kestrune::kCleanupPadding);
  kestrune::CleanupPlan plan(std::move(content), parse);

  using Usability = kestrune::CleanupPlan::Usability;
  switch (plan.usability()) {
    case Usability::kRefused:
      return;  // the tree's to judge, as in the launch
    case Usability::kUnusable:
      if (tree) disagree("usable for the tree only", "", tree->dump());
      return;
    case Usability::kUsable:
      if (!tree) disagree("usable for the plan only", std::string(text), "");
      break;
  }
  expectSame(byPlan(plan), byTree(*tree));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> tree = treeDatabase(text);
  compare(text, tree, kestrune::CleanupPlan::Parse::kFastFirst);
  compare(text, tree, kestrune::CleanupPlan::Parse::kReaderEvents);
  compareOverTree(tree);
  return 0;
}
