// Linked adapters: members by identifier, switching a call scope to a member and back, members'
// allocations, and addresses translated between the members' windows.
#include <cstdint>
#include <utility>

#include "orrin/core.h"
#include "orrin/parts.h"

// The helpers below follow root->link without testing it, so the public routines check this first.
BOOL ulOrrinLinkValid(const OrrinAdapterRoot* root) { return root && root->link && root->link->valid; }

BOOL bOrrinIsFirstAdapter(const OrrinAdapterRoot* root) {
  return ulOrrinLinkValid(root) && root->link->memberRoots[0] == root;
}

namespace {

// Must not be smaller than kOrrinKessaMembers: callers recognise a failed search by an index
// outside the member range.
constexpr ULONG kNoMember = 9;

// The stored count is capped at the array's length, so a larger count cannot lead the search past
// the identifiers.
ULONG IndexIn(const OrrinKessaBlock* link, ULONG identifier) {
  const ULONG count = link->identifierCount < kOrrinKessaMembers ? link->identifierCount : kOrrinKessaMembers;
  for (ULONG i = 0; i < count; ++i) {
    if (link->identifiers[i] == identifier) return i;
  }
  return kNoMember;
}

// A handle with its top bit set belongs to member 0 whatever the identifier says; any other handle
// is resolved by identifier.
ULONG MemberOf(const OrrinKessaBlock* link, ULONG handle, ULONG identifier) {
  return (handle & 0x80000000u) ? 0 : IndexIn(link, identifier);
}

ULONG OwnIndex(const OrrinAdapterRoot* root) {
  for (ULONG i = 0; i < kOrrinKessaMembers; ++i) {
    if (root->link->memberRoots[i] == root) return i;
  }
  return kNoMember;
}

// Bit 0 wins when both bits are set; -1 means that neither slot is bound.
int Slot(const OrrinAdapterRoot* root) { return (root->slotFlags & 1) ? 0 : (root->slotFlags & 2) ? 1 : -1; }

struct Window {
  ULONGLONG base, view, size;
};

// Fills in the window of member e: its base in e's own entry, and the address recorded for it in
// g's entry. For kind 1 with e = 1 and g = 0, these are matrix elements 10 and 1.
bool WindowFor(const OrrinAdapterRoot* root, ULONG e, ULONG g, ULONG kind, Window* w) {
  const OrrinKessaBlock* link = root->link;
  if (e >= kOrrinKessaMembers || g >= kOrrinKessaMembers) return false;
  switch (kind) {
    case 1: {
      w->base = link->matrix[e * 9 + e];
      w->view = link->matrix[g * 9 + e];
      // Stays 0 when no entry matches this root. The window is then empty and both translations
      // refuse every address.
      w->size = 0;
      for (const OrrinKessaLinkEntry& entry : link->entries) {
        if (static_cast<ULONG>(entry.value68) == static_cast<ULONG>(reinterpret_cast<uintptr_t>(root))) {
          w->size = entry.value1;
          break;
        }
      }
      return true;
    }
    case 7: *w = Window{link->rowA[e], link->rowA[g], link->valueC}; return true;
    case 8: *w = Window{link->rowB[e], link->rowB[g], link->valueD}; return true;
    default: return false;
  }
}

}  // namespace

ULONG ulOrrinPeerIndex(ULONG identifier, const ULONG pair[2]) {
  const OrrinAdapterRoot* root = pair ? OrrinLookupAdapter(pair[0]) : nullptr;
  return ulOrrinLinkValid(root) ? IndexIn(root->link, identifier) : kNoMember;
}

// Option bit 0 lets a handle with the top bit set select member 0; without it the identifier alone
// decides. The result can be the root itself, so callers that need another adapter must compare.
OrrinAdapterRoot* pOrrinPeerRootOf(const OrrinAdapterRoot* root, ULONG handle, ULONG identifier, ULONG options) {
  if (!ulOrrinLinkValid(root)) return nullptr;
  const ULONG member = (options & 1) && (handle & 0x80000000u) ? 0 : IndexIn(root->link, identifier);
  return member < kOrrinKessaMembers ? root->link->memberRoots[member] : nullptr;
}

OrrinAdapterRoot* pOrrinPeerRoot(const ULONG pair[2], ULONG handle, ULONG identifier, ULONG options) {
  return pair ? pOrrinPeerRootOf(OrrinLookupAdapter(pair[0]), handle, identifier, options) : nullptr;
}

BOOL bOrrinPeerIsRemote(const OrrinCallScope* scope, ULONG handle, ULONG identifier) {
  const OrrinAdapterRoot* peer = scope ? pOrrinPeerRootOf(scope->root, handle, identifier, 1) : nullptr;
  return peer && peer != scope->root;
}

OrrinAllocation* pOrrinPeerAllocation(const OrrinAdapterRoot* root, ULONG identifier, ULONG handle) {
  const OrrinAdapterRoot* peer = pOrrinPeerRootOf(root, handle, identifier, 1);
  return peer ? pOrrinAllocationByHandle(peer, handle & kHandleIndexMask) : nullptr;
}

namespace {
const OrrinAdapterRoot* MemberByIdentifier(const ULONG pair[2], ULONG identifier) {
  return pair ? pOrrinPeerRootOf(OrrinLookupAdapter(pair[0]), 0, identifier, 0) : nullptr;
}
}  // namespace

// The member's selected slot: its device handle pair (0 when neither slot is bound) and binding words.
ULONGLONG ullOrrinPeerDeviceHandle(const ULONG pair[2], ULONG identifier) {
  const OrrinAdapterRoot* peer = MemberByIdentifier(pair, identifier);
  const int slot = peer ? Slot(peer) : -1;
  if (slot < 0) return 0;
  return peer->pairs[slot][0] | static_cast<ULONGLONG>(peer->pairs[slot][1]) << 32;
}

void* pOrrinPeerBinding1(const ULONG pair[2], ULONG identifier) {
  const OrrinAdapterRoot* peer = MemberByIdentifier(pair, identifier);
  const int slot = peer ? Slot(peer) : -1;
  return slot < 0 ? nullptr : peer->copyEngineStates[slot];
}

void* pOrrinPeerBinding2(const ULONG pair[2], ULONG identifier) {
  const OrrinAdapterRoot* peer = MemberByIdentifier(pair, identifier);
  const int slot = peer ? Slot(peer) : -1;
  return slot < 0 ? nullptr : peer->bltDevices[slot];
}

void* pOrrinPeerBinding3(const ULONG pair[2], ULONG identifier) {
  const OrrinAdapterRoot* peer = MemberByIdentifier(pair, identifier);
  const int slot = peer ? Slot(peer) : -1;
  return slot < 0 ? nullptr : peer->bltContexts[slot];
}

// Only one switch can be active at a time. All checks, including the context lookup, come before
// the first write, so a refusal leaves the scope as it was.
BOOL bOrrinSwitchToPeer(OrrinCallScope* scope, ULONG memberFlag, ULONG identifier, ULONG handle) {
  if (!scope || !ulOrrinLinkValid(scope->root) || (scope->switched & 1)) return FALSE;
  const bool negative = handle & 0x80000000u;
  if (!negative && !memberFlag) return FALSE;
  OrrinAdapterRoot* peer = pOrrinPeerRootOf(scope->root, handle, identifier, 1);
  if (!peer || peer == scope->root) return FALSE;
  const int slot = Slot(peer);
  if (slot < 0) return FALSE;
  OrrinContext* context = nullptr;
  // A handle with the top bit set switches without a context and needs no member flag. Any other
  // handle must lead to a context of its allocation, or there is no switch.
  if (!negative) {
    context = pOrrinLinkedAllocationContext(peer->pairs[slot], identifier, handle);
    if (!context) return FALSE;
  }
  // The caller's state is saved completely before the member's replaces it, since bOrrinSwitchBack
  // restores from these fields.
  scope->savedRoot = scope->root;
  scope->savedPair[0] = scope->pair[0];
  scope->savedPair[1] = scope->pair[1];
  scope->savedContext = scope->context;
  for (int i = 0; i < 3; ++i) scope->savedBinding[i] = scope->binding[i];
  scope->root = peer;
  scope->pair[0] = peer->pairs[slot][0];
  scope->pair[1] = peer->pairs[slot][1];
  scope->context = context;
  scope->binding[0] = peer->copyEngineStates[slot];
  scope->binding[1] = peer->bltDevices[slot];
  scope->binding[2] = peer->bltContexts[slot];
  scope->switched |= 1;
  return TRUE;
}

BOOL bOrrinSwitchBack(OrrinCallScope* scope) {
  if (!scope || !(scope->switched & 1) || !ulOrrinLinkValid(scope->savedRoot)) return FALSE;
  // Swapping restores the caller's values and leaves the member's in the saved fields; clearing
  // the flag below then permits another switch.
  std::swap(scope->root, scope->savedRoot);
  std::swap(scope->pair[0], scope->savedPair[0]);
  std::swap(scope->pair[1], scope->savedPair[1]);
  std::swap(scope->context, scope->savedContext);
  for (int i = 0; i < 3; ++i) std::swap(scope->binding[i], scope->savedBinding[i]);
  scope->switched &= ~1u;
  return TRUE;
}

BOOL bOrrinTranslatePeerAddress(const OrrinCallScope* scope, ULONG memberFlag, ULONG identifier, ULONG handle,
                                ULONG kind, ULONG patchKind, ULONG address, ULONG* out) {
  if (!out || !scope || !ulOrrinLinkValid(scope->root)) return FALSE;
  if (!(handle & 0x80000000u) && !memberFlag) return FALSE;
  Window w{};
  if (!WindowFor(scope->root, MemberOf(scope->root->link, handle, identifier), OwnIndex(scope->root), kind, &w)) {
    return FALSE;
  }
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  // Patch kind 14 on these families counts in units of 256 bytes. With base 0x100000, size
  // 0x100000 and view 0x800000, address 0x1234 means byte 0x123400, translates to 0x823400 and is
  // returned as 0x8234.
  const bool units = patchKind == 14 && family >= 6 && family <= 8;
  const ULONG h = static_cast<ULONG>(w.base), r = static_cast<ULONG>(w.view), l = static_cast<ULONG>(w.size);
  const ULONGLONG bytes = units ? ULONGLONG{address} << 8 : address;
  // The upper bound is formed in 64 bits, so a window ending at 4 GiB does not wrap to 0.
  if (bytes < h || bytes >= ULONGLONG{h} + l) return FALSE;
  const ULONG result = r + static_cast<ULONG>(bytes - h);
  *out = units ? result >> 8 : result;
  return TRUE;
}

BOOL bOrrinTranslatePeerAddress64(const OrrinCallScope* scope, ULONG memberFlag, ULONG identifier, ULONG handle,
                                  ULONG kind, ULONG lowMask, ULONG low, ULONG* outLow, ULONG highMask, ULONG high,
                                  ULONG* outHigh) {
  if (!outLow || !outHigh || !scope || !ulOrrinLinkValid(scope->root)) return FALSE;
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  if (family != 7 && family != 8) return FALSE;
  if (!(handle & 0x80000000u) && !memberFlag) return FALSE;
  Window w{};
  if (!WindowFor(scope->root, MemberOf(scope->root->link, handle, identifier), OwnIndex(scope->root), kind, &w)) {
    return FALSE;
  }
  // The masks pick the address bits out of the two words. With a high mask of 0xFF, the word
  // 0xAB000001 contributes 1, and its 0xAB000000 is put back unchanged into the result.
  const ULONGLONG address = (low & lowMask) | static_cast<ULONGLONG>(high & highMask) << 32;
  // Comparing the distance from the base avoids adding base and size, a sum that could overflow.
  if (address < w.base || address - w.base >= w.size) return FALSE;
  const ULONGLONG result = w.view + (address - w.base);
  *outLow = static_cast<ULONG>(result) | (low & ~lowMask);
  *outHigh = static_cast<ULONG>(result >> 32) | (high & ~highMask);
  return TRUE;
}
