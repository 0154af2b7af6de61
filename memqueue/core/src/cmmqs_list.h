// Intrusive doubly linked lists whose walks survive the removal of any element: each walk
// registers a cursor, and an unlink moves every cursor that would visit the removed element.
#pragma once
#include "win/types.h"

struct CmmqsListCursor;

struct CmmqsList {
  void* first;
  void* last;
  ULONG count;
  CmmqsListCursor* firstCursor;
  CmmqsListCursor* lastCursor;
  ULONG cursorCount;
};
static_assert(sizeof(CmmqsList) == 24);

struct CmmqsListCursor {
  CmmqsListCursor* next;
  CmmqsListCursor* previous;
  void* current;
  void* after;
  CmmqsList* list;
};
static_assert(sizeof(CmmqsListCursor) == 20);

// The routines for elements whose next and previous links sit at byte `LinkOffset`.
template <size_t LinkOffset>
struct CmmqsListLinks {
  static void*& next(void* e) { return *reinterpret_cast<void**>(static_cast<BYTE*>(e) + LinkOffset); }
  static void*& previous(void* e) { return *reinterpret_cast<void**>(static_cast<BYTE*>(e) + LinkOffset + 4); }

  static void Append(CmmqsList* list, void* element) {
    next(element) = nullptr;
    previous(element) = list->last;
    if (list->last)
      next(list->last) = element;
    else
      list->first = element;
    list->last = element;
    list->count++;
  }

  static void PushFront(CmmqsList* list, void* element) {
    previous(element) = nullptr;
    next(element) = list->first;
    if (list->first)
      previous(list->first) = element;
    else
      list->last = element;
    list->first = element;
    list->count++;
  }

  static void InsertBefore(CmmqsList* list, void* at, void* element) {
    if (!previous(at)) return PushFront(list, element);
    void* p = previous(at);
    previous(element) = p;
    next(element) = at;
    next(p) = element;
    previous(at) = element;
    list->count++;
  }

  static void InsertAfter(CmmqsList* list, void* at, void* element) {
    if (!next(at)) return Append(list, element);
    void* n = next(at);
    previous(element) = at;
    next(element) = n;
    previous(n) = element;
    next(at) = element;
    list->count++;
  }

  static void Unlink(CmmqsList* list, void* element) {
    for (CmmqsListCursor* c = list->firstCursor; c; c = c->next)
      if (c->after == element) c->after = next(element);
    void* n = next(element);
    void* p = previous(element);
    if (p)
      next(p) = n;
    else
      list->first = n;
    if (n)
      previous(n) = p;
    else
      list->last = p;
    next(element) = nullptr;
    previous(element) = nullptr;
    list->count--;
  }

  // Begin loads the first element; each Step moves to the saved element after it and saves the
  // next one before the caller works on the current element.
  static void* Begin(CmmqsListCursor* cursor, CmmqsList* list) {
    cursor->list = list;
    cursor->next = nullptr;
    cursor->previous = list->lastCursor;
    if (list->lastCursor)
      list->lastCursor->next = cursor;
    else
      list->firstCursor = cursor;
    list->lastCursor = cursor;
    list->cursorCount++;
    cursor->current = list->first;
    cursor->after = cursor->current ? next(cursor->current) : nullptr;
    return cursor->current;
  }

  static void* Step(CmmqsListCursor* cursor) {
    cursor->current = cursor->after;
    cursor->after = cursor->current ? next(cursor->current) : nullptr;
    return cursor->current;
  }

  static void End(CmmqsListCursor* cursor) {
    CmmqsList* list = cursor->list;
    if (!list) return;
    if (cursor->previous)
      cursor->previous->next = cursor->next;
    else
      list->firstCursor = cursor->next;
    if (cursor->next)
      cursor->next->previous = cursor->previous;
    else
      list->lastCursor = cursor->previous;
    list->cursorCount--;
    cursor->next = cursor->previous = nullptr;
    cursor->list = nullptr;
  }
};
