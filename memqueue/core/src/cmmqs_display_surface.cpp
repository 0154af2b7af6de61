#include "cmmqs_display_surface.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_window.h"

namespace {

constexpr ULONG kDataRecordSize = sizeof(CmmqsDisplayDataRecord);
constexpr ULONG kRegistrationKind = 0xA9;
constexpr ULONG kModeA = 6, kModeB = 3;  // what head switching sends

ULONG kindCodeOf(ULONG formatIndex) {
  switch (formatIndex) {
    case 2:
    case 8: return 2;
    case 3: return 3;
    case 4: return 4;
    case 6:
    case 7: return 6;
  }
  return 0;
}

struct ModeCodes {
  ULONG a, b;
};
ModeCodes modeCodesOf(ULONG formatIndex) {
  switch (formatIndex) {
    case 3: return {7, 3};
    case 4: return {6, 3};
    case 6: return {8, 1};
    case 7: return {10, 1};
  }
  return {0, 0};
}

CmmqsDevice* deviceOf(CmmqsDisplaySurfaceObject* object) { return object ? object->header.device : nullptr; }

CmmqsContext* trackedContext(CmmqsDevice* device, ULONG slot) {
  return device && device->contextList && (slot == 1 || slot == 2) ? device->contextList->slots[slot] : nullptr;
}

// The display surface of a tracked slot: its element-2 surface unless that is the reserved primary.
CmmqsSurface* slotSurface(CmmqsDevice* device, ULONG slot) {
  CmmqsContext* c = trackedContext(device, slot);
  if (!c || !device->surfaceManager) return nullptr;
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, c->values[2]));
  return s && !(s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY) ? s : nullptr;
}

ULONGLONG gpuAddressOf(const CmmqsSurface* s) {
  if (!s->main.heap || !s->main.block) return 0;
  const ULONG pool = ulCmmqsPoolOfHeap(s->main.heap);
  if (pool == CMMQS_POOL_SYSTEM_USWC || pool == CMMQS_POOL_SYSTEM_CACHEABLE) return 0;
  return s->main.heap->gpuAddress + s->main.block->offset;
}

bool setMode(CmmqsDevice* device, ULONG head, const CmmqsSurface* s, ModeCodes codes) {
  const ULONG record[5] = {head, static_cast<ULONG>(s->pitch), s->height, codes.a, codes.b};
  return bCmmqsDirectSetMode(&device->miniport, record);
}

template <typename F>
ULONG call(const ULONG* record, ULONG word, F&& invoke) {
  if (!record[word]) return 1;  // a missing routine counts as a refusal
  return invoke(record[word]);
}

ULONG callOpen(const ULONG* r) {
  return call(r, CMMQS_REG_OPEN, [&](ULONG fn) {
    return reinterpret_cast<PFN_CMMQS_REG_OPEN>(static_cast<ULONG_PTR>(fn))(r[CMMQS_REG_VALUE]);
  });
}
ULONG callEnable(const ULONG* r, ULONG on) {
  return call(r, CMMQS_REG_ENABLE, [&](ULONG fn) {
    return reinterpret_cast<PFN_CMMQS_REG_ENABLE>(static_cast<ULONG_PTR>(fn))(r[CMMQS_REG_VALUE], on);
  });
}
ULONG callBindHead(const ULONG* r, ULONG entryValue) {
  return call(r, CMMQS_REG_BIND_HEAD, [&](ULONG fn) {
    return reinterpret_cast<PFN_CMMQS_REG_BIND_HEAD>(static_cast<ULONG_PTR>(fn))(r[CMMQS_REG_VALUE], entryValue, 1);
  });
}
ULONG callSetSurface(const ULONG* r, const CmmqsDisplayDataRecord* data) {
  return call(r, CMMQS_REG_SET_SURFACE, [&](ULONG fn) {
    return reinterpret_cast<PFN_CMMQS_REG_SET_SURFACE>(static_cast<ULONG_PTR>(fn))(r[CMMQS_REG_VALUE], data);
  });
}
void callClose(const ULONG* r) {
  call(r, CMMQS_REG_CLOSE, [&](ULONG fn) {
    return reinterpret_cast<PFN_CMMQS_REG_CLOSE>(static_cast<ULONG_PTR>(fn))(r[CMMQS_REG_VALUE]);
  });
}

CmmqsDevice* entryDevice(CmmqsDisplayEntry* entry, CmmqsContext* context) {
  (void)entry;
  return context ? context->device : nullptr;
}

// The registration an activation works with: the context's, else the current context's.
const ULONG* registrationFor(CmmqsDisplayEntry* entry, CmmqsContext* context) {
  const ULONG* r = context ? pCmmqsFindRegistration(entry, ulCmmqsRegistrationKey(context)) : nullptr;
  if (r) return r;
  CmmqsContext* current = pCmmqsEntryCurrentContext(entry, entryDevice(entry, context));
  return current ? pCmmqsFindRegistration(entry, ulCmmqsRegistrationKey(current)) : nullptr;
}

void destroyNode(CmmqsDisplayRegistration* node) { vCmmqsDeleteObject(node); }

struct Job {
  ULONG head;
  CmmqsSurface* surface;
  bool on;
};

}  // namespace

ULONG ulCmmqsDisplayKind(const CmmqsContext* context) { return context ? context->reserved36[0] : 0; }
void vCmmqsSetDisplayKind(CmmqsContext* context, ULONG kind) { context->reserved36[0] = kind; }
ULONG ulCmmqsRegistrationKey(const CmmqsContext* context) { return context ? context->values[0] : 0; }

CmmqsDisplaySurfaceObject* pCmmqsCreateDisplaySurfaceObject(CmmqsDevice* device, bool callbackEntries) {
  auto* object = pCmmqsNewObject<CmmqsDisplaySurfaceObject>(device, device->memoryManager, 0, nullptr);
  if (!object) return nullptr;
  object->callbackEntries = callbackEntries;
  for (CmmqsDisplayEntry& e : object->entries) e.callbackForm = callbackEntries;
  return object;
}

void vCmmqsDestroyDisplaySurfaceObject(CmmqsDisplaySurfaceObject* object) {
  if (!object) return;
  for (CmmqsDisplayEntry& e : object->entries) vCmmqsDestroyRegistrations(&e);
  vCmmqsDeleteObject(object);
}

CmmqsDisplayEntry* pCmmqsEntryForContext(CmmqsDisplaySurfaceObject* object, CmmqsContext* context) {
  if (!object || !context) return nullptr;
  const ULONG kind = ulCmmqsDisplayKind(context);
  if (kind == 1 || kind == 2) return &object->entries[kind - 1];
  if (kind == 3) return object->callbackEntries ? pCmmqsEntryForBothHeads(object, context) : &object->entries[0];
  return nullptr;
}

CmmqsDisplayEntry* pCmmqsEntryForBothHeads(CmmqsDisplaySurfaceObject* object, CmmqsContext* context) {
  for (CmmqsDisplayEntry& e : object->entries)
    if (pCmmqsFindRegistration(&e, ulCmmqsRegistrationKey(context)) || *e.KindWord() == ulCmmqsDisplayKind(context))
      return &e;
  return &object->entries[0];
}

CmmqsContext* pCmmqsEntryCurrentContext(CmmqsDisplayEntry* entry, CmmqsDevice* device) {
  if (!entry->callbackForm) return entry->context;
  const ULONG word = *entry->KindWord();
  if (!word) return nullptr;
  for (ULONG slot = 1; slot <= 2; ++slot) {
    CmmqsContext* c = trackedContext(device, slot);
    if (c && ulCmmqsDisplayKind(c) == word) return c;
  }
  return nullptr;
}

void vCmmqsBindEntry(CmmqsDisplayEntry* entry, CmmqsContext* context, CmmqsSurface* surface, ULONG value) {
  entry->value = value;
  entry->active = 0;
  entry->surface = surface;
  entry->kindCode = kindCodeOf(surface->formatIndex);
  const LONG rect[4] = {0, 0, static_cast<LONG>(surface->width), static_cast<LONG>(surface->height)};
  std::memcpy(entry->rectangle, rect, sizeof rect);
  std::memcpy(entry->rectangleCopy, rect, sizeof rect);
  *entry->KindWord() = ulCmmqsDisplayKind(context);
  if (!entry->callbackForm) {
    entry->context = context;
    entry->flags = 0;
    return;
  }
  CmmqsDisplayDataRecord& d = entry->data;
  const ULONG kind = d.displayKind;
  d = CmmqsDisplayDataRecord{};
  d.size = kDataRecordSize;
  d.rectangleCopy = entry->rectangleCopy;
  d.rectangle = entry->rectangle;
  d.width = surface->width;
  d.height = surface->height;
  d.pitch = static_cast<ULONG>(surface->pitch);
  d.formatIndex = surface->formatIndex;
  d.displayKind = kind;
  d.tileMode = surface->tileMode;
  d.furtherWord = surface->pitchElements;
  d.gpuAddress = gpuAddressOf(surface);
  entry->registrationActive = 0;
}

void vCmmqsUnbindEntry(CmmqsDisplayEntry* entry) {
  entry->value = entry->kindCode = 0;
  entry->active = 0;
  entry->surface = nullptr;
  std::memset(entry->rectangle, 0, sizeof entry->rectangle);
  std::memset(entry->rectangleCopy, 0, sizeof entry->rectangleCopy);
  entry->context = nullptr;
  entry->flags = 0;
  entry->data = CmmqsDisplayDataRecord{};
  entry->registrationActive = 0;
  *entry->KindWord() = 0;
}

ULONG ulCmmqsHeadCount(CmmqsContext* context, CmmqsDevice* device) {
  const ULONG kind = ulCmmqsDisplayKind(context);
  if (kind == 3) return 2;
  if (kind != 1 && kind != 2) return 0;
  return slotSurface(device, 1) && slotSurface(device, 2) ? 1 : 0;
}

bool bCmmqsShowContextHeads(CmmqsContext* context, CmmqsDisplaySurfaceObject* object) {
  CmmqsDevice* device = deviceOf(object);
  if (!context || !device) return false;
  const ULONG n = ulCmmqsHeadCount(context, device);
  if (n && !(device->chip && ulCmmqsChipCall(device->chip, kChipReserved55))) return false;
  const ULONG own = context->displayIndex;
  const ULONG other = own == 1 ? 2 : 1;
  CmmqsDisplayEntry* mine = pCmmqsEntryForContext(object, context);
  Job jobs[2] = {};
  ULONG count = 0;
  if (n == 0 || n == 2) {
    if (mine && mine->active) return true;
    if (n == 0) {
      jobs[count++] = {ulCmmqsDisplayKind(context), slotSurface(device, own), false};
    } else {
      jobs[count++] = {1, slotSurface(device, own), false};
      jobs[count++] = {2, slotSurface(device, own), false};
    }
  } else {
    CmmqsDisplayEntry* e0 = &object->entries[0];
    CmmqsDisplayEntry* e1 = &object->entries[1];
    if (e0->active && e1->active) return true;
    if (!e0->active && !e1->active) {
      const bool firstIsOne = ulCmmqsDisplayKind(context) != 2;
      jobs[count++] = {firstIsOne ? 1u : 2u, slotSurface(device, own), false};
      jobs[count++] = {firstIsOne ? 2u : 1u, slotSurface(device, other), false};
    } else {
      CmmqsDisplayEntry* on = e0->active ? e0 : e1;
      const ULONG onHead = *on->KindWord();
      jobs[count++] = {onHead, on->surface, true};
      CmmqsSurface* s = pCmmqsEntryCurrentContext(on, device) == context ? slotSurface(device, other)
                                                                          : slotSurface(device, own);
      jobs[count++] = {onHead == 1 ? 2u : 1u, s, false};
    }
  }
  bool sent = false;
  for (ULONG i = 0; i < count; ++i) {
    if (jobs[i].on) continue;
    if (!jobs[i].surface) return false;
    if (!setMode(device, jobs[i].head - 1, jobs[i].surface, {kModeA, kModeB})) return false;
    ulCmmqsDirectReset(&device->miniport, jobs[i].head);
    sent = true;
  }
  return sent;
}

bool bCmmqsSetEntryMode(CmmqsDisplayEntry* entry, CmmqsDevice* device) {
  if (!entry->surface || !device) return false;
  const ULONG kind = *entry->KindWord();
  const ModeCodes codes = modeCodesOf(entry->surface->formatIndex);
  if (!setMode(device, kind == 3 ? 0 : kind - 1, entry->surface, codes)) return false;
  if (kind == 3 && !setMode(device, 1, entry->surface, codes)) {
    ulCmmqsDirectReset(&device->miniport, 1);
    return false;
  }
  entry->active = 1;
  return true;
}

void vCmmqsResetEntryHeads(CmmqsDisplaySurfaceObject* object, CmmqsDisplayEntry* entry) {
  CmmqsDevice* device = deviceOf(object);
  if (!device) return;
  const ULONG kind = *entry->KindWord();
  if (kind == 3) {
    ulCmmqsDirectReset(&device->miniport, 1);
    ulCmmqsDirectReset(&device->miniport, 2);
  } else {
    ulCmmqsDirectReset(&device->miniport, kind);
  }
  entry->active = 0;
}

// --- Registrations -------------------------------------------------------------------------

const ULONG* pCmmqsFindRegistration(CmmqsDisplayEntry* entry, ULONG key) {
  for (void* n = entry->registrations.first; n; n = CmmqsRegistrationLinks::next(n)) {
    auto* node = static_cast<CmmqsDisplayRegistration*>(n);
    if (node->key == key) return node->record;
  }
  return nullptr;
}

void vCmmqsRemoveRegistrations(CmmqsDisplayEntry* entry, CmmqsContext* context) {
  // Only the caller's own registrations: a key of 0 names none.
  const ULONG key = ulCmmqsRegistrationKey(context);
  if (!key) return;
  for (void* n = entry->registrations.first; n;) {
    void* next = CmmqsRegistrationLinks::next(n);
    auto* node = static_cast<CmmqsDisplayRegistration*>(n);
    if (node->key == key) {
      CmmqsRegistrationLinks::Unlink(&entry->registrations, node);
      destroyNode(node);
    }
    n = next;
  }
}

void vCmmqsDestroyRegistrations(CmmqsDisplayEntry* entry) {
  while (void* n = entry->registrations.first) {
    CmmqsRegistrationLinks::Unlink(&entry->registrations, n);
    destroyNode(static_cast<CmmqsDisplayRegistration*>(n));
  }
}

bool bCmmqsAddRegistration(CmmqsDisplayEntry* entry, const ULONG* record, CmmqsContext* context) {
  const ULONG key = ulCmmqsRegistrationKey(context);
  const ULONG kind = ulCmmqsDisplayKind(context);
  if (!key || !kind || !context->device) return false;
  if (*entry->KindWord() && *entry->KindWord() != kind) return false;
  vCmmqsRemoveRegistrations(entry, context);
  if (kind != 3)
    for (void* n = entry->registrations.first; n; n = CmmqsRegistrationLinks::next(n)) {
      const ULONG other = static_cast<CmmqsDisplayRegistration*>(n)->displayKind;
      if (other != 3 && other != kind) return false;
    }
  CmmqsDevice* device = context->device;
  auto* node = pCmmqsNewObject<CmmqsDisplayRegistration>(device, device->memoryManager, kRegistrationKind, nullptr);
  if (!node) return false;
  std::memcpy(node->record, record, sizeof node->record);
  node->key = key;
  node->displayKind = kind;
  CmmqsRegistrationLinks::PushFront(&entry->registrations, node);
  return true;
}

bool bCmmqsActivateRegistration(CmmqsDisplayEntry* entry, CmmqsContext* context) {
  const ULONG* r = registrationFor(entry, context);
  if (!r) return entry->registrationActive != 0;
  entry->registrationActive = 0;
  if (callOpen(r)) return false;
  if (callBindHead(r, entry->value) || callSetSurface(r, &entry->data) || callEnable(r, 1)) {
    callClose(r);
    return false;
  }
  entry->registrationActive = 1;
  return true;
}

void vCmmqsDeactivateRegistration(CmmqsDisplayEntry* entry, CmmqsContext* context) {
  if (entry->registrationActive)
    if (const ULONG* r = registrationFor(entry, context)) {
      callEnable(r, 0);
      callClose(r);
    }
  entry->registrationActive = 0;
}

bool ulCmmqsOp24(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, const ULONG* record) {
  CmmqsDisplayEntry* entry = pCmmqsEntryForContext(object, context);
  if (!record || !record[CMMQS_REG_VALUE] || !entry) return false;
  bCmmqsAddRegistration(entry, record, context);
  return entry->active ? bCmmqsActivateRegistration(entry, context) : true;
}

void vCmmqsOp24Release(CmmqsDisplaySurfaceObject* object, CmmqsContext* context) {
  CmmqsDisplayEntry* entry = pCmmqsEntryForContext(object, context);
  if (!entry) return;
  // Deactivate while the registration can still be found, so its enable and close are called.
  const bool last = entry->registrations.first &&
                    !CmmqsRegistrationLinks::next(entry->registrations.first) &&
                    pCmmqsFindRegistration(entry, ulCmmqsRegistrationKey(context));
  if (last) vCmmqsDeactivateRegistration(entry, context);
  vCmmqsRemoveRegistrations(entry, context);
}

bool bCmmqsChangeDisplayKind(CmmqsContext* context, ULONG kind) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsDisplaySurfaceObject* object = device ? device->displaySurface : nullptr;
  const ULONG current = ulCmmqsDisplayKind(context);
  if (!object || !object->callbackEntries || !current || !kind || kind == current || kind == 3) return false;
  CmmqsDisplayEntry* entry = pCmmqsEntryForContext(object, context);
  const ULONG* found = entry ? pCmmqsFindRegistration(entry, ulCmmqsRegistrationKey(context)) : nullptr;
  if (!found) return false;
  ULONG copy[CMMQS_REGISTRATION_WORDS];
  std::memcpy(copy, found, sizeof copy);
  vCmmqsRemoveRegistrations(entry, context);
  vCmmqsSetDisplayKind(context, kind);
  return ulCmmqsOp24(object, context, copy);
}

// --- Switching entries on and off ----------------------------------------------------------

namespace {

// The chip's operation once, or once per head for a both-heads entry with the kind word naming
// each head in turn; `between` runs after the first head's call.
template <typename Between>
void perHead(CmmqsDisplayEntry* entry, CmmqsChip* chip, ULONG slot, ULONG_PTR argument, Between between) {
  auto once = [&] { ulCmmqsChipCall(chip, slot, reinterpret_cast<ULONG_PTR>(entry), argument); };
  if (entry->displayKind != 3) return once();
  entry->displayKind = 1;
  once();
  between();
  entry->displayKind = 2;
  once();
  entry->displayKind = 3;
}

}  // namespace

bool bCmmqsEntryOptionsTest(const CmmqsDisplayEntry* entry) {
  return entry->callbackForm ? entry->registrationActive != 0 : (entry->flags & CMMQS_CHIP_ENTRY_OPTIONS) != 0;
}

bool bCmmqsSwitchEntryOn(CmmqsDisplayEntry* entry, CmmqsDevice* device, CmmqsContext* context) {
  if (entry->callbackForm) return bCmmqsActivateRegistration(entry, context);
  if (!device || !device->chip) return false;
  perHead(entry, device->chip, kChipReserved91, 1, [&] { entry->flags &= ~((1u << 1) | (1u << 2)); });
  return true;
}

void vCmmqsSwitchEntryOff(CmmqsDisplayEntry* entry, CmmqsDevice* device, CmmqsContext* context) {
  if (entry->callbackForm) return vCmmqsDeactivateRegistration(entry, context);
  if (!device || !device->chip) return;
  perHead(entry, device->chip, kChipReserved91, 0, [&] { entry->flags |= (1u << 1) | (1u << 2); });
}

void vCmmqsUpdateEntry(CmmqsDisplayEntry* entry, CmmqsDevice* device) {
  if (entry->callbackForm || !device || !device->chip) return;
  perHead(entry, device->chip, kChipReserved92, 0, [&] { entry->flags &= ~1u; });
}

void vCmmqsRefreshEntry(CmmqsContext* context) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsDisplayEntry* entry = device ? pCmmqsEntryForContext(device->displaySurface, context) : nullptr;
  if (!entry || pCmmqsEntryCurrentContext(entry, device) != context || !bCmmqsEntryOptionsTest(entry)) return;
  bCmmqsSwitchEntryOn(entry, device, context);
}

// --- Showing a surface on its heads ------------------------------------------------------------

bool bCmmqsShowSurface(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, CmmqsSurface* surface, ULONG value) {
  CmmqsDisplayEntry* entry = surface ? pCmmqsEntryForContext(object, context) : nullptr;
  CmmqsDevice* device = deviceOf(object);
  if (!entry || !device) return false;
  vCmmqsBindEntry(entry, context, surface, value);
  if (!bCmmqsSetEntryMode(entry, device)) vCmmqsUnbindEntry(entry);
  if (!entry->active) return false;
  const LONG* r = entry->rectangle;
  const LONG area[4] = {r[0], r[1], r[0] + r[2], r[1] + r[3]};
  ulCmmqsHandSurfaceToEngine(area, surface, entry->kindCode, value, device->surfaceManager);
  if (CmmqsChip* chip = device->chip) {
    // The head must not scan out the surface before the fill has landed.
    chip->state |= CMMQS_CHIP_FLUSH_PENDING;
    bCmmqsChipWaitIdle(chip, true);
  }
  vCmmqsUpdateEntry(entry, device);
  return bCmmqsSwitchEntryOn(entry, device, context);
}

void vCmmqsStopShowingSurface(CmmqsSurfaceManager* manager, CmmqsDisplaySurfaceObject* object, CmmqsSurface* surface) {
  if (manager) vCmmqsReleaseWindowSurfaces(manager);
  CmmqsDevice* device = deviceOf(object);
  if (!device || !surface) return;
  for (CmmqsDisplayEntry& e : object->entries) {
    if (e.surface != surface) continue;
    CmmqsContext* current = pCmmqsEntryCurrentContext(&e, device);
    if (current && e.active) {
      vCmmqsSwitchEntryOff(&e, device, current);
      vCmmqsResetEntryHeads(object, &e);
    }
    // Unbound in every case: the entry must not keep a surface whose backing is gone.
    vCmmqsUnbindEntry(&e);
    return;
  }
}

// --- The window repaint's operations ------------------------------------------------------------

namespace {

void ordered(const LONG* in, LONG* out) {
  out[0] = in[2] < in[0] ? in[2] : in[0];
  out[2] = in[2] < in[0] ? in[0] : in[2];
  out[1] = in[3] < in[1] ? in[3] : in[1];
  out[3] = in[3] < in[1] ? in[1] : in[3];
}

// Every live 0xE00 surface of the manager's own client without a per-display tag, then the first
// such 0xF00 one.
template <typename F>
void eachOwnRepaintSurface(CmmqsSurfaceManager* m, F f) {
  CmmqsClient* own = m ? m->ownClient : nullptr;
  if (!own) return;
  auto usable = [](const CmmqsSurface* s, ULONG type) {
    return (s->flags & CMMQS_SURF_TYPE_MASK) == type && !(s->flags & CMMQS_SURF_RELEASED) && !s->perDisplayTag;
  };
  for (void* e = own->surfaces.first; e; e = CmmqsSurfaceLinks::next(e))
    if (usable(static_cast<CmmqsSurface*>(e), 0xE00)) f(static_cast<CmmqsSurface*>(e));
  for (void* e = own->surfaces.first; e; e = CmmqsSurfaceLinks::next(e))
    if (usable(static_cast<CmmqsSurface*>(e), 0xF00)) {
      f(static_cast<CmmqsSurface*>(e));
      return;
    }
}

}  // namespace

void vCmmqsFillDisplay(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, const LONG rectangle[4]) {
  CmmqsDevice* device = deviceOf(object);
  CmmqsDisplayEntry* entry = device && rectangle ? pCmmqsEntryForContext(object, context) : nullptr;
  if (!entry) return;
  LONG r[4];
  ordered(rectangle, r);
  CmmqsSurfaceManager* m = device->surfaceManager;
  if (entry->surface) ulCmmqsHandSurfaceToEngine(r, entry->surface, entry->kindCode, entry->value, m);
  eachOwnRepaintSurface(m, [&](CmmqsSurface* s) {
    ulCmmqsHandSurfaceToEngine(r, s, ulCmmqsPoolGroup(ulCmmqsPoolOfHeap(s->main.heap)), 0, m);
  });
}

void vCmmqsCopyDisplay(const LONG destination[2], CmmqsContext* context, CmmqsDisplaySurfaceObject* object,
                       const LONG rectangle[4]) {
  CmmqsDevice* device = deviceOf(object);
  CmmqsDisplayEntry* entry = device && rectangle && destination ? pCmmqsEntryForContext(object, context) : nullptr;
  if (!entry) return;
  LONG from[4];
  ordered(rectangle, from);
  const LONG to[4] = {destination[0], destination[1], destination[0] + (from[2] - from[0]),
                      destination[1] + (from[3] - from[1])};
  CmmqsSurfaceManager* m = device->surfaceManager;
  if (entry->surface) ulCmmqsHandSurfacePairToEngine(from, entry->surface, to, entry->surface, m);
  eachOwnRepaintSurface(m, [&](CmmqsSurface* s) { ulCmmqsHandSurfacePairToEngine(from, s, to, s, m); });
}

CmmqsSurface* pCmmqsMakeWindowSurface(const LONG rectangle[4], CmmqsSurface* source, CmmqsContext* context) {
  CmmqsDevice* device = context ? context->device : nullptr;
  CmmqsSurfaceManager* m = device ? device->surfaceManager : nullptr;
  if (!rectangle || !source || !m || !m->ownClient) return nullptr;
  // A rectangle turned inside out has no window to hold.
  if (rectangle[2] <= rectangle[0] || rectangle[3] <= rectangle[1]) return nullptr;
  CmmqsCreationRecord record{};
  record.placementFlags = CMMQS_WINDOW_SURFACE_PLACEMENT;
  const ULONGLONG width = static_cast<ULONGLONG>(static_cast<LONGLONG>(rectangle[2]) - rectangle[0]);
  const ULONG height = static_cast<ULONG>(static_cast<LONGLONG>(rectangle[3]) - rectangle[1]);
  record.width = static_cast<ULONG>(width);
  record.thirdSize = record.height = height;
  record.bitsPerElement = source->bitsPerElement;
  record.alignment = source->record.alignment;
  record.tileMode = source->tileMode;
  record.formatIndex = source->formatIndex;
  ULONGLONG pitch = 0;
  record.size = ullCmmqsSurfaceSize(record.bitsPerElement, 256, 1, width, height, &pitch);
  record.pitch = pitch;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG status = 0;
    if (CmmqsSurface* s = pCmmqsPlaceSurface(m, m->ownClient, &record, nullptr, CMMQS_WINDOW_SURFACE_POOLS, &status,
                                             true)) {
      s->record = record;
      return s;
    }
    if (attempt == 0 && !bCmmqsReleaseUnlockableWindowSurfaces(m)) break;
  }
  return nullptr;
}
