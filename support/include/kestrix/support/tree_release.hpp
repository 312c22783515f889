#pragma once

// Releasing a tree of any depth from a destructor, which must not fail: no recursion (the stack guard
// may find no memory for a segment) and no work list (it may find no memory to grow). The walk keeps
// its way back up inside the tree itself, in the slot each node's current child was taken from, so it
// needs two nodes of its own and nothing else.
//
// `Shape` tells the walk how a node holds its nested nodes, none of it allowed to throw:
//   static Node* last_nested(Node& node): the last nested node, or null when there is none; it may
//       drop empty trailing parts of the node (a step or a list that holds no nested node) on the way,
//       but must never drop a nested node.
//   static void drop_last_nested(Node& node): removes the slot that last_nested returned, which holds
//       an empty node by then.
//   static Node take(Node& node): moves a node out, leaving an empty node (one without nested nodes).
//   static void release(Node& node): releases a node that holds no nested node.

#include <cstddef>

namespace kestrix {

template <class Shape, class Node>
void release_tree(Node& root) noexcept {
  Node current = Shape::take(root);
  Node above = Node();    // the parent of `current`, while current is not the root
  std::size_t depth = 0;  // how many nodes lie above `current`
  while (true) {
    if (Node* slot = Shape::last_nested(current)) {
      Node child = Shape::take(*slot);
      // The way back up: the parent waits where the child was. The root has none.
      if (depth == 0) {
        Shape::drop_last_nested(current);
      } else {
        *slot = Shape::take(above);
      }
      above = Shape::take(current);
      current = Shape::take(child);
      ++depth;
      continue;
    }
    Shape::release(current);
    if (depth == 0) return;
    current = Shape::take(above);
    --depth;
    if (depth != 0) {
      // The parent's own way up is its last nested node: take it back out, and the parent is again a
      // node whose parent is `above`.
      Node* way_up = Shape::last_nested(current);
      above = Shape::take(*way_up);
      Shape::drop_last_nested(current);
    }
  }
}

}  // namespace kestrix
