// Adapter bring-up: the display driver's adapter queries, the registry settings and the floating-point
// save area.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

constexpr ULONG kMaxBody = 640;

// Only the header and the part of the body in use are sent: ulOrrinSendEscape passes 16 +
// bodySize, not the size of the frame.
struct EscapeFrame {
  ULONG header[4];
  BYTE body[kMaxBody];
};

ULONG ReplyWord(const BYTE* reply, ULONG offset) {
  ULONG v;
  std::memcpy(&v, reply + offset, sizeof v);
  return v;
}

struct ScopedReply {
  // The first dword of the reply carries its own size when the query is sent. n may be at most
  // kMaxBody, since size is what the callers pass as the length of bytes.
  explicit ScopedReply(ULONG n) : size(n) { std::memset(bytes, 0, sizeof bytes); std::memcpy(bytes, &size, 4); }
  ULONG size;
  BYTE bytes[kMaxBody];
};

}  // namespace

ULONG ulOrrinSendEscape(const OrrinCallScope* scope, ULONG subCode, const void* body, ULONG bodySize, void* reply,
                        ULONG replySize) {
  if (!scope || bodySize > kMaxBody) return 0;
  EscapeFrame frame{};
  frame.header[0] = 16;
  frame.header[1] = subCode;
  if (bodySize) std::memcpy(frame.body, body, bodySize);
  return OrrinCallEscape(scope->pair[0], 16 + bodySize, &frame, replySize, reply) == 0 ? 1 : 0;
}

BOOL bOrrinQuerySupport(const OrrinCallScope* scope, ULONG subCode, ULONG asked) {
  return ulOrrinSendEscape(scope, subCode, &asked, sizeof asked, nullptr, 0);
}

BOOL bOrrinProbeExtendedQueries(const OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  // The flag is dropped first and set only when all four sub-codes are supported. One flag later
  // switches the extended queries together, so partial support has to count as none.
  root->adapterFlags &= ~kRootExtendedQueries;
  for (ULONG asked : {kSubDisplayEx, kSubDisplayValueEx, kSubAdapterBlock, kSubTopology}) {
    if (!bOrrinQuerySupport(scope, kSubSupport, asked)) return FALSE;
  }
  root->adapterFlags |= kRootExtendedQueries;
  return TRUE;
}

ULONG ulOrrinAdapterFamily(ULONG familyType, ULONG chipCode) {
  switch (familyType) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      // Family type 3 is split by chip: 29, 60 to 63 and 65 become family 5, 56 to 59 family 4,
      // the rest 3. The result is not the driver's type number: type 6 with chip 81 gives 7.
      if (chipCode == 29 || (chipCode >= 60 && chipCode <= 63) || chipCode == 65) return 5;
      if (chipCode >= 56 && chipCode <= 59) return 4;
      return 3;
    case 6:
      return (chipCode == 81 || chipCode == 82 || chipCode == 85) ? 7 : 6;
    case 8:
      return 8;
    default:
      return 0;
  }
}

namespace {

BOOL QueryChip(const OrrinCallScope* scope, OrrinAdapterInfo* info) {
  ScopedReply r(64);
  if (!ulOrrinSendEscape(scope, kSubChip, nullptr, 0, r.bytes, r.size)) return FALSE;
  info->chipCode = ReplyWord(r.bytes, 12);
  info->chipWords[0] = ReplyWord(r.bytes, 16);
  info->chipWords[1] = ReplyWord(r.bytes, 24);
  info->chipWords[2] = ReplyWord(r.bytes, 28);
  info->familyType = ReplyWord(r.bytes, 44);
  info->family = ulOrrinAdapterFamily(info->familyType, info->chipCode);
  info->familyFlags = (info->family == 7 || info->family == 8) ? 1 : 0;
  return TRUE;
}

BOOL QueryBus(const OrrinCallScope* scope, OrrinAdapterInfo* info) {
  ScopedReply r(64);
  if (!ulOrrinSendEscape(scope, kSubBus, nullptr, 0, r.bytes, r.size)) return FALSE;
  const ULONG f = ReplyWord(r.bytes, 4);
  const ULONG kind = ReplyWord(r.bytes, 8);
  info->busVendor = kind == 1 ? kOrrinBusVendorKind1 : kind == 0x10000 ? kOrrinBusVendorKind10000 : kOrrinBusVendorOther;
  // The reply's bits are rearranged: bit 0 goes to bit 4, bits 2 to 4 to bits 0 to 2, bit 6 to bit
  // 3, and bit 5 stays. A reply word of 0x25 gives 0x31.
  info->busFlags = ((f & 0x1) << 4) | ((f >> 2) & 0x7) | (((f >> 6) & 1) << 3) | (f & 0x20);
  if (f & 0x20) {
    for (int i = 0; i < 4; ++i) info->busWords[i] = ReplyWord(r.bytes, 12 + 4 * i);
  }
  info->allocationAlignment = ReplyWord(r.bytes, 28);
  info->replyWord = ReplyWord(r.bytes, 32);
  return TRUE;
}

BOOL QueryCapability(const OrrinCallScope* scope, OrrinAdapterInfo* info) {
  ScopedReply r(88);
  if (!ulOrrinSendEscape(scope, kSubCapability, nullptr, 0, r.bytes, r.size)) return FALSE;
  info->capabilityWord = ReplyWord(r.bytes, 8);
  return TRUE;
}

BOOL QueryDisplay(const OrrinCallScope* scope, OrrinAdapterInfo* info, bool extended) {
  ScopedReply r(extended ? 192 : 96);
  if (!ulOrrinSendEscape(scope, extended ? kSubDisplayEx : kSubDisplay, nullptr, 0, r.bytes, r.size)) return FALSE;
  // The extended reply has a different layout, so the offsets change with the size: 72 and 88
  // instead of 16 and 24. The address arrives as one 32-bit word.
  info->registerBlock = reinterpret_cast<void*>(ReplyWord(r.bytes, extended ? 72 : 16));
  info->frameBufferValue = ReplyWord(r.bytes, extended ? 88 : 24);
  return TRUE;
}

BOOL QueryFeatures(const OrrinCallScope* scope, OrrinAdapterInfo* info, OrrinAdapterRoot* root, bool extended) {
  // This short form leaves gpuCount and gpuMask as they are; only the extended reply further down
  // sets them.
  if (!extended) {
    const ULONG body[16] = {64, 1, 1};
    ScopedReply r(320);
    if (!ulOrrinSendEscape(scope, kSubFeatures, body, sizeof body, r.bytes, r.size)) return FALSE;
    info->featureWord = ReplyWord(r.bytes, 284);
    return TRUE;
  }
  ULONG body[160] = {640, 1};
  ScopedReply r(640);
  if (!ulOrrinSendEscape(scope, kSubTopology, body, sizeof body, r.bytes, r.size)) return FALSE;
  const ULONG additional = ReplyWord(r.bytes, 20);
  // The manager keeps at most four GPUs (the mask's bits, the placement pointers): a larger count, or
  // one that wraps, is a malformed reply.
  if (additional >= kOrrinMaxGpus) return FALSE;
  info->featureWord = ReplyWord(r.bytes, 536);
  // The reply counts the GPUs besides the first: 1 gives a count of 2 and a mask of 3.
  root->gpuCount = additional + 1;
  root->gpuMask = (1u << root->gpuCount) - 1;
  return TRUE;
}

}  // namespace

BOOL bOrrinQueryAdapter(const OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  OrrinAdapterInfo* info = root->info;
  if (!info) return FALSE;
  const bool extended = root->adapterFlags & kRootExtendedQueries;
  BOOL ok = QueryChip(scope, info);
  // Each query stands before the && so that it runs even after an earlier one failed: info is
  // filled as far as the driver answers, and the result is TRUE only if all five succeeded.
  // bOrrinProbeExtendedQueries has to run before this function, since its flag picks the form of
  // the last two queries.
  ok = QueryBus(scope, info) && ok;
  ok = QueryCapability(scope, info) && ok;
  ok = QueryDisplay(scope, info, extended) && ok;
  ok = QueryFeatures(scope, info, root, extended) && ok;
  return ok;
}

BOOL bOrrinReadSetting(const OrrinCallScope* scope, const char* name, ULONG size, void* destination) {
  if (!name || !destination || (size != 4 && size != 16)) return FALSE;
  // The request body carries the address of this buffer, and the setting is read from it, not from
  // the reply. Going through a local buffer keeps the destination untouched when the read fails.
  BYTE value[16] = {};
  const ULONG body[16] = {64,
                          4,
                          reinterpret_cast<ULONG>(name),
                          size,
                          reinterpret_cast<ULONG>(value),
                          0,
                          0x80000002};
  ScopedReply r(64);
  if (!ulOrrinSendEscape(scope, kSubRegistryRead, body, sizeof body, r.bytes, r.size)) return FALSE;
  std::memcpy(destination, value, size);
  return TRUE;
}

void bOrrinReadSettingDefault(const OrrinCallScope* scope, const char* name, ULONG defaultValue, ULONG* destination) {
  if (!bOrrinReadSetting(scope, name, 4, destination)) *destination = defaultValue;
}

void vOrrinReadSettings(const OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  ULONG flags = 0;
  bOrrinReadSettingDefault(scope, "OrrinFlags", 0x34, &flags);
  // Only the bits under kRootSettingFlagsMask come from the registry; the others keep the state
  // they had.
  root->adapterFlags = (root->adapterFlags & ~kRootSettingFlagsMask) | (flags & kRootSettingFlagsMask);

  static constexpr const char* kPoolSizes[] = {"OrrinSizesFB", "OrrinSizesInvFB", "OrrinSizesUSWC",
                                               "OrrinSizesCacheable", "OrrinSizesCacheableFast"};
  for (ULONG pool = 1; pool <= 5; ++pool) {
    ULONG words[4];
    OrrinPoolRecord* record = pOrrinPoolRecord(scope, pool);
    // A pool without a record or a setting is skipped and keeps the sizes it had. Pool numbers
    // start at 1, the name list at 0.
    if (!record || !bOrrinReadSetting(scope, kPoolSizes[pool - 1], sizeof words, words)) continue;
    for (int i = 0; i < 4; ++i) record->sizes[i] = words[i];
  }

  // Takes the settings whose target is absent, so that each read still has somewhere to write.
  ULONG unused = 0;
  ULONG* submission = pOrrinSubmissionFlags(root);
  bOrrinReadSettingDefault(scope, "CvFlags", 0x8004, submission ? &submission[0] : &unused);
  bOrrinReadSettingDefault(scope, "CvFlagsEx", 0x80, submission ? &submission[1] : &unused);
  OrrinWorkQueue* queue = root->workQueue;
  bOrrinReadSettingDefault(scope, "CiuFlags1", 0x0D06803F, queue ? &queue->ciuFlags1 : &unused);
  bOrrinReadSettingDefault(scope, "CiuFlags2", 0x06194E07, queue ? &queue->ciuFlags2 : &unused);
  bOrrinReadSettingDefault(scope, "CiuFlagsDbg1", 0, queue ? &queue->ciuFlagsDbg1 : &unused);
  ULONG options = 0;
  bOrrinReadSettingDefault(scope, "CqFlags", 0x3F, &options);
  ulOrrinSetDeviceOptions(scope, &options);
}

ULONG ulOrrinRotation(const OrrinCallScope* scope, ULONG* degrees) {
  if (!scope || !scope->root || !degrees) return 0;
  const bool extended = scope->root->adapterFlags & kRootExtendedQueries;
  ScopedReply r(extended ? 192 : 96);
  if (!ulOrrinSendEscape(scope, extended ? kSubDisplayEx : kSubDisplay, nullptr, 0, r.bytes, r.size)) return 0;
  const ULONG code = ReplyWord(r.bytes, extended ? 108 : 52);
  // Codes 0 to 3 stand for quarter turns, so 3 gives 270. A larger code sets 0 degrees and returns
  // 0, while a failed query leaves *degrees alone.
  if (code > 3) {
    *degrees = 0;
    return 0;
  }
  *degrees = code * 90;
  return 1;
}

ULONG ulOrrinDisplayValue(const OrrinCallScope* scope, ULONG* out) {
  if (!scope || !scope->root || !out) return 0;
  const bool extended = scope->root->adapterFlags & kRootExtendedQueries;
  ScopedReply r(extended ? 64 : 96);
  if (!ulOrrinSendEscape(scope, extended ? kSubDisplayValueEx : kSubDisplayValue, nullptr, 0, r.bytes, r.size)) {
    return 0;
  }
  *out = ReplyWord(r.bytes, extended ? 24 : 16);
  return 1;
}

ULONG ulOrrinHasCapability(const OrrinCallScope* scope, ULONG type) {
  static constexpr ULONG kBits[] = {0, 0x80, 0x100, 0x200, 0x400, 0x200, 0x400, 0x800, 0x40};
  if (!scope || !scope->root || !scope->root->info || type == 0 || type > 8) return 0;
  // Returns the bit itself, not 1: type 1 yields 0x80. Types 3 and 5 share 0x200, 4 and 6 share
  // 0x400, and the unused entry 0 lets the type serve as the index.
  return scope->root->info->capabilityWord & kBits[type];
}

ULONG ulOrrinAllowedPools(OrrinCallScope* scope, ULONG refresh, ULONG* poolWord, ULONG* out) {
  if (!scope || !scope->root || !scope->root->info || !poolWord || !out) return kOrrinFailure;
  if (refresh) ulOrrinRefreshPools(scope);
  // Only the low byte names pools; the upper bits of the word pass through unchanged: 0x80000003
  // under a pool mask of 0x2 becomes 0x80000002. No pool left is not an error but kOrrinOk with
  // *out 0, so callers have to test both.
  const ULONG allowed = *poolWord & scope->root->info->poolMask & 0xFF;
  if (!allowed) {
    *out = 0;
    return kOrrinOk;
  }
  *poolWord = (*poolWord & ~0xFFu) | allowed;
  *out = 1;
  return kOrrinOk;
}

ULONG vOrrinSetAdapterIdentifier(const OrrinCallScope* scope, const BYTE* identifier) {
  if (!scope || !scope->root || !scope->root->info || !identifier) return kOrrinFailure;
  // The pointer is kept, not the bytes: all eight must stay in place as long as
  // ulOrrinAdapterIdentifier may copy them.
  scope->root->info->identifier = identifier;
  return kOrrinOk;
}

ULONG vOrrinSetPoolMask(const OrrinCallScope* scope, const ULONG* word) {
  if (!scope || !scope->root || !scope->root->info || !word) return kOrrinFailure;
  scope->root->info->poolMask = *word & 0xFF;
  return kOrrinOk;
}

ULONG vOrrinSetPoolFigures(const OrrinCallScope* scope, ULONG valueA, ULONG valueB, const ULONGLONG* figures1,
                           const ULONGLONG* figures2) {
  if (!scope || !scope->root || !scope->root->info || !figures1 || !figures2) return kOrrinFailure;
  OrrinAdapterInfo* info = scope->root->info;
  info->totalAvailable = static_cast<ULONGLONG>(valueB) << 32 | valueA;
  std::memcpy(info->poolFigures1, figures1, sizeof info->poolFigures1);
  std::memcpy(info->poolFigures2, figures2, sizeof info->poolFigures2);
  return kOrrinOk;
}

ULONG ulOrrinAdapterIdentifier(OrrinCallScope* scope, BYTE out[8]) {
  if (!scope || !scope->root || !scope->root->info || !out) return kOrrinFailure;
  OrrinAdapterInfo* info = scope->root->info;
  if (info->featureWord & 0x40000) return kOrrinFailure;
  // No kernel-services slot or record carries the identifier, so nothing fetches it: it is there only
  // once stored through vOrrinSetAdapterIdentifier.
  if (!info->identifier) {
    std::memset(out, 0, 8);
    return kOrrinFailure;
  }
  std::memcpy(out, info->identifier, 8);
  return kOrrinOk;
}

BOOL bOrrinSetupFpuSaveArea(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  if (root->saveArea) return TRUE;
  // Called without a buffer, EngSaveFloatingPointState returns the size it needs. saveArea is set
  // last, so a failure on the way leaves it null and a later call starts over, while a call after
  // success returns at once.
  root->saveAreaSize = EngSaveFloatingPointState(nullptr, 0);
  if (root->saveAreaSize == 0) return FALSE;
  const ULONG alignment = root->info ? root->info->allocationAlignment : 0;
  void* area = pOrrinAllocateMemoryBlock(scope, root->saveAreaSize, alignment);
  if (!area) return FALSE;
  std::memset(area, 0, root->saveAreaSize);
  root->saveArea = area;
  return TRUE;
}

void vOrrinFreeFpuSaveArea(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  if (!root || !root->saveArea) return;
  vOrrinFreeMemoryBlock(scope, root->saveArea);
  // Cleared so that a second call does nothing and a new setup allocates again.
  root->saveArea = nullptr;
}
