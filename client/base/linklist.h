// A singly linked list object with a data-free callback and a natural merge
// sort.  No lock: its users serialise.
#pragma once

struct LinkedNode {
  LinkedNode* next;
  void* data;
};

typedef void (*lnkFreeFn)(void* data);
// 0 when data matches key.
typedef int (*lnkCompareFn)(void* data, void* key);
// > 0 when a comes after b.
typedef int (*lnkSortCompareFn)(void* a, void* b, void* userData);

struct LinkedList {
  int (*lnkIsEmpty)(LinkedList* list);
  LinkedNode* (*lnkAddHead)(LinkedList* list, void* data);
  LinkedNode* (*lnkAddTail)(LinkedList* list, void* data);
  int (*lnkRemove)(LinkedList* list, LinkedNode* node);
  void (*lnkClear)(LinkedList* list);
  LinkedNode* (*lnkFind)(LinkedList* list, void* key, lnkCompareFn compare);
  int (*lnkCount)(LinkedList* list);
  void* (*lnkGetData)(LinkedList* list, LinkedNode* node);
  LinkedNode* (*lnkNext)(LinkedList* list, LinkedNode* node);
  LinkedNode* (*lnkGetAt)(LinkedList* list, int n);
  void (*lnkSort)(LinkedList* list, lnkSortCompareFn compare, void* userData);

  LinkedNode* head;
  LinkedNode* tail;
  int count;
  lnkFreeFn freeData;  // may be null
};

// A new empty list (null without memory).
LinkedList* lnkCreate(lnkFreeFn freeData);
// Clears, then frees the list; null ignored.
void lnkDestroy(LinkedList* list);
void lnkFreeNode(LinkedNode* node);

int lnkIsEmpty(LinkedList* list);
// The new node, or null without memory.
LinkedNode* lnkAddHead(LinkedList* list, void* data);
LinkedNode* lnkAddTail(LinkedList* list, void* data);
// 1 when node was in the list (its data went to the free callback and the
// node was freed), else 0.
int lnkRemove(LinkedList* list, LinkedNode* node);
void lnkClear(LinkedList* list);
LinkedNode* lnkFind(LinkedList* list, void* key, lnkCompareFn compare);
int lnkCount(LinkedList* list);
void* lnkGetData(LinkedList* list, LinkedNode* node);
// The node after node; the head for a null node.
LinkedNode* lnkNext(LinkedList* list, LinkedNode* node);
// The node at position n from 0; null when there are fewer than n + 1.
LinkedNode* lnkGetAt(LinkedList* list, int n);
void lnkSort(LinkedList* list, lnkSortCompareFn compare, void* userData);

// The natural merge sort of both list kinds (this one and DFccList): next(n)
// gives a reference to n's link, after(a, b) is true when a belongs after b.
// Returns the new head and stores the last node in *tail.
template <class Node, class Next, class After>
Node* lnkNaturalMergeSort(Node* head, Node** tail, Next next, After after) {
  for (;;) {
    // Distribute the ascending runs alternately into two chains.
    Node* chain[2] = {nullptr, nullptr};
    Node* last[2] = {nullptr, nullptr};
    int runs = 0;
    for (Node* p = head; p;) {
      Node* start = p;
      while (next(p) && !after(p, next(p))) p = next(p);
      Node* rest = next(p);
      next(p) = nullptr;
      int c = runs++ % 2;
      if (last[c]) next(last[c]) = start; else chain[c] = start;
      last[c] = p;
      p = rest;
    }
    if (runs <= 1) {
      Node* end = head;
      while (end && next(end)) end = next(end);
      if (tail) *tail = end;
      return head;
    }
    // Merge them run by run.
    Node* out = nullptr;
    Node* outLast = nullptr;
    Node* a = chain[0];
    Node* b = chain[1];
    auto append = [&](Node* n) {
      if (outLast) next(outLast) = n; else out = n;
      outLast = n;
    };
    while (a || b) {
      bool inA = a != nullptr, inB = b != nullptr;
      while (inA || inB) {
        Node* take;
        if (inA && (!inB || !after(a, b))) {
          take = a;
          a = next(a);
          inA = a && !after(take, a);
        } else {
          take = b;
          b = next(b);
          inB = b && !after(take, b);
        }
        append(take);
      }
    }
    next(outLast) = nullptr;
    head = out;
  }
}
