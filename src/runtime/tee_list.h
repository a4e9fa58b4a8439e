#pragma once
// TeeList: an intrusive doubly linked list. A node type derives from TeeListNode, so its
// first members are the next and prev links; the list holds first, last and a count.
// Not thread-safe: the owner's lock guards it.

#include <cstdint>

struct TeeListNode {
  TeeListNode* next = nullptr;
  TeeListNode* prev = nullptr;
};

struct TeeList {
  TeeListNode* first = nullptr;
  TeeListNode* last = nullptr;
  int32_t count = 0;
};

inline void tee_list_init(TeeList* list) { *list = TeeList{}; }

// Inserts node after `after`; a null `after` inserts at the head.
inline void tee_list_insert(TeeList* list, TeeListNode* after, TeeListNode* node) {
  node->prev = after;
  node->next = after ? after->next : list->first;
  if (node->next) {
    node->next->prev = node;
  } else {
    list->last = node;
  }
  if (after) {
    after->next = node;
  } else {
    list->first = node;
  }
  ++list->count;
}

inline void tee_list_add(TeeList* list, TeeListNode* node) { tee_list_insert(list, list->last, node); }

// Precondition: node is in list.
inline void tee_list_delete(TeeList* list, TeeListNode* node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list->first = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    list->last = node->prev;
  }
  node->next = node->prev = nullptr;
  --list->count;
}

inline TeeListNode* tee_list_first(const TeeList* list) { return list->first; }
inline TeeListNode* tee_list_next(const TeeListNode* node) { return node->next; }

// Position counted from 1, or -1 when node is not in the list.
inline int32_t tee_list_position(const TeeList* list, const TeeListNode* node) {
  int32_t pos = 1;
  for (const TeeListNode* n = list->first; n; n = n->next, ++pos) {
    if (n == node) return pos;
  }
  return -1;
}
