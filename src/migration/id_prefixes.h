// Matches keys against a set of account ids by their leading "{id}:", the way
// an operation key names the account it belongs to.
#ifndef KESTRUNE_MIGRATION_ID_PREFIXES_H_
#define KESTRUNE_MIGRATION_ID_PREFIXES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrune {

// The ids as a compressed trie of their bytes. Ids may hold ":" themselves,
// so every colon of a key may end an id; the trie checks all of them in one
// pass over at most the longest id's length of the key, where looking each
// candidate prefix up would rehash the key once per colon. Building it is
// linear in the total length of the ids, and it holds at most two nodes per
// id, whatever the ids are.
class IdPrefixes {
 public:
  // The trie points into `ids`, which must outlive it unchanged.
  explicit IdPrefixes(std::span<const std::string> ids);

  // `key` begins with one of the ids followed by ":".
  bool ownsKey(std::string_view key) const;

 private:
  struct Node {
    std::string_view label;  // the bytes on the edge into this node
    bool ends_id = false;
  };

  static std::uint64_t edge(std::size_t node, char first) {
    return (static_cast<std::uint64_t>(node) << 8) |
           static_cast<unsigned char>(first);
  }
  void insert(std::string_view id);

  std::vector<Node> nodes_;  // the root first
  // A node and the first byte of a child's label, to that child.
  std::unordered_map<std::uint64_t, std::size_t> children_;
};

}  // namespace kestrune

#endif  // KESTRUNE_MIGRATION_ID_PREFIXES_H_
