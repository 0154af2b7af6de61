// Pool information: the memory manager's memory configuration (second revision) or heap information
// (first revision) turned into the pool records and the adapter's pool summary, and the pool usage.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "services.h"

namespace {

// Reads pool sizes and usage from the memory manager, whose two revisions use different opcodes
// and reply layouts. ReadPool brings either configuration reply into one PoolFigures form;
// WritePools turns that into the pool records and adapter summary, and FillSizes into the caller's
// record. Usage takes a separate path that fills only the caller's record. The small First and
// Second functions fix the revision, and vOrrinInstallPoolOps puts one set of them into a
// context's operations.
constexpr ULONG kOpHeapInfo = 0x0A;
constexpr ULONG kOpPoolUsageFirst = 0x0F;
constexpr ULONG kOpPoolUsageSecond = 0x21;
constexpr ULONG kOpMemoryConfig = 0x22;
// The larger of the two configuration replies. Callers size their buffer by it so that the same
// buffer serves both revisions.
constexpr ULONG kMemoryConfigBytes = 1848;
constexpr ULONG kHeapInfoBytes = 352;
constexpr ULONG kUsageBytesSecond = 212;
constexpr ULONG kUsageBytesFirst = 112;
constexpr ULONG kConfigEntryBytes = 104;
constexpr ULONG kNone = 0xFFFFFFFF;

// One row per pool type: its pool code, its entry in the second revision's configuration, and its
// bit in a usage request.
struct PoolConversion {
  ULONG code;
  ULONG entry;
  ULONG mask;
};
// Types 0 and 6 have no pool behind them: entry 15 and mask 0 mark that. ulOrrinPoolType holds the
// reverse of the code column and must change along with it.
constexpr PoolConversion kConversions[9] = {
    {0, 15, 0},       {1, 0, 0x1},     {6, 5, 0x2},     {7, 6, 0x20},  {8, 7, 0x80},
    {9, 8, 0x100},    {0, 15, 0},      {10, 9, 0x400},  {11, 10, 0x200},
};

// First-revision heap information: byte offsets per pool type (kNone where the pool has no such word).
struct HeapInfoRow {
  ULONG size;
  ULONG reserved;
  ULONG present;
  ULONG perPool;
  ULONG kept;
};
// Columns follow HeapInfoRow. Pools 7 and 8 use the same offset for size and kept, so both figures
// come from one word.
constexpr HeapInfoRow kHeapInfo[9] = {
    {kNone, kNone, kNone, kNone, kNone},  // 0: no placement
    {8, 152, 12, 140, 288},
    {188, 348, 192, 280, 292},
    {200, 216, 204, kNone, 296},
    {228, 236, 232, kNone, 304},
    {260, 268, 264, kNone, 308},
    {kNone, kNone, kNone, kNone, kNone},  // 6: not backed by a memory-manager pool
    {332, kNone, 336, kNone, 332},
    {316, kNone, 320, kNone, 316},
};

// Pool usage: the two reply offsets per pool type, second and first revision; the second revision's
// pools 7 and 8 report 32-bit values.
constexpr ULONG kUsageSecond[9][2] = {{0, 0},   {8, 16},   {24, 32},   {64, 72}, {100, 108},
                                      {116, 124}, {0, 0},  {140, 144}, {132, 136}};
// Offset 0 means there is no value to read, which QueryPoolUsage turns into 0.
constexpr ULONG kUsageFirst[9][2] = {{0, 0},  {4, 8},  {12, 16}, {44, 48}, {72, 76},
                                     {80, 84}, {0, 0}, {96, 100}, {88, 92}};

// Has to be checked before ReadPool, because the first revision's rows for types 0 and 6 hold
// kNone in place of usable offsets.
bool Backed(ULONG type) { return type >= 1 && type <= 8 && type != 6; }

// Entries follow a 16-byte header. Type 2 is entry 5, so it starts at 16 + 5 * 104 = 536.
const BYTE* ConfigEntry(const BYTE* config, ULONG type) {
  return config + 16 + kConfigEntryBytes * ulOrrinPoolEntry(type);
}

// What one pool reports, read from either reply layout.
struct PoolFigures {
  // The zero defaults matter in the second revision, where only types 1 and 2 get a perPool value.
  ULONGLONG size = 0;
  ULONGLONG reserved = 0;
  ULONGLONG present = 0;
  ULONG perPool = 0;
  ULONGLONG kept = 0;
};

PoolFigures ReadPool(const BYTE* reply, bool second, ULONG type) {
  PoolFigures f;
  if (second) {
    const BYTE* e = ConfigEntry(reply, type);
    f.size = OrrinReplyWide(e, 0);
    f.present = OrrinReplyWide(e, 8);
    // The wide entry holds present before reserved, the other way round from the order of the
    // fields in PoolFigures.
    f.reserved = OrrinReplyWide(e, 16);
    f.kept = OrrinReplyWide(e, 24);
    if (type == 1) f.perPool = OrrinReplyWord(reply, 1696);
    if (type == 2) f.perPool = OrrinReplyWord(reply, 1700);
    return f;
  }
  const HeapInfoRow& row = kHeapInfo[type];
  f.size = OrrinReplyWord(reply, row.size);
  f.present = OrrinReplyWord(reply, row.present);
  f.reserved = row.reserved == kNone ? 0 : OrrinReplyWord(reply, row.reserved);
  f.perPool = row.perPool == kNone ? 0 : OrrinReplyWord(reply, row.perPool);
  f.kept = OrrinReplyWord(reply, row.kept);
  return f;
}

// The reply buffer must hold 1848 bytes for the second revision and 352 for the first.
ULONG AskConfiguration(OrrinKernelBinding* binding, bool second, BYTE* reply) {
  return ulOrrinMapStatus(second ? ulOrrinMmRequest(binding, kOpMemoryConfig, 0, nullptr, kMemoryConfigBytes, reply)
                                 : ulOrrinMmRequest(binding, kOpHeapInfo, 0, nullptr, kHeapInfoBytes, reply));
}

void NoteFrameBuffer(OrrinAdapterInfo* info, const BYTE* reply, bool second) {
  if (!info) return;
  if (second) {
    // These offsets fall inside the first configuration entry, which belongs to pool type 1.
    info->frameBufferBase = OrrinReplyWide(reply, 16 + 32);
    info->frameBufferValue = OrrinReplyWord(reply, 16 + 48);
  } else {
    info->frameBufferBase = OrrinReplyWord(reply, 16);
    info->frameBufferValue = OrrinReplyWord(reply, 56);
  }
}

// Writes the pool records and the adapter summary from a configuration reply; 23 without adapter
// information.
ULONG WritePools(OrrinCallScope* scope, const BYTE* reply, bool second, bool keptFallback) {
  ULONGLONG total = 0, available = 0;
  ULONGLONG availableOf[kOrrinPoolRecords] = {};
  ULONGLONG keptOf[kOrrinPoolRecords] = {};
  for (ULONG type = 1; type <= 8; ++type) {
    if (!Backed(type)) continue;
    OrrinPoolRecord* record = pOrrinPoolRecord(scope, type);
    // A pool without a record is left out of the totals as well.
    if (!record) continue;
    const PoolFigures f = ReadPool(reply, second, type);
    record->sizes[0] = f.size;
    record->sizes[1] = f.reserved;
    record->sizes[2] = f.perPool;
    record->sizes[3] = 0;
    record->lockBudget = ulOrrinLockBudget(f.size);
    // The first revision's pools 7 and 8 have no reserved word: all of their size is available.
    availableOf[type] = f.size >= f.reserved ? f.size - f.reserved : 0;
    keptOf[type] = f.kept;
    total += f.size;
    available += availableOf[type];
  }
  // Used by size queries and not by refreshes: when pool 3 reports nothing kept, its available
  // size stands in.
  if (keptFallback && keptOf[3] == 0) keptOf[3] = availableOf[3];
  OrrinAdapterInfo* info = scope->root ? scope->root->info : nullptr;
  // By now the pool records have been written; only the summary is missing when this fails.
  if (!info) return kOrrinFailure;
  NoteFrameBuffer(info, reply, second);
  info->totalPoolSize = total;
  return vOrrinSetPoolFigures(scope, static_cast<ULONG>(available), static_cast<ULONG>(available >> 32), availableOf,
                              keptOf);
}

// Sets bit type - 1 for each pool that is present, so pools 1, 2 and 3 give 0x7. This numbering
// differs from ulOrrinPoolMask, where pool 3 is 0x20.
ULONG PoolMask(const BYTE* reply, bool second) {
  ULONG mask = 0;
  for (ULONG type = 1; type <= 8; ++type) {
    if (!Backed(type)) continue;
    if (ReadPool(reply, second, type).present) mask |= 1u << (type - 1);
  }
  return mask;
}

bool WideContext(const OrrinCallScope* scope) {
  return scope->context && (scope->context->contextFlags & kContextWide);
}

// Fills the width of the output record that the context does not read from the one it does.
void MirrorWidths(const OrrinCallScope* scope, OrrinPoolSizes* out, bool second, bool withSecond) {
  // Only a mismatch needs work: a second-revision reply fills the 64-bit fields, which a context
  // without the wide flag does not read. Narrowing keeps the low 32 bits. withSecond is false for
  // usage, which does not produce that field.
  if (second && !WideContext(scope)) {
    out->first = static_cast<ULONG>(out->first64);
    if (withSecond) out->second = static_cast<ULONG>(out->second64);
    out->third = static_cast<ULONG>(out->third64);
  } else if (!second && WideContext(scope)) {
    out->first64 = out->first;
    if (withSecond) out->second64 = out->second;
    out->third64 = out->third;
  }
}

void ClearSizes(OrrinPoolSizes* out) {
  out->first = out->second = out->third = out->extra = out->zero20 = out->zero24 = 0;
  out->first64 = out->second64 = out->third64 = out->zero88 = out->zero96 = 0;
}

void FillSizes(OrrinCallScope* scope, const BYTE* reply, bool second, ULONG type, OrrinPoolSizes* out) {
  // Clearing first means a type without a pool returns zeros and not the caller's old contents.
  ClearSizes(out);
  if (!Backed(type)) return;
  const PoolFigures f = ReadPool(reply, second, type);
  if (second) {
    out->first64 = f.size;
    out->second64 = f.reserved;
    out->third64 = f.present;
  } else {
    // These figures were read as 32-bit words, so the casts lose nothing.
    out->first = static_cast<ULONG>(f.size);
    out->second = static_cast<ULONG>(f.reserved);
    out->third = static_cast<ULONG>(f.present);
  }
  out->extra = f.perPool;
  // A query for pool 1 also refreshes the adapter's frame-buffer value, from the same offsets as
  // NoteFrameBuffer.
  if (type == 1 && scope->root->info) scope->root->info->frameBufferValue = second ? OrrinReplyWord(reply, 16 + 48) : OrrinReplyWord(reply, 56);
  MirrorWidths(scope, out, second, true);
}

// Nothing is written to the pool records unless the request succeeded, so a failed refresh keeps
// the earlier figures.
ULONG RefreshPools(OrrinCallScope* scope, bool second) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  BYTE reply[kMemoryConfigBytes];
  const ULONG status = AskConfiguration(binding, second, reply);
  if (status != kOrrinOk) return status;
  return WritePools(scope, reply, second, false);
}

ULONG QueryPoolSizes(OrrinCallScope* scope, ULONG type, void* out, bool second) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  BYTE reply[kMemoryConfigBytes];
  const ULONG status = AskConfiguration(binding, second, reply);
  if (status != kOrrinOk) return status;
  // Type 0 asks for the mask of present pools and leaves the caller's record untouched.
  if (type == 0) {
    const ULONG mask = PoolMask(reply, second);
    vOrrinSetPoolMask(scope, &mask);
  } else if (out) {
    FillSizes(scope, reply, second, type, static_cast<OrrinPoolSizes*>(out));
  }
  // The returned status is that of the summary update, so a failure here can come after the
  // caller's record was already filled.
  return WritePools(scope, reply, second, true);
}

ULONG QueryPoolUsage(OrrinCallScope* scope, ULONG type, ULONG include, void* out, bool second) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  // Word 0 is the request size, 4 words of 4 bytes. A type without a pool contributes no mask bit,
  // and a nonzero include adds 0x10000000.
  ULONG request[4] = {16, ulOrrinPoolMask(type) | (include ? 0x10000000u : 0u)};
  BYTE reply[kUsageBytesSecond];
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, second ? kOpPoolUsageSecond : kOpPoolUsageFirst, sizeof request,
                                        request, second ? kUsageBytesSecond : kUsageBytesFirst, reply));
  if (status != kOrrinOk || !out) return status;
  auto* sizes = static_cast<OrrinPoolSizes*>(out);
  // Types past the table use row 0, whose zero offsets yield zero figures.
  const ULONG t = type <= 8 ? type : 0;
  if (second) {
    const ULONG* at = kUsageSecond[t];
    // Pools 7 and 8 have 4-byte fields side by side, such as 132 and 136; a wide read at 132 would
    // take in the value at 136 too.
    const bool narrow = t == 7 || t == 8;
    sizes->first64 = at[0] == 0 ? 0 : narrow ? OrrinReplyWord(reply, at[0]) : OrrinReplyWide(reply, at[0]);
    sizes->third64 = at[1] == 0 ? 0 : narrow ? OrrinReplyWord(reply, at[1]) : OrrinReplyWide(reply, at[1]);
  } else {
    const ULONG* at = kUsageFirst[t];
    sizes->first = at[0] == 0 ? 0 : OrrinReplyWord(reply, at[0]);
    sizes->third = at[1] == 0 ? 0 : OrrinReplyWord(reply, at[1]);
  }
  MirrorWidths(scope, sizes, second, false);
  return kOrrinOk;
}

ULONG RefreshFirst(OrrinCallScope* scope) { return RefreshPools(scope, false); }
ULONG RefreshSecond(OrrinCallScope* scope) { return RefreshPools(scope, true); }
ULONG SizesFirst(OrrinCallScope* scope, ULONG type, void* out) { return QueryPoolSizes(scope, type, out, false); }
ULONG SizesSecond(OrrinCallScope* scope, ULONG type, void* out) { return QueryPoolSizes(scope, type, out, true); }
ULONG UsageFirst(OrrinCallScope* scope, ULONG type, ULONG include, void* out) {
  return QueryPoolUsage(scope, type, include, out, false);
}
ULONG UsageSecond(OrrinCallScope* scope, ULONG type, ULONG include, void* out) {
  return QueryPoolUsage(scope, type, include, out, true);
}

}  // namespace

// The caller's bits count only for types outside 1 to 8, and only 4 and 5 get through: 0x14 gives
// 4, 0x13 gives 0. Type 6 is within the range and gives 0 whatever the bits are.
ULONG ulOrrinPoolCode(ULONG poolType, ULONG callerBits) {
  if (poolType >= 1 && poolType <= 8) return kConversions[poolType].code;
  const ULONG bits = callerBits & 0xF;
  return bits == 4 || bits == 5 ? bits : 0;
}

// Codes 4 and 5, which ulOrrinPoolCode can pass through from the caller, belong to no pool type
// and give 0 here.
ULONG ulOrrinPoolType(ULONG poolCode) {
  switch (poolCode) {
    case 1: return 1;
    case 6: return 2;
    case 7: return 3;
    case 8: return 4;
    case 9: return 5;
    case 10: return 7;
    case 11: return 8;
    default: return 0;
  }
}

ULONG ulOrrinPoolEntry(ULONG poolType) { return poolType <= 8 ? kConversions[poolType].entry : 15; }

ULONG ulOrrinPoolMask(ULONG poolType) { return poolType <= 8 ? kConversions[poolType].mask : 0; }

// All three entries must come from the same revision, since each one fixes the opcode and reply
// layout it uses.
void vOrrinInstallPoolOps(OrrinMemoryOperations* ops, bool second) {
  ops->pfnQueryPoolSizes = second ? SizesSecond : SizesFirst;
  ops->pfnRefreshPools = second ? RefreshSecond : RefreshFirst;
  ops->pfnQueryPoolUsage = second ? UsageSecond : UsageFirst;
}
