/*
 * Implements a singly linked list whose operations can be called directly or through function
 * pointers stored in each list. Nodes are separate heap blocks that carry a caller's data pointer;
 * the list owns the nodes, and hands the data to the optional free callback on removal and
 * clearing. Head, tail and count change together, so an empty list has both ends null and a count
 * of 0.
 */
#include "linklist.h"
#include "bxmem.h"

LinkedList* lnkCreate(lnkFreeFn freeData) {
  auto* l = static_cast<LinkedList*>(BXM_CALLOC(1, sizeof(LinkedList)));
  if (!l) return nullptr;
  // The zeroed allocation already makes a valid empty list, so just the function pointers and the
  // callback need setting.
  l->lnkIsEmpty = lnkIsEmpty;
  l->lnkAddHead = lnkAddHead;
  l->lnkAddTail = lnkAddTail;
  l->lnkRemove = lnkRemove;
  l->lnkClear = lnkClear;
  l->lnkFind = lnkFind;
  l->lnkCount = lnkCount;
  l->lnkGetData = lnkGetData;
  l->lnkNext = lnkNext;
  l->lnkGetAt = lnkGetAt;
  l->lnkSort = lnkSort;
  l->freeData = freeData;
  return l;
}

void lnkDestroy(LinkedList* list) {
  if (!list) return;
  lnkClear(list);
  BXM_FREE(list);
}

void lnkFreeNode(LinkedNode* node) {
  if (node) BXM_FREE(node);
}

int lnkIsEmpty(LinkedList* list) { return !list || list->count == 0 ? 1 : 0; }

static LinkedNode* newNode(void* data) {
  auto* n = static_cast<LinkedNode*>(BXM_ALLOC(sizeof(LinkedNode)));
  if (!n) return nullptr;
  n->next = nullptr;
  n->data = data;
  return n;
}

LinkedNode* lnkAddHead(LinkedList* list, void* data) {
  if (!list) return nullptr;
  LinkedNode* n = newNode(data);
  if (!n) return nullptr;
  n->next = list->head;
  list->head = n;
  if (!list->tail) list->tail = n;
  list->count++;
  return n;
}

LinkedNode* lnkAddTail(LinkedList* list, void* data) {
  if (!list) return nullptr;
  LinkedNode* n = newNode(data);
  if (!n) return nullptr;
  if (list->tail) list->tail->next = n; else list->head = n;
  list->tail = n;
  list->count++;
  return n;
}

int lnkRemove(LinkedList* list, LinkedNode* node) {
  if (!list || !node) return 0;
  LinkedNode* prev = nullptr;
  // The search compares addresses and does not dereference node, so a pointer that is not in the
  // list simply yields 0. The predecessor is tracked because nodes have no back link.
  for (LinkedNode* p = list->head; p; prev = p, p = p->next) {
    if (p != node) continue;
    if (prev) prev->next = p->next; else list->head = p->next;
    if (list->tail == p) list->tail = prev;
    if (--list->count == 0) list->head = list->tail = nullptr;
    if (list->freeData) list->freeData(p->data);
    lnkFreeNode(p);
    return 1;
  }
  return 0;
}

void lnkClear(LinkedList* list) {
  if (!list) return;
  LinkedNode* p = list->head;
  // The chain is detached first, so a free callback that looks at the list finds it empty instead
  // of half freed.
  list->head = list->tail = nullptr;
  list->count = 0;
  while (p) {
    LinkedNode* next = p->next;
    if (list->freeData) list->freeData(p->data);
    lnkFreeNode(p);
    p = next;
  }
}

LinkedNode* lnkFind(LinkedList* list, void* key, lnkCompareFn compare) {
  if (!list || !compare) return nullptr;
  for (LinkedNode* p = list->head; p; p = p->next)
    if (compare(p->data, key) == 0) return p;
  return nullptr;
}

int lnkCount(LinkedList* list) { return list ? list->count : 0; }

void* lnkGetData(LinkedList* list, LinkedNode* node) { return node ? node->data : nullptr; }

LinkedNode* lnkNext(LinkedList* list, LinkedNode* node) {
  // A null node starts a walk, and the last node returns null; passing that null back in starts
  // again at the head.
  if (!node) return list ? list->head : nullptr;
  return node->next;
}

LinkedNode* lnkGetAt(LinkedList* list, int n) {
  if (!list || n < 0) return nullptr;
  LinkedNode* p = list->head;
  while (p && n-- > 0) p = p->next;
  return p;
}

void lnkSort(LinkedList* list, lnkSortCompareFn compare, void* userData) {
  if (!list || !compare || list->count < 2) return;
  // Nodes are relinked, not copied, so node pointers stay valid. For 3, 1, 2 the runs are [3] and
  // [1, 2]; one merge gives 1, 2, 3, and the next pass finds a single run and sets the tail.
  list->head = lnkNaturalMergeSort(
      list->head, &list->tail, [](LinkedNode* n) -> LinkedNode*& { return n->next; },
      [&](LinkedNode* a, LinkedNode* b) { return compare(a->data, b->data, userData) > 0; });
}
