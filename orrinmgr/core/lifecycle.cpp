// The lifecycle exports: bring-up and teardown of each device of an adapter's pair, the version query
// and the link notifications.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Selector 1 maps to slot 0, and any other value, 0 included, maps to slot 1. Slot numbers index
// the two-entry arrays of the root, while the raw selector is what the device record keeps.
int SlotIndex(ULONG slotSelector) { return slotSelector == 1 ? 0 : 1; }

// Builds a teardown scope even when the handle no longer resolves, by falling back to the root in
// the caller's cell. The second half of the pair and the bindings stay zero here;
// vOrrinBindDeviceSlot fills the bindings afterwards.
OrrinCallScope ScopeFor(ULONG hDevice, OrrinAdapterRoot* fallback) {
  OrrinCallScope scope{};
  OrrinAdapterRoot* root = OrrinLookupAdapter(hDevice);
  scope.root = root ? root : fallback;
  scope.pair[0] = hDevice;
  scope.context = scope.root ? scope.root->defaultContext : nullptr;
  return scope;
}

// Copies the handle and bring-up value from the device record into the kernel binding, and changes
// nothing if either is absent. It has to run before bOrrinUnregisterDevice, which frees the record
// read here.
void StoreBindingDevice(OrrinCallScope* scope) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  OrrinDeviceRecord* record = pOrrinFindDevice(scope, scope->pair);
  if (binding && record) {
    binding->hDevice = record->pair[0];
    binding->bringUpValue = record->bringUpValue;
  }
}

void DestroyHeaps(OrrinCallScope* scope) {
  for (ULONG heap : {0x1000u, 0x4000u, 0x2000u, 0x8000u}) vOrrinDestroyHeap(scope, heap);
}

// Drops the handles, the three binding pointers and the slot's flag bit together, so no half-bound
// slot remains. Clearing slot 1 removes bit value 2 and leaves bit value 1 of the other device
// alone.
void ClearSlot(OrrinAdapterRoot* root, int slot) {
  root->pairs[slot][0] = root->pairs[slot][1] = 0;
  root->copyEngineStates[slot] = root->bltDevices[slot] = root->bltContexts[slot] = nullptr;
  root->slotFlags &= ~(1u << slot);
}

}  // namespace

// Claims the slot for the scope's device and loads the bindings from its record into both the
// scope and the root. Without a record the three pointers become null, overwriting whatever the
// scope carried. This is why bOrrinInitialize calls it twice: early to claim the slot, and again
// once the record holds the bindings.
void vOrrinBindDeviceSlot(OrrinCallScope* scope, ULONG slotSelector) {
  OrrinAdapterRoot* root = scope->root;
  if (!root) return;
  const int slot = SlotIndex(slotSelector);
  root->slotFlags |= 1u << slot;
  root->pairs[slot][0] = scope->pair[0];
  root->pairs[slot][1] = scope->pair[1];
  const OrrinDeviceRecord* record = pOrrinFindDevice(scope, scope->pair);
  void* const* words = record ? record->binding : nullptr;
  for (int i = 0; i < 3; ++i) scope->binding[i] = words ? words[i] : nullptr;
  root->copyEngineStates[slot] = scope->binding[0];
  root->bltDevices[slot] = scope->binding[1];
  root->bltContexts[slot] = scope->binding[2];
}

// Adds the device record, or refills the existing one for the same handle pair, so repeated
// bring-up makes no duplicates. Since a reused record is reset before the copies below,
// driverCalls and binding must not point into that record.
BOOL bOrrinRegisterDevice(ULONG hDevice, ULONG second, ULONG bringUpValue, ULONG slotSelector, OrrinAdapterRoot* root,
                          void* const driverCalls[8], void* const binding[3]) {
  OrrinListHead* list = pOrrinList(root, kDeviceList);
  if (!list) return FALSE;
  auto* record = static_cast<OrrinDeviceRecord*>(pOrrinListFindObject(list, hDevice, second));
  const bool fresh = record == nullptr;
  if (fresh) {
    record = static_cast<OrrinDeviceRecord*>(OrrinAllocate(hDevice, second, sizeof(OrrinDeviceRecord)));
    if (!record) return FALSE;
  }
  *record = OrrinDeviceRecord{};
  record->pair[0] = hDevice;
  record->pair[1] = second;
  record->bringUpValue = bringUpValue;
  record->slotSelector = slotSelector;
  record->root = root;
  std::memcpy(record->driverCalls, driverCalls, sizeof record->driverCalls);
  for (int i = 0; i < 3; ++i) record->binding[i] = binding[i];
  // A reused record is already in the list. A new one that cannot be inserted is freed here, since
  // nothing else refers to it.
  if (fresh) {
    const ULONG pair[2] = {hDevice, second};
    if (!bOrrinListInsert(pair, list, hDevice, second, record)) {
      OrrinFree(hDevice, second, record);
      return FALSE;
    }
  }
  return TRUE;
}

// The record is reached through its node, so it is freed first and the node is removed after it.
BOOL bOrrinUnregisterDevice(const OrrinCallScope* scope) {
  OrrinListHead* list = pOrrinList(scope->root, kDeviceList);
  OrrinListNode* node = pOrrinListFind(list, scope->pair[0], scope->pair[1]);
  if (!node) return FALSE;
  OrrinFree(scope->pair[0], scope->pair[1], node->object);
  return bOrrinListRemove(scope->pair, list, node);
}

void vOrrinFreeDeviceList(const OrrinCallScope* scope) {
  vOrrinListFreeAll(scope->pair, pOrrinList(scope->root, kDeviceList), true);
}

// Bring-up has two phases. Up to the service binding, a failure returns at once because the later
// steps build on those results. From the display events on, the steps run regardless of earlier
// failures and their outcomes are combined. The device is registered only if they all succeed.
extern "C" EXPORT_API BOOL APIENTRY bOrrinInitialize(ULONG hDevice, ULONG bringUpValue, ULONG slotSelector,
                                                      OrrinAdapterRoot** cell) {
  if (!bOrrinCreateAdapterRoot(hDevice, cell)) return FALSE;
  OrrinCallScope scope{};
  scope.root = OrrinLookupAdapter(hDevice);
  if (!scope.root) return FALSE;
  scope.pair[0] = hDevice;
  scope.context = scope.root->defaultContext;
  // On a first bring-up there is no record yet, so this claims the slot with null bindings. When
  // bOrrinLookupDevice brings a known device up again, the old bindings come from its record.
  vOrrinBindDeviceSlot(&scope, slotSelector);

  bOrrinProbeExtendedQueries(&scope);
  if (!bOrrinQueryAdapter(&scope)) return FALSE;
  vOrrinReadSettings(&scope);

  // Filled by ulOrrinBindServices and handed on to bOrrinCreateDefaultContext, so the services
  // have to be bound before the context is made.
  ULONG flags[2] = {};
  if (ulOrrinSetBindingDevice(&scope, bringUpValue) != kOrrinOk ||
      ulOrrinBindServices(&scope, &flags[0], &flags[1]) != kOrrinOk) {
    ClearSlot(scope.root, SlotIndex(slotSelector));
    return FALSE;
  }
  ulOrrinProbeRelocation(&scope);

  BOOL result = bOrrinRegisterDisplayEvents(&scope);
  // The call stands left of && so that it still runs when an earlier step failed; swapping the
  // operands would skip it. The pool step below differs inside its brackets: the sizes are not
  // queried when the refresh fails.
  result = bOrrinCreateDefaultContext(&scope, flags[0], flags[1]) && result;
  result = (ulOrrinRefreshPools(&scope) == kOrrinOk && ulOrrinQueryPoolSizes(&scope, 0, nullptr) == kOrrinOk) &&
           result;
  result = bOrrinRegisterWorkQueueHandlers(&scope) && result;
  result = bOrrinCopyEngineSetup(&scope) && result;
  result = ulOrrinLayoutBringUp(&scope) == kOrrinOk && result;
  result = bOrrinBltSetup(&scope) && result;
  result = bOrrinSetupFpuSaveArea(&scope) && result;
  result = bOrrinRegisterResidencyHandler(&scope) && result;
  result = bOrrinSelectPatchWriter(&scope) && result;
  if (result) {
    // The record keeps its own snapshot of the driver calls. When the partner device is disabled
    // later, bDisableOrrinByHDevice installs the snapshot of a device that remains.
    void* calls[8];
    OrrinCopyDriverCalls(calls);
    if (!bOrrinRegisterDevice(hDevice, 0, bringUpValue, slotSelector, scope.root, calls, scope.binding)) return FALSE;
    // The record now exists, so this second binding copies its pointers into the root's slot,
    // where bOrrinLookupDevice reads them.
    vOrrinBindDeviceSlot(&scope, slotSelector);
  }
  return result;
}

// Takes down one device, and the adapter with it when no device record remains. The device's own
// registrations and engine state go first, then its record, and the list that is left decides
// between a partial and a full teardown.
extern "C" EXPORT_API BOOL APIENTRY bDisableOrrinByHDevice(ULONG hDevice, ULONG, ULONG slotSelector,
                                                            OrrinAdapterRoot** cell) {
  if (!cell || !*cell) return FALSE;
  OrrinCallScope scope = ScopeFor(hDevice, *cell);
  vOrrinBindDeviceSlot(&scope, slotSelector);
  // The order matters here: the record supplies these values and is freed by
  // bOrrinUnregisterDevice further down.
  StoreBindingDevice(&scope);
  vOrrinUnregisterDisplayEvents(&scope);
  vOrrinUnregisterEventHandlers(&scope, nullptr);
  vOrrinBltRelease(&scope);
  // Without an info block the family counts as 0, which takes the branch below 6 and releases the
  // copy engine if one is bound.
  const ULONG family = scope.root->info ? scope.root->info->family : 0;
  if (family < 6 && scope.binding[0]) bOrrinCopyEngineRelease(&scope);
  bOrrinUnregisterDevice(&scope);

  OrrinListHead* devices = pOrrinList(scope.root, kDeviceList);
  // Another device still uses the adapter, so the root, the heaps and the default context stay.
  // Its saved driver calls are made current again, with the size field set separately after the
  // copy.
  if (devices && devices->first) {
    const auto* remaining = static_cast<const OrrinDeviceRecord*>(devices->first->object);
    OrrinDriverCalls calls;
    std::memcpy(&calls, remaining->driverCalls, sizeof remaining->driverCalls);
    calls.size = kOrrinDriverCallsSize;
    bOrrinSetDriverCallsEx(&calls);
    const int slot = SlotIndex(slotSelector);
    OrrinAdapterRoot* root = scope.root;
    if (root->pairs[slot][0] == hDevice && root->pairs[slot][1] == 0) {
      // The device's own queue and client go back now: nothing closes them once its slot is clear.
      ulOrrinUnbindServices(&scope);
      ClearSlot(root, slot);
    }
    return TRUE;
  }
  // Last device: the shared parts go in dependency order. The root is destroyed at the end because
  // the steps before it work through scope.root, and its destruction also nulls the caller's cell.
  ulOrrinLayoutTeardown(&scope);
  vOrrinFreeFpuSaveArea(&scope);
  DestroyHeaps(&scope);
  bOrrinDestroyDefaultContext(&scope);
  ulOrrinUnbindServices(&scope);
  bOrrinDestroyAdapterRoot(hDevice, cell);
  return TRUE;
}

// Unlike bDisableOrrinByHDevice, this decides by slots and not by records: the adapter goes when
// the partner slot is empty. The heaps are destroyed and the services unbound before that check,
// so this happens even when the partner stays.
extern "C" EXPORT_API BOOL APIENTRY bDestroyOrrin(ULONG hDevice, ULONG, ULONG slotSelector, OrrinAdapterRoot** cell) {
  if (!cell || !*cell) return FALSE;
  OrrinCallScope scope = ScopeFor(hDevice, *cell);
  vOrrinBindDeviceSlot(&scope, slotSelector);
  vOrrinFreeFpuSaveArea(&scope);
  vOrrinUnregisterDisplayEvents(&scope);
  vOrrinUnregisterEventHandlers(&scope, nullptr);
  vOrrinBltRelease(&scope);
  const ULONG family = scope.root->info ? scope.root->info->family : 0;
  if (family >= 6) {
    ulOrrinLayoutTeardown(&scope);
  } else if (scope.binding[0]) {
    bOrrinCopyEngineRelease(&scope);
  }
  DestroyHeaps(&scope);
  ulOrrinUnbindServices(&scope);
  const int slot = SlotIndex(slotSelector);
  OrrinAdapterRoot* root = scope.root;
  ClearSlot(root, slot);
  // With two slots, 1 - slot names the partner: slot 0 checks slot 1 and the reverse. A nonzero
  // half of its pair is enough to keep the adapter.
  if (root->pairs[1 - slot][0] || root->pairs[1 - slot][1]) return TRUE;
  // The device list lives in the directory, so it is emptied before the root and its sub-objects
  // are destroyed.
  vOrrinFreeDeviceList(&scope);
  bOrrinDestroyDefaultContext(&scope);
  bOrrinDestroyAdapterRoot(hDevice, cell);
  return TRUE;
}

extern "C" EXPORT_API ULONG APIENTRY ulOrrinGetHeaderVersion() { return kOrrinHeaderVersion; }

// ---- link notifications ----

namespace {

// Returns the block to its unlinked state. The zero in valid is what stops pOrrinNewAllocation
// from making link handles and pOrrinLinkedAllocationContext from following member roots.
void ClearLink(OrrinKessaBlock* b) {
  b->valid = 0;
  b->memberCount = 0;
  std::memset(b->memberRoots, 0, sizeof b->memberRoots);
  b->linkWord = 0;
  std::memset(b->rowA, 0, sizeof b->rowA);
  std::memset(b->rowB, 0, sizeof b->rowB);
  std::memset(b->matrix, 0, sizeof b->matrix);
  std::memset(b->identifiers, 0, sizeof b->identifiers);
  b->valueC = b->valueD = 0;
  b->identifierCount = 0;
  std::memset(b->entries, 0, sizeof b->entries);
  std::memset(b->linkArea, 0, sizeof b->linkArea);
}

// The value itself takes entry 0 and the members follow from entry 1, so count members fill count
// + 1 entries: a count of 2 writes entries 0 to 2. Entries beyond that keep older values, so
// readers must check memberCount.
void SetMembers(OrrinKessaBlock* b, void* value, ULONG count, void* const* members) {
  b->valid = 1;
  b->memberCount = count;
  b->memberRoots[0] = static_cast<OrrinAdapterRoot*>(value);
  for (ULONG i = 0; i < count; ++i) b->memberRoots[1 + i] = static_cast<OrrinAdapterRoot*>(members[i]);
}

template <typename Config>
ULONG Notify(OrrinAdapterRoot* root, void* value, ULONG count, void* const* members, const Config* config,
             bool (*complete)(const Config*), void (*fill)(OrrinKessaBlock*, const Config*)) {
  // These two checks are the failing cases, and both leave the block as it was. An incomplete
  // notification, such as a null value, a zero count or a missing config, is instead taken as an
  // unlink: the block is cleared and the call succeeds.
  if (!root || !root->link) return kOrrinFailure;
  // Nine member roots fit the block: a larger count would run into the fields behind them.
  if (count > kOrrinKessaMaxCount) return kOrrinFailure;
  OrrinKessaBlock* b = root->link;
  if (value && count && members && config && complete(config)) {
    SetMembers(b, value, count, members);
    fill(b, config);
  } else {
    ClearLink(b);
  }
  return kOrrinOk;
}

// FillLink copies through both pointers, so a null in either turns the notification into an unlink
// instead.
bool CompleteLink(const KessaLinkConfig* c) { return c->areaBlock && c->identifiers; }

// Rebuilds the sixteen entries field by field because the source keeps them as plain word arrays
// in another order: words 0 and 1 come first, the bulk starts at word 2, and words 66 to 68 are
// placed singly.
void FillLink(OrrinKessaBlock* b, const KessaLinkConfig* c) {
  b->linkWord = c->linkWord;
  for (int e = 0; e < 16; ++e) {
    const ULONG* w = c->entries[e].words;
    OrrinKessaLinkEntry& out = b->entries[e];
    out.size = sizeof(OrrinKessaLinkEntry);
    out.word0 = w[0];
    out.value1 = w[1];
    // Only the low half is replaced. With 0x1111111122222222 stored and a source word of 5, the
    // result is 0x1111111100000005. After ClearLink the upper half is zero.
    out.value67 = (out.value67 & 0xFFFFFFFF00000000ull) | w[67];
    out.value68 = (out.value68 & 0xFFFFFFFF00000000ull) | w[68];
    std::memcpy(out.words, w + 2, sizeof out.words);
    out.word66 = w[66];
  }
  std::memcpy(b->linkArea, c->areaBlock + 5248, sizeof b->linkArea);
  for (int i = 0; i < 9; ++i) {
    b->rowA[i] = c->rowA[i];
    b->rowB[i] = c->rowB[i];
  }
  for (int i = 0; i < 81; ++i) b->matrix[i] = c->matrix[i];
  b->identifierCount = c->identifierCount;
  std::memcpy(b->identifiers, c->identifiers, sizeof b->identifiers);
  b->valueC = c->valueC;
  b->valueD = c->valueD;
}

bool CompleteLinkWa(const KessaLinkConfig_WA* c) { return c->block && c->identifiers; }

// Here the tables arrive inside one block at fixed offsets. The gaps must match the destination
// sizes: 72 from rowA to rowB and again to the matrix, then 648 up to the entries. Resizing one of
// those fields would make its copy read into the next table.
void FillLinkWa(OrrinKessaBlock* b, const KessaLinkConfig_WA* c) {
  b->linkWord = c->linkWord;
  // The entries are copied whole, so the source must already have the layout of
  // OrrinKessaLinkEntry, its size field included. FillLink sets that field itself.
  std::memcpy(b->entries, c->block + 800, sizeof b->entries);
  std::memcpy(b->linkArea, c->block + 5920, sizeof b->linkArea);
  std::memcpy(b->rowA, c->block + 8, sizeof b->rowA);
  std::memcpy(b->rowB, c->block + 80, sizeof b->rowB);
  std::memcpy(b->matrix, c->block + 152, sizeof b->matrix);
  b->identifierCount = c->identifierCount;
  std::memcpy(b->identifiers, c->identifiers, sizeof b->identifiers);
  // The high half is widened before the shift, otherwise its bits would be lost. High 1 and low 2
  // give 0x0000000100000002.
  b->valueC = static_cast<ULONGLONG>(c->valueCHigh) << 32 | c->valueCLow;
  b->valueD = static_cast<ULONGLONG>(c->valueDHigh) << 32 | c->valueDLow;
}

}  // namespace

extern "C" EXPORT_API ULONG APIENTRY vNotifyOrrinKessaLink(OrrinAdapterRoot* root, void* value, ULONG count,
                                                            void* const* members, const KessaLinkConfig* config) {
  return Notify(root, value, count, members, config, CompleteLink, FillLink);
}

extern "C" EXPORT_API ULONG APIENTRY vNotifyOrrinKessaLink_WA(OrrinAdapterRoot* root, void* value, ULONG count,
                                                               void* const* members,
                                                               const KessaLinkConfig_WA* config) {
  return Notify(root, value, count, members, config, CompleteLinkWa, FillLinkWa);
}
