/*
 * Keeps caller-owned pointers in comparator order in a red-black tree whose nodes all sets draw
 * from one slab. Each set embeds a header node that serves as the root's parent and the end
 * position, and holds links to the root, first and last nodes. Insertion and removal relink nodes
 * first, then recolour and rotate to restore balance. The slab must be created before the first
 * insert, and set_init must run before any other call on a set.
 */
#include "common/set.h"

#include <utility>

#include "common/mempool.h"

namespace {

constexpr u32 kSetNodeCount = 2048;
slab* g_set_node_slab = nullptr;

// An empty set's header points at itself. Leaves and the root also hold the header's address, so a
// filled set cannot be moved or copied byte by byte.
void make_empty(set* s) {
  set_node* nil = &s->_set_nil;
  nil->_data = nullptr;
  nil->_left = nil->_parent = nil->_right = nil;
  nil->_color = SET_BLACK;
  s->_size = 0;
}

// The header stands for every missing child, so the tree code compares against it where a
// textbook tree compares against null, and never writes links through it except the three
// header links on purpose.
struct tree {
  set_node* nil;
  set_node*& root() { return nil->_parent; }
  set_node*& leftmost() { return nil->_left; }
  set_node*& rightmost() { return nil->_right; }

  set_node* minimum(set_node* x) const {
    while (x->_left != nil) x = x->_left;
    return x;
  }
  set_node* maximum(set_node* x) const {
    while (x->_right != nil) x = x->_right;
    return x;
  }
  bool is_red(const set_node* x) const { return x != nil && x->_color == SET_RED; }

  // Changes only the downward link; the new child's _parent is left to the code around it, as that
  // child may be the header. The root is tested first because its parent is the header, whose
  // _left and _right mean first and last node.
  void replace_child(set_node* old_child, set_node* new_child) {
    set_node* parent = old_child->_parent;
    if (old_child == root())
      root() = new_child;
    else if (parent->_left == old_child)
      parent->_left = new_child;
    else
      parent->_right = new_child;
  }

  void rotate_left(set_node* x) {
    set_node* y = x->_right;
    x->_right = y->_left;
    // Without this test a missing child would overwrite the header's _parent, which is the root
    // link.
    if (y->_left != nil) y->_left->_parent = x;
    y->_parent = x->_parent;
    replace_child(x, y);
    y->_left = x;
    x->_parent = y;
  }

  void rotate_right(set_node* x) {
    set_node* y = x->_left;
    x->_left = y->_right;
    if (y->_right != nil) y->_right->_parent = x;
    y->_parent = x->_parent;
    replace_child(x, y);
    y->_right = x;
    x->_parent = y;
  }

  // Repairs a red node under a red parent. A red uncle allows a recolouring that moves the
  // conflict two levels up; otherwise one or two rotations end it. The grandparent is a real node,
  // since a red parent cannot be the root. Inserting 1, 2, 3 puts red 3 under red 2, and rotating
  // left at 1 makes 2 the black root with red children 1 and 3.
  void insert_fixup(set_node* x) {
    while (x != root() && x->_parent->_color == SET_RED) {
      set_node* parent = x->_parent;
      set_node* grand = parent->_parent;
      if (parent == grand->_left) {
        set_node* uncle = grand->_right;
        if (is_red(uncle)) {
          parent->_color = uncle->_color = SET_BLACK;
          grand->_color = SET_RED;
          x = grand;
          continue;
        }
        if (x == parent->_right) {
          x = parent;
          rotate_left(x);
          parent = x->_parent;
        }
        parent->_color = SET_BLACK;
        grand->_color = SET_RED;
        rotate_right(grand);
      } else {
        set_node* uncle = grand->_left;
        if (is_red(uncle)) {
          parent->_color = uncle->_color = SET_BLACK;
          grand->_color = SET_RED;
          x = grand;
          continue;
        }
        // An inner child is first turned into an outer one. With 10, 20, then 15, rotating right
        // at 20 puts 15 above it, and the rotation at 10 then makes 15 the root.
        if (x == parent->_left) {
          x = parent;
          rotate_right(x);
          parent = x->_parent;
        }
        parent->_color = SET_BLACK;
        grand->_color = SET_RED;
        rotate_left(grand);
      }
    }
    root()->_color = SET_BLACK;
  }

  // Takes z out of the tree. When z has two children its in-order successor is relinked into
  // z's place (not copied), so every other element keeps its node.
  void erase(set_node* z) {
    set_node* y = z;
    set_node* x;
    // Tracked apart from x, because x may be the header, whose _parent is the root and not the
    // parent of the gap.
    set_node* x_parent;
    if (y->_left == nil) {
      x = y->_right;
    } else if (y->_right == nil) {
      x = y->_left;
    } else {
      y = minimum(y->_right);
      x = y->_right;
    }
    if (y != z) {
      z->_left->_parent = y;
      y->_left = z->_left;
      // When the successor is z's own right child it keeps its right subtree; linking z->_right
      // here would point it at itself.
      if (y != z->_right) {
        x_parent = y->_parent;
        if (x != nil) x->_parent = y->_parent;
        y->_parent->_left = x;
        y->_right = z->_right;
        z->_right->_parent = y;
      } else {
        x_parent = y;
      }
      replace_child(z, y);
      y->_parent = z->_parent;
      // The successor takes over z's colour, so the black count at z's old place is unchanged.
      std::swap(y->_color, z->_color);
    } else {
      x_parent = y->_parent;
      if (x != nil) x->_parent = y->_parent;
      replace_child(z, x);
      // Only this branch can remove an end node, since a node with two children is neither first
      // nor last. Removing the sole node sets both links back to the header.
      if (leftmost() == z) leftmost() = z->_right == nil ? z->_parent : minimum(x);
      if (rightmost() == z) rightmost() = z->_left == nil ? z->_parent : maximum(x);
    }
    // z now carries the colour left at the removed position.
    if (z->_color != SET_RED) erase_fixup(x, x_parent);
  }

  // Paths through x are one black node short. A red sibling is rotated away first; two black
  // nephews let the sibling turn red and pass the shortage to the parent; a red nephew ends it by
  // rotation. A red x is simply blackened at the end.
  void erase_fixup(set_node* x, set_node* x_parent) {
    while (x != root() && !is_red(x)) {
      if (x == x_parent->_left) {
        set_node* w = x_parent->_right;
        if (is_red(w)) {
          w->_color = SET_BLACK;
          x_parent->_color = SET_RED;
          rotate_left(x_parent);
          w = x_parent->_right;
        }
        if (!is_red(w->_left) && !is_red(w->_right)) {
          w->_color = SET_RED;
          x = x_parent;
          x_parent = x_parent->_parent;
        } else {
          // The red nephew is on the near side, so it is rotated to the far side, where the final
          // rotation needs it.
          if (!is_red(w->_right)) {
            w->_left->_color = SET_BLACK;
            w->_color = SET_RED;
            rotate_right(w);
            w = x_parent->_right;
          }
          w->_color = x_parent->_color;
          x_parent->_color = SET_BLACK;
          if (w->_right != nil) w->_right->_color = SET_BLACK;
          rotate_left(x_parent);
          break;
        }
      } else {
        set_node* w = x_parent->_left;
        if (is_red(w)) {
          w->_color = SET_BLACK;
          x_parent->_color = SET_RED;
          rotate_right(x_parent);
          w = x_parent->_left;
        }
        if (!is_red(w->_right) && !is_red(w->_left)) {
          w->_color = SET_RED;
          x = x_parent;
          x_parent = x_parent->_parent;
        } else {
          if (!is_red(w->_left)) {
            w->_right->_color = SET_BLACK;
            w->_color = SET_RED;
            rotate_left(w);
            w = x_parent->_left;
          }
          w->_color = x_parent->_color;
          x_parent->_color = SET_BLACK;
          if (w->_left != nil) w->_left->_color = SET_BLACK;
          rotate_right(x_parent);
          break;
        }
      }
    }
    if (x != nil) x->_color = SET_BLACK;
  }
};

// Both links are read before the node goes back to the slab. Recursing only to the left and
// looping to the right keeps the stack no deeper than the tree's height.
void free_subtree(set_node* node, set_node* nil) {
  while (node != nil) {
    set_node* left = node->_left;
    set_node* right = node->_right;
    set_free_node(node);
    free_subtree(left, nil);
    node = right;
  }
}

}  // namespace

s32 set_alloctor_init(void) {
  return mpool_create_slab_once(&g_set_node_slab, sizeof(set_node), kSetNodeCount);
}

s32 set_alloctor_uninit(void) { return mpool_destroy_slab_once(&g_set_node_slab); }

s32 set_alloc_node(set_node** out) {
  void* item = nullptr;
  s32 ret = mpool_get_slip(g_set_node_slab, &item);
  *out = static_cast<set_node*>(item);
  return OB_PASS_UP(ret);
}

void set_free_node(set_node* node) { mpool_free_slip(g_set_node_slab, node); }

// Frees nothing, so a set that still holds nodes must be cleared first.
s32 set_init(set* s, data_comparator comp) {
  s->_comp = comp;
  make_empty(s);
  return SUCCESS;
}

u32 set_size(const set* s) { return s->_size; }

// Stores the pointer itself. A duplicate is refused before a node is taken, and a failed
// allocation leaves the set unchanged. The last comparison result decides on which side of parent
// the node hangs.
s32 set_insert_node(set* s, void* data) {
  tree t{&s->_set_nil};
  set_node* parent = t.nil;
  set_node* cur = t.root();
  s32 cmp = 0;
  while (cur != t.nil) {
    cmp = s->_comp(data, cur->_data);
    if (cmp == 0) return CONTAINER_ALREADY_EXIST;
    parent = cur;
    cur = cmp < 0 ? cur->_left : cur->_right;
  }
  set_node* node = nullptr;
  s32 ret = set_alloc_node(&node);
  if (ret != SUCCESS) return ret;
  node->_data = data;
  node->_left = node->_right = t.nil;
  node->_parent = parent;
  node->_color = SET_RED;
  if (parent == t.nil) {
    t.root() = t.leftmost() = t.rightmost() = node;
  } else if (cmp < 0) {
    parent->_left = node;
    // A new smallest element can only land to the left of the old smallest, so this one test keeps
    // the link right.
    if (parent == t.leftmost()) t.leftmost() = node;
  } else {
    parent->_right = node;
    if (parent == t.rightmost()) t.rightmost() = node;
  }
  t.insert_fixup(node);
  ++s->_size;
  return SUCCESS;
}

// A miss yields the header, not null, and still returns SUCCESS.
s32 set_find_iterator(set* s, void* key, set_node** out) {
  set_node* nil = &s->_set_nil;
  set_node* cur = nil->_parent;
  while (cur != nil) {
    s32 cmp = s->_comp(key, cur->_data);
    if (cmp == 0) break;
    cur = cmp < 0 ? cur->_left : cur->_right;
  }
  *out = cur;
  return SUCCESS;
}

// A stored null pointer looks the same as a miss.
s32 set_find_node(set* s, void* key, void** out) {
  set_node* node = nullptr;
  set_find_iterator(s, key, &node);
  *out = node != &s->_set_nil ? node->_data : nullptr;
  return SUCCESS;
}

s32 set_erase_node(set* s, void* key) {
  set_node* node = nullptr;
  set_find_iterator(s, key, &node);
  if (node == &s->_set_nil) return CONTAINER_NOT_FOUND;
  return set_erase_iterator(s, node);
}

// The node must belong to this set; afterwards the caller holds it and returns it with
// set_free_node.
s32 set_erase_it_without_free(set* s, set_node* node) {
  if (node == &s->_set_nil) return CONTAINER_END_POSITION;
  tree t{&s->_set_nil};
  t.erase(node);
  --s->_size;
  return SUCCESS;
}

// The node is gone afterwards, so a walk must fetch its successor first.
s32 set_erase_iterator(set* s, set_node* node) {
  s32 ret = set_erase_it_without_free(s, node);
  if (ret == SUCCESS) set_free_node(node);
  return ret;
}

// The stored data is not freed; the comparator stays, so the set can be filled again.
s32 set_clear(set* s) {
  free_subtree(s->_set_nil._parent, &s->_set_nil);
  make_empty(s);
  return SUCCESS;
}

set_node* successor(set* s, set_node* node) {
  set_node* nil = &s->_set_nil;
  if (node == nil) return nil;
  if (node->_right != nil) {
    node = node->_right;
    while (node->_left != nil) node = node->_left;
    return node;
  }
  set_node* parent = node->_parent;
  // Climbs until it arrives from a left child. With root 15 over 10 and 20, 10 leads to 15, while
  // 20 climbs past the root and yields the header.
  while (parent != nil && node == parent->_right) {
    node = parent;
    parent = parent->_parent;
  }
  return parent;
}
