#include "kestrix/support/tree_release.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace kestrix {
namespace {

// A node of the tests' trees; `id` is 0 for an empty node.
struct Node {
  int id = 0;
  std::vector<Node> children;
};

// What the walk did: the ids it released, in order, and how often it looked for a nested node.
struct Record {
  std::vector<int> released;
  std::size_t lookups = 0;
};

Record* g_record = nullptr;

struct NodeShape {
  static Node* last_nested(Node& node) noexcept {
    ++g_record->lookups;
    return node.children.empty() ? nullptr : &node.children.back();
  }
  static void drop_last_nested(Node& node) noexcept { node.children.pop_back(); }
  static Node take(Node& node) noexcept { return std::exchange(node, Node()); }
  static void release(Node& node) noexcept {
    if (node.id != 0) g_record->released.push_back(node.id);
    node = Node();
  }
};

Record release_recorded(Node& root) {
  Record record;
  record.released.reserve(1 << 20);
  g_record = &record;
  release_tree<NodeShape>(root);
  g_record = nullptr;
  return record;
}

// A chain of `depth` nodes, numbered from 1 at the root.
Node chain(int depth) {
  Node node{depth, {}};
  for (int id = depth - 1; id >= 1; --id) {
    Node parent{id, {}};
    parent.children.push_back(std::move(node));
    node = std::move(parent);
  }
  return node;
}

// A tree of `count` nodes numbered from 1, each hung under a random earlier one: deep runs and wide
// fans mixed.
Node random_tree(int count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int> parent(static_cast<std::size_t>(count) + 1, 0);
  for (int id = 2; id <= count; ++id) {
    // Mostly the node just before, so that the tree has long chains as well as wide nodes.
    parent[id] = random() % 4 != 0 ? id - 1 : 1 + static_cast<int>(random() % (id - 1));
  }
  std::vector<Node> nodes(static_cast<std::size_t>(count) + 1);
  for (int id = 1; id <= count; ++id) nodes[id].id = id;
  for (int id = count; id >= 2; --id) nodes[parent[id]].children.push_back(std::move(nodes[id]));
  return std::move(nodes[1]);
}

constexpr int kChainDepth = 1'000'000;

TEST(TreeRelease, AChainDeeperThanAnyStackIsReleasedOnASmallOne) {
  Node root = chain(kChainDepth);
  testing::on_thread_with_stack(64 * 1024, [&root] {
    const Record record = release_recorded(root);
    ASSERT_EQ(record.released.size(), static_cast<std::size_t>(kChainDepth));
    // Leaf first, root last: a node is released once everything in it is.
    EXPECT_EQ(record.released.front(), kChainDepth);
    EXPECT_EQ(record.released.back(), 1);
  });
  EXPECT_EQ(root.id, 0);
  EXPECT_TRUE(root.children.empty());
}

TEST(TreeRelease, EveryNodeOfAnyShapeIsReleasedOnceInLinearWork) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const int count = seed == 1 ? 1 : 5'000 * static_cast<int>(seed);
    Node root = random_tree(count, seed);
    Record record = release_recorded(root);
    std::vector<bool> seen(static_cast<std::size_t>(count) + 1, false);
    for (int id : record.released) {
      ASSERT_FALSE(seen[id]) << "released twice: " << id;
      seen[id] = true;
    }
    EXPECT_EQ(record.released.size(), static_cast<std::size_t>(count));
    EXPECT_LE(record.lookups, 3u * static_cast<std::size_t>(count));
  }
}

}  // namespace
}  // namespace kestrix
