// The pixel-program variants of a shader, for both layers: the shader's list of its variants, most
// recently used first, and the step a selection takes when the shader has made its limit of them.
// A family's variant record has pNext/pPrev; its shader part has pListHead/pListTail.
#pragma once
#include <initializer_list>

#include "win/types.h"

template <class Owner, class Variant>
void vHwlVariantUnlink(Owner* owner, Variant* v) {
  if (v->pPrev) v->pPrev->pNext = v->pNext;
  else if (owner->pListHead == v) owner->pListHead = v->pNext;
  if (v->pNext) v->pNext->pPrev = v->pPrev;
  else if (owner->pListTail == v) owner->pListTail = v->pPrev;
  v->pNext = v->pPrev = nullptr;
}

template <class Owner, class Variant>
void vHwlVariantLinkFront(Owner* owner, Variant* v) {
  v->pPrev = nullptr;
  v->pNext = owner->pListHead;
  if (owner->pListHead) owner->pListHead->pPrev = v;
  owner->pListHead = v;
  if (!owner->pListTail) owner->pListTail = v;
}

// A used variant moves to the front.
template <class Owner, class Variant>
void vHwlVariantTouch(Owner* owner, Variant* v) {
  vHwlVariantUnlink(owner, v);
  vHwlVariantLinkFront(owner, v);
}

inline bool bHwlKeyWordsZero(const ULONG* key, std::initializer_list<ULONG> words) {
  for (ULONG w : words)
    if (key[w]) return false;
  return true;
}

// At the limit: with `giveUp` (the float-constant variants go for good) every variant is removed,
// else the least recently used one. `remove` takes a variant out of the cache and the list. Answers
// the stand-in variant that is left: `generic` unless it was removed (the base record stays).
template <class Owner, class Variant, class Remove>
Variant* pHwlVariantLimitStep(Owner* owner, Variant* generic, const Variant* base, bool giveUp, Remove remove) {
  if (giveUp) {
    while (Variant* v = owner->pListHead) remove(v);
    return generic == base ? generic : nullptr;
  }
  if (Variant* oldest = owner->pListTail) {
    if (oldest == generic) generic = nullptr;
    remove(oldest);
  }
  return generic;
}
