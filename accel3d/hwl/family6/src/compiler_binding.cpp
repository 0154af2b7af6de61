// Family-6 compiler bindings and compile requests: the compile input, its extension block and the
// reserved constants, the chip values, the per-application overrides, the fixed-program mode, and
// the program-information words taken from a compile's output.
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl/vertex_common.h"
#include "hwl6/compiler.h"
#include "hwl6/context_state.h"
#include "hwl6/settings.h"
#include "hwl6/workarounds.h"
#include "win/status.h"

namespace {
// Turns shader token streams into hardware programs for the chips of this family. A binding holds
// one compiler instance with its scratch memory, option flags and the input, output and literal
// buffers; requests reuse them, so two requests must not run on the same binding at once. A vertex
// or pixel request clears and fills the input, describes the program memory it wants, then either
// calls the compiler or copies a stored program. The output record is then unpacked into the
// compiled record and, for pixel programs, the register words in the program information. Last,
// the code memory is unlocked or marked for a later upload.
constexpr ULONG kTag = MakePoolTag("DZYN");

const Hwl6CompilerEntries kCompilerEntries = {ScCompilerCreate, ScCompilerCompile, ScCompilerDestroy};
const Hwl6CompilerEntries* g_entries = &kCompilerEntries;

// A null device gives null settings, and ulTail then returns its fallback, 0 unless the caller
// passes another, so a setting reads as off without a separate test.
const Hwl6Settings* pTail(const DeviceRecord* d) { return d ? pHwl6Settings(d) : nullptr; }
ULONG ulTail(const DeviceRecord* d, ULONG Hwl6Settings::*field, ULONG fallback = 0) {
  const Hwl6Settings* t = pTail(d);
  return t ? t->*field : fallback;
}
// Both ends are inclusive: with 41 and 60, revisions 41 and 60 match and 61 does not.
bool bBand(ULONG rev, ULONG lo, ULONG hi) { return rev >= lo && rev <= hi; }

// ---- the stored programs of the fixed-program mode ----
constexpr ULONG kFixedVertex[16] = {0x4,        0x1000400, 0xA03C,     0x94000688, 0x1C001,    0x94000688,
                                    0x0,        0x80600000, 0x7C000000, 0x88D21001, 0x80000,    0x0,
                                    0x7C000000, 0x88D21003, 0x80020,    0x0};
constexpr ULONG kFixedPixel[8] = {0x0, 0x94200688, 0x0, 0x0, 0x10, 0xF00D1000, 0x68800000, 0x0DEADFEC};

// One patch to a raw output record: a byte offset and the value to store there. With bByteOnly set
// just the low byte is written, so the neighbouring bytes keep what they held; otherwise four
// bytes are copied.
struct OutWord {
  USHORT usOffset;
  BYTE bByteOnly;
  ULONG ulValue;
};
// The offsets are byte positions in the output record that the vertex request later reads through
// Hwl6VsOutput. Nothing ties the two together at compile time, so a change of that layout has to
// be carried over here by hand.
constexpr OutWord kFixedVertexOut[] = {
    {1236, 0, 64}, {1276, 0, 1}, {1280, 0, 1}, {1286, 1, 1}, {1540, 0, 1}, {1552, 0, 1}, {1556, 0, 2}, {1560, 0, 3},
    {1564, 1, 6},  {1566, 1, 1}, {1572, 0, 1}, {1576, 0, 2}, {1580, 0, 3}, {2504, 0, 2}, {2524, 0, 4}};
constexpr OutWord kFixedPixelOut[] = {{1236, 0, 32}, {1272, 1, 6}, {1280, 0, 1}, {1284, 0, 2}, {1288, 0, 3},
                                      {2232, 0, 1},  {2260, 0, 2}, {2268, 0, 1}, {2280, 0, 15}};

// ---- the per-application overrides ----
constexpr Hwl6AppCompileOverride kApp158[] = {
    {0xE470C133, {0x1F, 0x4, 0x3}, {70, 0}}, {0xD6FED974, {0x200001F, 0, 0}, {0, 0}},
    {0x79EF225E, {0x1F, 0x4, 0x4}, {20, 0}}, {0x92A3A0ED, {0x1F, 0x4, 0x5}, {40, 0}},
    {0xCA233D24, {0x200001F, 0, 0}, {0, 0}}, {0xA5C5A3A6, {0x200001F, 0, 0}, {0, 0}}};
// The row count comes from the array size, so rows can be added to kApp158 without touching this
// line. Another application needs its own array and an entry here.
constexpr Hwl6AppCompileOverrides kOverrides[] = {{158, kApp158, sizeof(kApp158) / sizeof(kApp158[0])}};

// Drops the upper half of the version token, so 0xFFFF0300 and 0x300 both give 3.
ULONG ulMajor(ULONG version) { return (version >> 8) & 0xFF; }
}  // namespace

// Null restores the built-in table. The pointer is kept, not the contents, so the caller's table
// must outlive its use. Bindings do not remember the table that created them: compile and destroy
// go through the current one, so a switch while bindings exist hands their compilers to the new
// functions.
void vHwl6SetCompilerEntries(const Hwl6CompilerEntries* entries) { g_entries = entries ? entries : &kCompilerEntries; }

// ---- chip values ----

ULONG ulHwl6CompilerTarget(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d), r = ulChipRevision(d);
  // With this setting on the revision no longer matters: chips 71, 72 and 75 get 9, and other
  // chips get 0, the same value as an unknown chip below.
  if (ulTail(d, &Hwl6Settings::ulHybridGemel)) return c == 71 || c == 72 || c == 75 ? 9 : 0;
  switch (c) {
    case 70: return 5;
    case 71:
    // For chip 71, revision 45 gives 7 while revisions 40 and 61 give 6.
    case 72: return bBand(r, 41, 60) ? 7 : 6;
    case 75: return 9;
    case 81:
    case 82: return bBand(r, 1, 20) ? 8 : 10;
    case 85: return 10;
    default: return 0;
  }
}

// On chips 81 and 82, revision 15 gives 256, 30 gives 128 and 61 gives 256 again. Revision 0 is in
// none of the bands and falls through to the final 128, as does chip 85 outside revisions 1 to
// 254.
ULONG ulHwl6RegisterBudget(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d), r = ulChipRevision(d);
  if (c == 71 || c == 72 || c == 75) return 40;
  if (c == 81 || c == 82) {
    if (bBand(r, 1, 20) || r >= 61) return 256;
    if (bBand(r, 21, 60)) return 128;
  }
  if (c == 85 && bBand(r, 1, 254)) return 64;
  return 128;
}

// Rotates each word left by its position modulo 32 and adds the results with 32-bit wraparound, so
// the order of the words counts. The two words 1, 1 give 1 + 2 = 3. The override rows store sums
// made this way, so a change to the formula would stop them from matching.
ULONG ulHwl6ShaderChecksum(const DWORD* il, ULONG words) {
  ULONG sum = 0;
  for (ULONG i = 0; i < words; ++i) {
    const ULONG s = i % 32;
    // A rotation by 0 needs its own case, because the right shift would then be by 32, which is
    // undefined for a 32-bit word.
    sum += s ? (il[i] << s) | (il[i] >> (32 - s)) : il[i];
  }
  return sum;
}

// The compiler reads the three sets as free boolean-constant slots, free slot registers and free
// integer-constant slots. The layer keeps nothing in the first two, and the pixel programs' integer
// literals go to entries 16-31.
void vHwl6ReservedSets(BOOL pixel, ULONG* set1, ULONG* set2, ULONG* set3) {
  std::memset(set1, 0, 32);
  std::memset(set2, 0, 32);
  std::memset(set3, 0, 32);
  if (!pixel) return;
  // Each set is 256 bits in eight words. Entry 16 lands in word 0 at bit 16, so entries 16 to 31
  // turn set3[0] into 0xFFFF0000. The bound of 256 keeps a changed literal range from writing past
  // the set.
  for (ULONG i = HWL6_INT_LITERAL_FIRST; i < HWL6_INT_LITERAL_FIRST + HWL6_INT_LITERAL_COUNT && i < 256; ++i)
    set3[i / 32] |= 1u << (i % 32);
}

// ---- bindings ----

namespace {
// Builds the record that bFixedProgram uses in place of the compiler. It keeps its own copy of the
// user data and the free function, because the create information is a local of the caller and is
// gone when the binding is destroyed. A missing callback gives null, not an error.
Hwl6FixedProgramService* pMakeFixedService(const ScCreateInfo& info) {
  if (!info.allocate || !info.free || !info.service0 || !info.service1 || !info.service2 || !info.service3 ||
      !info.service4 || !info.service5 || !info.callerWord2)
    return nullptr;
  // This memory comes from the callback, so it has to go back through pfnFree and not through
  // EngFreeMem.
  auto* s = static_cast<Hwl6FixedProgramService*>(info.allocate(info.userData, sizeof(Hwl6FixedProgramService)));
  if (!s) return nullptr;
  s->pvUserData = info.userData;
  s->pfnAllocate = info.allocate;
  s->pfnFree = info.free;
  s->pfnService = info.service1;
  s->ulMemBlockFn = info.callerWord2;
  return s;
}
}  // namespace

// May stop half way without undoing its work. The caller passes a zeroed record and, on FALSE,
// runs the destroy function, which tells from the null pointers what was built.
BOOL bHwl6CompilerBindingInit(D3dContext* context, DeviceRecord* device, Hwl6CompilerBinding* b) {
  b->pContext = context;
  ScCreateInfo info;
  vFillScCreateInfo(&info, device);
  info.targetKind = ulHwl6CompilerTarget(device);
  b->aulRequest[0] = 1;
  b->aulRequest[1] = b->aulRequest[2] = 0;
  // The create call reports the scratch size in bytes in word 1 of the request, which is why that
  // word starts at 0. If it stays 0, no scratch memory is allocated.
  b->pCompiler = g_entries->pfnCreate(&info, b->aulRequest, 0x10001);
  if (!b->pCompiler) return FALSE;
  // Bit 0 of the setting sends pixel requests to the stored programs and bit 1 vertex requests, so
  // either bit needs the service. A null service does not fail the binding; the requests that need
  // it fail later in bFixedProgram.
  if (ulTail(device, &Hwl6Settings::ulShaderCompilerEnable) & 3) b->pFixed = pMakeFixedService(info);
  if (b->aulRequest[1]) {
    b->pScratch = EngAllocMem(FL_ZERO_MEMORY, b->aulRequest[1], kTag);
    if (!b->pScratch) return FALSE;
    b->cjScratch = b->aulRequest[1];
  }
  vHwl6SetCompilerWorkaroundOptions(pHwl6Settings(device), b->aulFlags);
  if (ulTail(device, &Hwl6Settings::ulBrillShaderWorkArounds) & 1) ScBitSet(b->aulFlags, 52, true);
  // Set after the workaround options, so these flags are on whatever that call chose.
  for (ULONG f : {8u, 0u, 1u, 2u, 3u, 4u}) ScBitSet(b->aulFlags, f, true);
  return TRUE;
}

PVOID pHwl6CompilerBindingCreate(D3dContext* context) {
  if (!context) return nullptr;
  // The zero fill matters: both the failure path and bHwl6CompilerBindingDestroy rely on parts
  // that were not built being null.
  auto* b = static_cast<Hwl6CompilerBinding*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl6CompilerBinding), kTag));
  if (!b) return nullptr;
  if (!bHwl6CompilerBindingInit(context, context->pDevice, b)) {
    bHwl6CompilerBindingDestroy(context, b);
    return nullptr;
  }
  return b;
}

// A null binding counts as destroyed. If the compiler fails to shut down, the remaining memory is
// still released and the failure is reported through the return value at the end.
BOOL bHwl6CompilerBindingDestroy(D3dContext*, PVOID binding) {
  auto* b = static_cast<Hwl6CompilerBinding*>(binding);
  if (!b) return TRUE;
  if (b->pScratch) EngFreeMem(b->pScratch);
  const ScResult r = b->pCompiler ? g_entries->pfnDestroy(b->pCompiler) : kScOk;
  // Runs after the compiler is gone, through the free function and user data saved in the record
  // itself.
  if (Hwl6FixedProgramService* s = b->pFixed) s->pfnFree(s->pvUserData, s);
  EngFreeMem(b);
  return r == kScOk;
}

const Hwl6AppCompileOverrides* pHwl6FindAppCompileOverrides(ULONG app) {
  for (const Hwl6AppCompileOverrides& o : kOverrides)
    if (o.ulAppProfile == app) return &o;
  return nullptr;
}

// The stored pointer refers to the constant table, so nobody frees it. Null, for an application
// without overrides, lets pixel requests skip the checksum altogether.
void vHwl6FindAppCompileOverrides(D3dContext* context) {
  if (Hwl6ContextState* s = context ? pHwl6Block(context) : nullptr)
    s->pCompileOverrides = pHwl6FindAppCompileOverrides(context->ulAppId);
}

ULONG ulHwl6ProgramPlacement(const DeviceRecord* d) {
  const ULONG kind = ulHwlPlacementNibble(ulTail(d, &Hwl6Settings::ulResourceHeapSelect), 0);
  // A selection of 0 means no heap was chosen, and non-local memory is taken.
  const ULONG placement = kind ? kind : PLACEMENT_NONLOCAL;
  // Without the non-local aperture that kind leaves the list, and the emptied list is local memory.
  if (d && ulSettingOf(d, SET_AGPEnable) == 0 && placement == PLACEMENT_NONLOCAL) return PLACEMENT_LOCAL;
  return placement;
}

// ---- the common steps of both requests ----

namespace {
void vMemRequest(MemBlock* request, const DeviceRecord* d, BOOL deferred) {
  // The block serves as both request and result: the allocation later fills in the state and
  // address that vAfterCompile reads. Clearing the first 16 words keeps values from an earlier use
  // of the block out of the new request.
  std::memset(request, 0, 16 * sizeof(ULONG));
  request->ulKindCount = 1;
  request->aulKind[0] = ulHwl6ProgramPlacement(d);
  request->ulAlignment = 512;
  request->ulExtra = 0;
  request->ulSizeGranule = 4096;
  request->ulSubCount = 0;
  // A wish, not a result. vAfterCompile looks at the state the block ended up with to decide
  // whether an upload is due.
  request->bSystemMemory = deferred ? 1 : 0;
}

void vBeginRequest(Hwl6CompilerBinding* b, const DeviceRecord* d, const DWORD* il, ULONG ilBytes, BOOL pixel) {
  // The input, the scratch memory and the extension still hold the previous request, so they are
  // cleared before anything is filled in.
  std::memset(&b->Input, 0, HWL6_INPUT_CLEARED_BYTES);
  if (b->pScratch) std::memset(b->pScratch, 0, b->cjScratch);
  b->Input.ilTokens = il;
  b->Input.ilByteSize = ilBytes;
  b->Input.ilTokenCount = ilBytes / 4;
  // The request works on a copy of the binding's flags. Flag 32 of a vertex request or an override
  // row of a pixel request therefore does not carry over to the next one.
  std::memcpy(b->Input.compileFlags, b->aulFlags, sizeof(b->aulFlags));
  std::memset(&b->Ext, 0, sizeof(b->Ext));
  // The compiler receives the extension through its shader-state pointer, so the block must keep
  // its address and contents until the compile returns.
  b->Input.shaderState = reinterpret_cast<const ScShaderState*>(&b->Ext);
  // One word packs three register counts: bits 0-7 for pixel programs, bits 16-23 for vertex
  // programs and bits 28-31 for clause temporaries. For example 0x40380078 gives 120, 56 and 4.
  const ULONG gprs = ulTail(d, &Hwl6Settings::ulSQGPRS);
  b->Ext.ulRegisterBudget = ulHwl6RegisterBudget(d);
  b->Ext.ulShaderGprs = pixel ? gprs & 0xFF : (gprs >> 16) & 0xFF;
  b->Ext.ulClauseTemps = gprs >> 28;
  b->Ext.ulCompilerBudget = b->Ext.ulShaderGprs;
  b->Ext.ulStackEntries = pixel ? HWL6_PIXEL_STACK_ENTRIES : HWL6_VERTEX_STACK_ENTRIES;
  vHwl6ReservedSets(pixel, b->Input.freeBoolSlots, b->Input.freeSlotRegs, b->Input.freeIntSlots);
}

// The output head the compiler reads: size word and, for pixel requests, the literal lists.
void vPrepareOutput(Hwl6CompilerBinding* b, ScCompileOutput* head, ULONG bytes, BOOL pixel) {
  // The size given is that of the whole output record, not just of the head, so the clear also
  // reaches the fields behind the head that the request reads afterwards.
  std::memset(head, 0, bytes);
  head->recordSize = bytes;
  // Vertex requests leave the literal capacities at 0, which gives the compiler no room to return
  // literals.
  if (!pixel) return;
  std::memset(b->aFloatLiteral, 0, sizeof(b->aFloatLiteral));
  std::memset(b->aIntLiteral, 0, sizeof(b->aIntLiteral));
  // A range that would reach past constant 255 reserves nothing and has no room.
  const bool floatFits = HWL6_FLOAT_LITERAL_FIRST + HWL6_FLOAT_LITERAL_COUNT <= 256;
  const bool intFits = HWL6_INT_LITERAL_FIRST + HWL6_INT_LITERAL_COUNT <= 256;
  head->literalCapacity[kScFloatList] = floatFits ? HWL6_FLOAT_LITERALS : 0;
  head->literalCapacity[kScIntList] = intFits ? HWL6_INT_LITERALS : 0;
  head->literalEntries[kScFloatList] = b->aFloatLiteral;
  head->literalEntries[kScIntList] = b->aIntLiteral;
}

// The fixed-program mode: the stored program in memory from the service, and fixed output words.
BOOL bFixedProgram(Hwl6CompilerBinding* b, const DWORD* il, ULONG ilBytes, BYTE* out, MemBlock* request) {
  const Hwl6FixedProgramService* s = b->pFixed;
  // Byte 6 is read below, so a stream shorter than two tokens is refused first.
  if (!s || !s->ulMemBlockFn || !il || ilBytes < 8) return FALSE;
  // Byte 6 is the low byte of the upper half of the second token; 0 there picks the vertex program
  // and other values the pixel program. The request type plays no part in this choice.
  const bool vertex = reinterpret_cast<const BYTE*>(il)[6] == 0;
  const ULONG* program = vertex ? kFixedVertex : kFixedPixel;
  const ULONG bytes = vertex ? sizeof(kFixedVertex) : sizeof(kFixedPixel);
  auto fn = reinterpret_cast<Hwl6MemBlockFn>(static_cast<ULONG_PTR>(s->ulMemBlockFn));
  // The service gets the program's own memory request, so the block ends up in the same place as
  // after a real compile and vAfterCompile can treat both paths alike.
  PVOID code = fn(static_cast<DeviceRecord*>(s->pvUserData), bytes, request);
  if (!code) return FALSE;
  std::memcpy(code, program, bytes);
  const OutWord* words = vertex ? kFixedVertexOut : kFixedPixelOut;
  const ULONG n = vertex ? sizeof(kFixedVertexOut) / sizeof(OutWord) : sizeof(kFixedPixelOut) / sizeof(OutWord);
  // The patches go over a record that the request has already prepared; fields without a patch
  // keep the values set there.
  for (ULONG i = 0; i < n; ++i) {
    if (words[i].bByteOnly) out[words[i].usOffset] = static_cast<BYTE>(words[i].ulValue);
    else std::memcpy(out + words[i].usOffset, &words[i].ulValue, 4);
  }
  return TRUE;
}

void vAfterCompile(DeviceRecord* d, Hwl6Program* p, ULONG codeBytes, BOOL deferred) {
  p->ulCodeBytes = codeBytes;
  if (deferred) {
    // A deferred program in system memory keeps its CPU address, and the flag records that the
    // copy to its final place is still to come. If the block landed elsewhere in spite of the
    // request, neither is set.
    if (p->Mem.ulState & MEMBLOCK_SYSTEM) {
      p->pvCpuCode = p->Mem.Alloc.pvDriver;
      p->bFlags |= HWL6_PROGRAM_UPLOAD_PENDING;
    }
  } else if (p->Mem.Alloc.pvDriver && !(p->Mem.ulState & MEMBLOCK_SYSTEM)) {
    // The code has been written by now, so the lock on the allocation ends here. Blocks in system
    // memory are left as they are.
    bAllocUnlock(d, 0, &p->Mem.Alloc);
  }
}
}  // namespace

// ---- vertex requests ----

BOOL bHwl6CompileVertexProgram(Hwl6CompilerBinding* b, DeviceRecord* d, VsObject* vs, const DWORD* il, ULONG ilBytes,
                               Hwl6Program* program, Hwl6CompiledVertex* compiled, BOOL deferred) {
  // After a FALSE return the compiled record is untouched, since it is first written once the
  // program exists. The binding's buffers and the program's memory block may already have changed.
  if (!b || !vs || !program || !compiled) return FALSE;
  vBeginRequest(b, d, il, ilBytes, FALSE);
  // Read anew for each request and not once per binding, because bHwl6SetSpecialRenderState can
  // clear this bit while the context is in use.
  if (ulTail(d, &Hwl6Settings::ulShaderWorkArounds) & (1u << 3)) ScBitSet(b->Input.compileFlags, 32, true);
  b->Ext.ulOutputStyle = vs->ulVersion >= 0x300 ? 1 : 2;
  auto* out = reinterpret_cast<Hwl6VsOutput*>(b->abVsOutput);
  vPrepareOutput(b, &out->Head, HWL6_VS_OUTPUT_BYTES, FALSE);
  vMemRequest(&program->Mem, d, deferred);
  out->pRequest = &program->Mem;
  // Usage 0 with index 0 is a real input, so registers the shader does not declare are marked with
  // 0xFF instead of 0.
  std::memset(out->aInputMap, 0xFF, sizeof(out->aInputMap));
  const ULONG inputs = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
  for (ULONG i = 0; i < inputs; ++i) {
    const ULONG w = vs->aInputs[i].ulWord;
    // The word holds the usage in bits 0-7, the usage index in bits 8-15 and the register in bits
    // 16-23. Leaving the used flag aside, 0x020105 is register 2 with usage 5 and index 1.
    const ULONG reg = (w >> 16) & 0xFF;
    // The table has 32 entries: a register past them names none.
    if (!(w & VS_IO_USED) || reg >= HWL6_VS_INPUT_ENTRIES) continue;
    out->aInputMap[reg].bUsage = static_cast<BYTE>(w & 0xFF);
    out->aInputMap[reg].bUsageIndex = static_cast<BYTE>((w >> 8) & 0xFF);
  }
  const bool fixed = (ulTail(d, &Hwl6Settings::ulShaderCompilerEnable) & 2) != 0;
  if (fixed) {
    if (!bFixedProgram(b, il, ilBytes, b->abVsOutput, &program->Mem)) return FALSE;
  } else {
    if (!b->pCompiler || g_entries->pfnCompile(b->pCompiler, &b->Input, &out->Head) != kScOk) return FALSE;
    // The fields below are read at fixed places, so a size word that comes back changed is treated
    // as a failed compile.
    if (out->Head.recordSize != HWL6_VS_OUTPUT_BYTES) return FALSE;
  }

  *compiled = {};
  compiled->ulProgramWord = out->ulProgramWord;
  compiled->ulResourceWord = out->ulResourceWord;
  // The compiler writes its used rows first over the map (usage, usage index, the register the
  // program reads the input from), then their count; rows past the count are the map's own bytes.
  const ULONG count = out->ulInputCount < HWL6_VS_INPUT_ENTRIES ? out->ulInputCount : HWL6_VS_INPUT_ENTRIES;
  for (ULONG r = 0; r < count; ++r) {
    const Hwl6VsInput& e = out->aInputMap[r];
    // Each input becomes a pair, the register first and then the usage with its index in the
    // second byte. Register 2 with usage 5 and index 1 is stored as 2 and 0x105.
    compiled->aulInputPair[2 * compiled->ulInputCount] = e.bRegister;
    compiled->aulInputPair[2 * compiled->ulInputCount + 1] = e.bUsage | e.bUsageIndex << 8;
    ++compiled->ulInputCount;
  }
  // The count comes from the compiler and sizes the copy below, so it is limited to the table
  // first.
  compiled->ulOutputCount = out->ulOutputCount < HWL6_VS_OUTPUT_ENTRIES ? out->ulOutputCount : HWL6_VS_OUTPUT_ENTRIES;
  std::memcpy(compiled->aOutput, out->aOutput, compiled->ulOutputCount * sizeof(Hwl6VsOutputEntry));
  compiled->ulExportCount = out->ulExportCount;
  // The export word has to be built before the resources are adjusted, because
  // vHwl6AdjustVertexResources reads its count field and may rewrite it.
  vHwl6MapVertexExports(compiled, vs, vs->ulVersion);
  vHwl6AdjustVertexResources(d, compiled);
  // A stored program's size is the layer's word; the compiler reports its own in the size word.
  vAfterCompile(d, program, fixed ? out->ulCodeBytes : out->ulProgramSize, deferred);
  return TRUE;
}

void vHwl6MapVertexExports(Hwl6CompiledVertex* c, const VsObject* vs, ULONG version) {
  const bool below3 = version < 0x300;
  ULONG& word = c->ulExportControl;
  word = below3 ? 1 : 0;
  // Bits 1-5 hold the export count minus one: five exports add 4 << 1 = 8.
  word |= ((c->ulExportCount - 1) & 0x1F) << 1;
  const ULONG rows = c->ulOutputCount < HWL6_VS_OUTPUT_ENTRIES ? c->ulOutputCount : HWL6_VS_OUTPUT_ENTRIES;
  LONG kind4Reg;
  vHwlMapVertexOutputIds(c->aOutput, rows, vs, version, reinterpret_cast<BYTE*>(c->aulSemantic), &kind4Reg);
  // A negative register means the program has no such output. Otherwise bit 8 is set and bits 9-13
  // take the register; register 3 adds 0x100 + 0x600 = 0x700.
  if (kind4Reg >= 0) word = (word & ~(0x1Fu << 9)) | 0x100 | (static_cast<ULONG>(kind4Reg) & 0x1Fu) << 9;
}

void vHwl6AdjustVertexResources(const DeviceRecord* d, Hwl6CompiledVertex* c) {
  c->aulThreadResource[0] = c->aulThreadResource[1] = 0;
  // The field holds the count minus one, so a value above 18 stands for 20 or more exports. It is
  // cut to 16, which still leaves bit 5 set for the test below.
  if ((ulTail(d, &Hwl6Settings::ulBrillMiscWorkArounds) & 2) && ((c->ulExportControl >> 1) & 0x1F) > 18)
    c->ulExportControl = (c->ulExportControl & ~0x3Eu) | 16u << 1;
  const ULONG chip = ulChipCode(d), rev = ulChipRevision(d);
  const ULONG vertexRegs = (ulTail(d, &Hwl6Settings::ulSQGPRS) >> 16) & 0xFF;
  // Bit 5 of the word is the top bit of the count field, so it is set from 17 exports upwards.
  const bool tight = (c->ulExportControl & 0x20) &&
                     (chip == 75 || ((chip == 71 || chip == 72) && !bBand(rev, 41, 60)));
  // Signed arithmetic lets a small register count fall below zero and be raised to 4 instead of
  // wrapping. With 56 vertex registers the value is 54, or 52 in the tight case.
  LONG value = static_cast<LONG>(vertexRegs) - (tight ? 4 : 2);
  if (value < 4) value = 4;
  c->aulThreadResource[0] = static_cast<ULONG>(value) & 0xFF;
  c->aulThreadResource[1] = static_cast<ULONG>(value) & 0x7F;
}

// ---- pixel requests ----

ULONG ulHwl6CollectLiterals(const ScLiteralEntry* e, ULONG count, ULONG capacity, Hwl6AluLiteral* rows,
                            ULONG maxRows) {
  // Gathers single components into rows of four, one row per key in order of first appearance.
  // Entries (key 5, component 0), (7, 1) and (5, 2) give two rows, the first with components 0 and
  // 2. Components not listed are 0, and a repeated one takes the last value.
  ULONG n = 0;
  const ULONG have = count < capacity ? count : capacity;
  for (ULONG i = 0; i < have; ++i) {
    ULONG r = 0;
    while (r < n && rows[r].ulIndex != e[i].key) ++r;
    if (r == n) {
      // When the rows are used up, entries with a new key are dropped, but the loop goes on
      // because later entries may still complete a row that exists.
      if (n == maxRows) continue;
      rows[n] = {e[i].key, {}};
      ++n;
    }
    rows[r].aulValue[e[i].component & 3] = e[i].value;
  }
  return n;
}

void vHwl6BuildPsInputControls(Hwl6Program* program, Hwl6CompiledPixel* c, ULONG version) {
  Hwl6ProgramInfo& info = program->Info;
  const ULONG inputs = c->ulInputCount < HWL6_PS_INPUT_ENTRIES ? c->ulInputCount : HWL6_PS_INPUT_ENTRIES;
  const ULONG controls = inputs < HWL6_PS_INPUT_CONTROLS ? inputs : HWL6_PS_INPUT_CONTROLS;
  info.ulInputWord = (info.ulInputWord & ~0x3Fu) | controls;
  // Control words that no input claims in the loop below keep this value.
  for (ULONG i = 0; i < controls; ++i) info.aulInputControl[i] = 254;
  // Pixel shader version tokens carry 0xFFFF in the upper half, which would defeat the
  // comparisons.
  const ULONG v = version & 0xFFFF;
  const bool below3 = v < 0x300, below2 = v < 0x200;
  ULONG texCoords = 0, flagged = 0;
  for (ULONG k = 0; k < inputs; ++k) {
    const ULONG w = c->aInput[k].ulWord;
    const ULONG type = w & 0xFF, number = (w >> 8) & 0xFF, slot = (w >> 16) & 0xFF;
    ULONG kind, index, semantic;
    if (below3) {
      kind = type == 0 ? 0 : type == 1 ? 4 : type == 2 ? 10 : type == 4 ? 11 : 5;
      index = number;
      // Packs kind and number into one byte: type 3 becomes kind 5, and with number 2 the byte is
      // 0x25. From version 3.0 on the number already has this form, so the other branch splits it
      // instead.
      semantic = (kind | number << 4) & 0xFF;
    } else {
      semantic = number;
      kind = number & 0xF;
      index = number >> 4;
    }
    // Counted before the slot test, because the comparisons at the end are against the full number
    // of inputs, including those without a control word.
    if (w & (1u << 27)) ++flagged;
    // A slot past the control words names none of them.
    if (slot >= HWL6_PS_INPUT_CONTROLS) continue;
    // Bits 24-25 of the input word move to bits 8-9 of the control word, bit 26 to bit 10 and bit
    // 27 to bit 11.
    ULONG control = semantic | ((w >> 24) & 3) << 8 | ((w >> 26) & 1) << 10 | ((w >> 27) & 1) << 11;
    if (kind == 5) {
      // Below version 2.0 each input of kind 5 gets bit 17; from 2.0 on just the one with index 0
      // does.
      if (below2 || index == 0) control |= 1u << 17;
      // Keeps the highest index plus one, not the number of inputs: indices 0 and 3 alone give 4.
      if (index + 1 > texCoords) texCoords = index + 1;
    }
    info.aulInputControl[slot] = control;
  }
  c->ulTexCoordCount = texCoords;
  info.ulInputWord = (info.ulInputWord | 1u << 26) & ~(1u << 27);
  c->ulInputWord = info.ulInputWord;
  c->ulInputWordCopy = info.ulInputWord;
  // The copy differs from the main word just when some input has bit 27. If part of the inputs
  // have it, bit 27 replaces bit 26; if all of them do, both bits are cleared.
  if (flagged && flagged < inputs) c->ulInputWordCopy = (c->ulInputWordCopy & ~(1u << 26)) | 1u << 27;
  else if (flagged && flagged == inputs) c->ulInputWordCopy &= ~(3u << 26);
}

void vHwl6TunePixelThreads(const D3dContext* context, Hwl6CompiledPixel* c, FLOAT s) {
  // These defaults stand whenever the tuning below is skipped.
  c->aulThread[0] = c->aulThread[1] = c->ulRegisterCount;
  c->bThreadTuned = 0;
  const Hwl6ContextState* state = pHwl6Block(context);
  // Written as a negated comparison so that a NaN statistic is turned away along with zero and
  // negative ones.
  if (!state || !state->ulShaderResourceMode || !(s > 0.0f)) return;
  c->bThreadTuned = 1;
  const ULONG d = s < 0.15f ? 8 : s < 0.27f ? 7 : s < 0.32f ? 6 : s < 0.9f ? 5 : 4;
  const DeviceRecord* dev = context->pDevice;
  const ULONG gprs = ulTail(dev, &Hwl6Settings::ulSQGPRS);
  LONG total;
  if (ulTail(dev, &Hwl6Settings::ulUDGPRS)) {
    const Hwl6Settings* t = pTail(dev);
    // The subtraction can go below zero, hence the signed total; the budget is then 0 and the
    // program's own register count decides.
    total = static_cast<LONG>(t ? t->aulChipWord[3] : 0) - 2 * static_cast<LONG>(gprs >> 28);
  } else {
    total = static_cast<LONG>(gprs & 0xFFFF);
  }
  // Divides rounding up. With 120 registers and a statistic of 0.2 the divisor is 7, and 126 / 7
  // gives 18.
  const ULONG budget = total > 0 ? (static_cast<ULONG>(total) + d - 1) / d : 0;
  // The share must not be smaller than what the program uses.
  const ULONG first = c->ulRegisterCount > budget ? c->ulRegisterCount : budget;
  c->aulThread[0] = (c->aulThread[0] & ~0xFFu) | (first & 0xFF);
}

namespace {
// Bits 4-5 of the mode word from whether the program fits the registers the chip gives it.
void vResourceFit(const DeviceRecord* d, Hwl6CompiledPixel* c) {
  const Hwl6Settings* t = pTail(d);
  const ULONG c1 = t ? t->aulChipWord[0] : 1, c2 = t && t->aulChipWord[1] ? t->aulChipWord[1] : 1;
  const ULONG c3 = t ? t->aulChipWord[2] : 1, threads = t ? t->aulChipWord[5] : 0;
  // The ratio is at least 1, and a zero divisor was replaced by 1 above. Chip words 8 and 2 give
  // 4; with ulREZT at 3 a program may then use 12 registers.
  const ULONG f = c1 / c2 > 1 ? c1 / c2 : 1;
  const ULONG rezt = t ? t->ulREZT : 0;
  const bool fits = c->ulRegisterCount <= rezt * f && c->ulTempCount <= rezt * f * c3 &&
                    c->ulInputCount <= rezt * f * (threads / 2);
  ULONG& m = c->ulModeWord;
  // A program that does not fit gets 2 in bits 4-5 when bit 6 is set and 3 otherwise. One that
  // fits has the field cleared under bit 6 and keeps it as it was without bit 6.
  if (!fits) m = (m & ~0x30u) | ((m & 0x40) ? 0x20 : 0x30);
  else if (m & 0x40) m &= ~0x30u;
  // Has to come last: when either of the two low bits is set, the field is cleared whatever the
  // fit test decided.
  if (m & 3) m &= ~0x30u;
}
}  // namespace

// For example 0x5 reaches target 2 and gives (3) << 1 = 6, while 0 gives 2. Bits above the low
// eight are ignored.
ULONG ulHwl6PixelExportWord(ULONG exportBits) {
  // Colour export k goes to target k (oC2 of a program that writes no oC1 still writes target 2), so
  // the word declares the targets up to the highest the bits name, not how many they name.
  const ULONG targets = static_cast<ULONG>(std::bit_width(exportBits & 0xFFu));
  // Every program exports colour 0 at least (the compiler adds a default one); a record whose bits
  // name no target would otherwise declare none, and no colour would be written.
  return (targets ? targets : 1) << 1;
}

BOOL bHwl6CompilePixelProgram(D3dContext* context, Hwl6CompilerBinding* b, PsObject* ps, Hwl6Program* program,
                              Hwl6CompiledPixel* compiled, const DWORD* il, ULONG ilBytes, const ULONG* boolConsts,
                              ULONG boolCount, const ScIndexedConstRow* rows, ULONG rowCount, ULONG fogMode,
                              BOOL deferred) {
  if (!context || !b || !ps || !program || !compiled) return FALSE;
  DeviceRecord* d = context->pDevice;
  vBeginRequest(b, d, il, ilBytes, TRUE);
  b->Input.boolConstRows[0] = boolConsts;
  b->Input.boolConstCounts[0] = boolConsts ? boolCount : 0;
  b->Input.indexedConstRows[0] = rows;
  // A null table gets a count of 0, and a longer one is cut to the rows the input may carry.
  b->Input.indexedConstCounts[0] = rows ? (rowCount < HWL6_MAX_FLOAT_ROWS ? rowCount : HWL6_MAX_FLOAT_ROWS) : 0;
  auto* out = reinterpret_cast<Hwl6PsOutput*>(b->abPsOutput);
  vPrepareOutput(b, &out->Head, HWL6_PS_OUTPUT_BYTES, TRUE);
  vMemRequest(&program->Mem, d, deferred);
  out->pRequest = &program->Mem;
  const Hwl6ContextState* state = pHwl6Block(context);
  if (state && state->pCompileOverrides && il) {
    const ULONG sum = ulHwl6ShaderChecksum(il, ilBytes / 4);
    const Hwl6AppCompileOverrides& o = *state->pCompileOverrides;
    for (ULONG i = 0; i < o.ulCount; ++i) {
      if (o.pRows[i].ulChecksum != sum) continue;
      // A matching row replaces the whole flag set, including the workaround options chosen when
      // the binding was made; it does not add to them.
      std::memcpy(b->Input.compileFlags, o.pRows[i].aulFlags, sizeof(b->Input.compileFlags));
      b->Ext.aulOverride[0] = o.pRows[i].aulValue[0];
      b->Ext.aulOverride[1] = o.pRows[i].aulValue[1];
      break;
    }
  }
  if (fogMode >= 1 && fogMode <= 3) b->Ext.ulFog84 = 1;
  if (fogMode == 1) b->Ext.ulFog88 = 1;
  const bool fixed = (ulTail(d, &Hwl6Settings::ulShaderCompilerEnable) & 1) != 0;
  if (fixed) {
    if (!bFixedProgram(b, il, ilBytes, b->abPsOutput, &program->Mem)) return FALSE;
  } else {
    if (!b->pCompiler || g_entries->pfnCompile(b->pCompiler, &b->Input, &out->Head) != kScOk) return FALSE;
    if (out->Head.recordSize != HWL6_PS_OUTPUT_BYTES) return FALSE;
  }

  *compiled = {};
  std::memcpy(compiled->aulWords2236, out->aulWords2236, sizeof(compiled->aulWords2236));
  compiled->ulRegisterCount = out->ulRegisterCount;
  compiled->ulTempCount = out->ulTempCount;
  compiled->ulResourceWord = out->ulResourceWord;
  compiled->ulWord2260 = out->ulWord2260;
  std::memcpy(compiled->aulWords2268, out->aulWords2268, sizeof(compiled->aulWords2268));
  compiled->ulInputCount = out->ulInputCount < HWL6_PS_INPUT_ENTRIES ? out->ulInputCount : HWL6_PS_INPUT_ENTRIES;
  std::memcpy(compiled->aInput, out->aInput, compiled->ulInputCount * sizeof(Hwl6PsInputEntry));
  std::memcpy(compiled->aulWords2280, out->aulWords2280, sizeof(compiled->aulWords2280));
  compiled->ulModeWord = out->ulModeWord;
  ps->ulProgramId = out->ulExportWord & 0xFFFF;

  const ULONG chip = ulChipCode(d);
  ULONG& res = compiled->ulResourceWord;
  if (ulMajor(ps->ulVersion) < 2) res |= 0x80000000;
  else res &= ~0x80000000u;
  if (chip == 71 || chip == 72 || chip == 75 || (ulTail(d, &Hwl6Settings::ulShaderWorkArounds) & 1)) res |= 1u << 28;
  compiled->ulModeWord = (compiled->ulModeWord & ~(1u << 9)) | (ulTail(d, &Hwl6Settings::ulDEE) & 1) << 9;
  Hwl6ProgramInfo& info = program->Info;
  // Register 532 declares the program's registers and branch stack; the depth-writing pass runs the
  // same program, so its alternate word declares the same.
  info.aulResources[0] = info.ulAltResources = res;
  info.aulResources[1] = ulHwl6PixelExportWord(compiled->aulWords2280[0]);
  info.ulAluLiteralCount = ulHwl6CollectLiterals(b->aFloatLiteral, out->Head.literalCount[kScFloatList],
                                                 out->Head.literalCapacity[kScFloatList], info.aAluLiteral,
                                                 HWL6_FLOAT_LITERAL_COUNT);
  // The integer literals go through the same collector by way of a cast, which works while both
  // row types have the same size; the assertion below guards that.
  info.ulLoopLiteralCount = ulHwl6CollectLiterals(
      b->aIntLiteral, out->Head.literalCount[kScIntList], out->Head.literalCapacity[kScIntList],
      reinterpret_cast<Hwl6AluLiteral*>(info.aLoopLiteral), HWL6_LITERALS);
  static_assert(sizeof(Hwl6AluLiteral) == sizeof(Hwl6LoopLiteral));
  vHwl6BuildPsInputControls(program, compiled, ps->ulVersion);
  if (context->Settings.ulFloatConstOpt && out->ulUseCount && out->Head.usedMask5[0]) {
    compiled->ulMarks |= HWL6_PS_MARK_SPECIALISE;
    compiled->ulSpecMask = out->Head.usedMask5[0];
  }
  vHwl6TunePixelThreads(context, compiled, out->fThreadStatistic);
  vResourceFit(d, compiled);
  // A stored program's size is the layer's word; the compiler reports its own in the size word.
  vAfterCompile(d, program, fixed ? out->ulCodeBytes : out->ulProgramSize, deferred);
  return TRUE;
}
