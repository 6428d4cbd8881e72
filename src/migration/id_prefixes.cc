#include "migration/id_prefixes.h"

#include <algorithm>

namespace kestrune {

IdPrefixes::IdPrefixes(std::span<const std::string> ids) : nodes_(1) {
  for (const std::string& id : ids) insert(id);
}

void IdPrefixes::insert(std::string_view id) {
  std::size_t node = 0;
  for (;;) {
    if (id.empty()) {
      nodes_[node].ends_id = true;
      return;
    }
    const auto child = children_.find(edge(node, id.front()));
    if (child == children_.end()) {
      children_.emplace(edge(node, id.front()), nodes_.size());
      nodes_.push_back({id, true});
      return;
    }
    const std::size_t next = child->second;
    const std::string_view label = nodes_[next].label;
    const auto common = static_cast<std::size_t>(
        std::mismatch(label.begin(), label.end(), id.begin(), id.end()).first -
        label.begin());
    if (common < label.size()) {
      // Split the edge where the id leaves it: a new node takes the shared
      // part, and the old child hangs below it with the rest.
      const std::size_t middle = nodes_.size();
      nodes_.push_back({label.substr(0, common), false});
      nodes_[next].label = label.substr(common);
      child->second = middle;
      children_.emplace(edge(middle, label[common]), next);
      node = middle;
    } else {
      node = next;
    }
    id.remove_prefix(common);
  }
}

bool IdPrefixes::ownsKey(std::string_view key) const {
  std::size_t node = 0;
  std::size_t depth = 0;  // bytes of the key matched so far
  for (;;) {
    if (depth == key.size()) return false;
    if (key[depth] == ':' && nodes_[node].ends_id) return true;
    const auto child = children_.find(edge(node, key[depth]));
    if (child == children_.end()) return false;
    node = child->second;
    // No id ends inside an edge, so a key that leaves one matches no id.
    if (!key.substr(depth).starts_with(nodes_[node].label)) return false;
    depth += nodes_[node].label.size();
  }
}

}  // namespace kestrune
