// Family-8 program building: the programs' memory requests, the compiler bindings, the compile input
// and output, and the upload of compiled code.
#include <cstring>

#include "core/alloc.h"
#include "core/device_core.h"
#include "hwl/helpers.h"
#include "hwl/vertex_common.h"
#include "hwl8/program.h"
#include "hwl8/settings.h"
#include "hwl8/shaders.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "win/status.h"

// Builds vertex and pixel programs by driving a compiler through a small table of entry points. A
// binding owns the compiler object, its scratch memory and reusable input and output records. A
// compile clears those records, fills in tokens, chip limits and a memory request, calls the
// compiler, then copies register words, literals and input or output maps into the program.
// Whether it runs on a worker decides where the code is placed and who finishes the upload. The
// entry table is shared by the bindings, so it must not change while one is alive.
void vHwl8ProgramMemRequest(const ULONG* rows, const Hwl8Settings* settings, MemBlock* request,
                            const DeviceRecord* device, ULONG onWorker) {
  auto* words = reinterpret_cast<ULONG*>(request);
  if (rows) {
    // The caller's sixteen words are used as they stand, so the placement setting, the device and
    // the worker flag have no effect on them.
    std::memcpy(words, rows, 16 * sizeof(ULONG));
    return;
  }
  std::memset(words, 0, 14 * sizeof(ULONG));
  const ULONG kind = ulHwlPlacementNibble(settings ? settings->ulResourceHeapSelect : 0, 0);
  ULONG kinds[2] = {}, count = 0;
  // A placement chosen in the settings comes first. Failing that, several GPUs ask for nonlocal
  // memory alone, and a single one lists local before nonlocal.
  if (kind >= 1) {
    kinds[count++] = kind;
  } else if (device && device->ulGpuCount > 1) {
    kinds[count++] = PLACEMENT_NONLOCAL;
  } else {
    kinds[count++] = PLACEMENT_LOCAL;
    kinds[count++] = PLACEMENT_NONLOCAL;
  }
  // With this setting at 0 nonlocal memory is taken out of the list. The list is packed in place,
  // which works because kept can't overtake i.
  if (device && ulSettingOf(device, SET_AGPEnable) == 0) {
    ULONG kept = 0;
    for (ULONG i = 0; i < count; ++i)
      if (kinds[i] != PLACEMENT_NONLOCAL) kinds[kept++] = kinds[i];
    count = kept;
  }
  // A device with several GPUs and the AGP setting at 0 has just lost its one kind, so local
  // memory fills the empty list.
  if (count == 0) kinds[count++] = PLACEMENT_LOCAL;
  request->ulKindCount = count;
  for (ULONG i = 0; i < count; ++i) request->aulKind[i] = kinds[i];
  request->ulAlignment = 512;
  request->ulExtra = 0;
  request->ulSizeGranule = 4096;
  request->ulSubCount = 0;
  // System memory is what vAfterCompileOnThread later recognises in a worker's block, to leave the
  // upload pending.
  request->bSystemMemory = onWorker ? 1 : 0;
}

// ---- chip values ----

namespace {
bool bEarly(ULONG c) { return c == 90 || c == 91; }
// The stack band: 0 none, 1 the large stacks, 2 the small ones.
ULONG ulStackBand(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d), r = ulChipRevision(d);
  // Chip 95 has a band for revisions 1 to 254 alone, so its revision 0 falls through to band 0 and
  // gets no stack entries.
  if ((bEarly(c) || c == 100) && r < 40) return 1;
  if ((bEarly(c) && r >= 40) || (c == 95 && r >= 1 && r <= 254) || (c == 100 && r >= 40)) return 2;
  return 0;
}
}  // namespace

// Chip 100 uses target 12 for revisions 20 to 79 and 13 on both sides of that range. A chip code
// not listed gives 0.
ULONG ulHwl8CompilerTargetKind(const DeviceRecord* d) {
  const ULONG c = ulChipCode(d), r = ulChipRevision(d);
  if (bEarly(c)) return r < 20 ? 11 : 12;
  if (c == 95) return 12;
  if (c == 100) return r >= 20 && r < 80 ? 12 : 13;
  return 0;
}
ULONG ulHwl8PixelStackEntries(const DeviceRecord* d) {
  const ULONG band = ulStackBand(d);
  return band == 1 ? 384 : band == 2 ? 192 : 0;
}
// Uses the same bands as the pixel stack, at a third of its size: 128 beside 384, or 64 beside
// 192. Change the two functions together, since both results go into one thread configuration.
ULONG ulHwl8VertexStackEntries(const DeviceRecord* d) {
  const ULONG band = ulStackBand(d);
  return band == 1 ? 128 : band == 2 ? 64 : 0;
}

// The context's configuration set-up reads this record (context.cpp).
struct Hwl8ThreadConfig {
  BYTE abThreads[4];  // pixel threads, vertex threads and two zero counts
  ULONG ulVertexStack, ulPixelStack;
};
void vHwl8ChipThreadConfig(const DeviceRecord* d, Hwl8ThreadConfig* out) {
  const ULONG c = ulChipCode(d), r = ulChipRevision(d);
  // Within a chip the thread limit and the stack band change at different revisions: chip 90 has
  // the small stacks from revision 40 but fewer threads only from 60.
  const bool few = (bEarly(c) && r >= 60) || (c == 95 && r >= 17 && r <= 254) || (c == 100 && r >= 60 && r < 80);
  *out = {};
  out->abThreads[0] = few ? 144 : 184;
  out->abThreads[1] = few ? 48 : 64;
  out->ulPixelStack = ulHwl8PixelStackEntries(d);
  out->ulVertexStack = ulHwl8VertexStackEntries(d);
}

// ---- the compiler's entries ----

namespace {
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
// The bits of 1.0f, used for the components of a float literal that the compiler did not list.
constexpr ULONG kFloatOne = 0x3F800000;

const Hwl8CompilerEntries kCompilerEntries = {ScCompilerCreate, ScCompilerCompile, ScCompilerDestroy};
// Never null, because the setter puts the built-in table back when it is given null; callers use
// it without a test.
const Hwl8CompilerEntries* g_entries = &kCompilerEntries;

// The known application streams ship empty: the replacement works on what a table names.
const Hwl8KnownStream* g_known = nullptr;
ULONG g_knownCount = 0;

const Hwl8Settings* pTail(const DeviceRecord* d) { return d ? pHwl8Settings(d) : nullptr; }
// Without settings the value is 6, which contains bit 4, so the vertex compile then turns its
// general optimisation flag on.
ULONG ulGenOpts(const DeviceRecord* d) {
  const Hwl8Settings* t = pTail(d);
  return t ? t->ulGenOpts : 6;
}
// Takes the second byte alone, so the upper half of a version token does not matter: 0xFFFF0104
// gives 1.
ULONG ulMajor(ULONG version) { return (version >> 8) & 0xFF; }

// Must run before anything is put into the records, as it wipes what the previous compile left
// there. The binding's own flags are not reset here: they are set once at creation and copied into
// the input for each compile.
void vClearForCompile(Hwl8CompilerBinding* b) {
  std::memset(&b->Input, 0, HWL8_INPUT_CLEARED_BYTES);
  if (b->pScratch) std::memset(b->pScratch, 0, b->cjScratch);
  std::memset(&b->Ext, 0, sizeof(b->Ext));
  std::memset(b->abOutput, 0, sizeof(b->abOutput));
}

void vSetIl(Hwl8CompilerBinding* b, const DWORD* il, ULONG ilBytes) {
  // The tokens are referenced, not copied, so the caller keeps them alive until the compile
  // returns.
  b->Input.ilTokens = il;
  b->Input.ilByteSize = ilBytes;
  b->Input.ilTokenCount = ilBytes / 4;
  // The input points at the binding's extension record, so limits written to Ext after this call
  // still reach the compiler.
  b->Input.shaderState = reinterpret_cast<const ScShaderState*>(&b->Ext);
}

// Tells the compiler which constant slots it may use for its own purposes. It has to come after
// vClearForCompile, which would zero the sets again.
void vWriteSets(Hwl8CompilerBinding* b, BOOL pixel) {
  Hwl8FreeSlotSets sets;
  vHwl8FreeSlotSets(pixel, &sets);
  std::memcpy(b->Input.freeBoolSlots, sets.aulBool, sizeof(sets.aulBool));
  std::memcpy(b->Input.freeSlotRegs, sets.aulSlotRegs, sizeof(sets.aulSlotRegs));
  std::memcpy(b->Input.freeIntSlots, sets.aulInt, sizeof(sets.aulInt));
}

// Consecutive literal entries of one constant make one row of at most four.
template <class Row>
ULONG ulLiteralRows(const ScLiteralEntry* e, ULONG count, ULONG capacity, Row* rows, ULONG maxRows, ULONG fallback) {
  ULONG n = 0;
  // The compiler's count may exceed the buffer it was given, so reading stops at the capacity.
  const ULONG have = count < capacity ? count : capacity;
  for (ULONG i = 0; i < have;) {
    if (n == maxRows) break;
    Row& r = rows[n++];
    r.ulIndex = e[i].key;
    // The four values are reached as the words straight after ulIndex, so a Row type must keep
    // them there without a gap.
    ULONG* v = reinterpret_cast<ULONG*>(&r.ulIndex + 1);
    for (ULONG c = 0; c < 4; ++c) v[c] = fallback;
    // Entries (5, x), (5, y), (6, x) make two rows: 5 with x and y set and z and w at the
    // fallback, then 6 with x alone. A fifth entry in a run with the same key opens another row
    // for that key.
    for (ULONG k = 0; k < 4 && i < have && e[i].key == r.ulIndex; ++k, ++i) v[e[i].component & 3] = e[i].value;
  }
  return n;
}

// On a worker, code in system memory is only noted, by its address and a pending flag, for a later
// upload. Otherwise a block outside system memory is unlocked here, which ends the processor's
// access to it.
void vAfterCompileOnThread(DeviceRecord* device, Hwl8Program* program, ULONG codeBytes, BOOL onWorker) {
  program->ulCodeBytes = codeBytes;
  if (onWorker) {
    if (program->Mem.ulState & MEMBLOCK_SYSTEM) {
      program->pvSystemCopy = program->Mem.Alloc.pvDriver;
      program->bFlags |= HWL8_PROGRAM_UPLOAD_PENDING;
    }
  } else if (program->Mem.Alloc.pvDriver && !(program->Mem.ulState & MEMBLOCK_SYSTEM)) {
    bAllocUnlock(device, 0, &program->Mem.Alloc);
  }
}
}  // namespace

void vHwl8SetCompilerEntries(const Hwl8CompilerEntries* entries) { g_entries = entries ? entries : &kCompilerEntries; }

void vHwl8FreeSlotSets(BOOL pixel, Hwl8FreeSlotSets* sets) {
  std::memset(sets, 0, sizeof(*sets));
  // Bits 0 up to the slot count are set, the same mask for both sets; this form needs a count
  // below 32.
  sets->aulBool[0] = sets->aulSlotRegs[0] = (1u << HWL8_STAGE_CONST_SLOTS) - 1;
  // Bit i % 32 of word i / 32 stands for integer constant i, so constant 33 would be bit 1 of word
  // 1. Vertex programs leave this set empty.
  if (pixel)
    for (ULONG i = HWL8_INT_LITERAL_FIRST; i <= HWL8_INT_LITERAL_LAST; ++i) sets->aulInt[i / 32] |= 1u << (i % 32);
}

// ---- bindings ----

BOOL bHwl8CompilerBindingCreate(Hwl8CompilerBinding* binding, DeviceRecord* device) {
  ScCreateInfo info;
  vFillScCreateInfo(&info, device);
  info.targetKind = ulHwl8CompilerTargetKind(device);
  // The request array works both ways: the create call gets it with 1 in the first word and leaves
  // the scratch size it wants in the second.
  binding->aulRequest[0] = 1;
  binding->aulRequest[1] = binding->aulRequest[2] = 0;
  binding->pCompiler = g_entries->pfnCreate(&info, binding->aulRequest, 0);
  if (!binding->pCompiler) return FALSE;
  if (binding->aulRequest[1]) {
    binding->pScratch = EngAllocMem(FL_ZERO_MEMORY, binding->aulRequest[1], kTag);
    // The compiler object stays in the binding on this failure, so the caller has to destroy the
    // binding even though creation returned FALSE.
    if (!binding->pScratch) return FALSE;
    binding->cjScratch = binding->aulRequest[1];
  }
  // These five flags are the base of each later compile made with this binding.
  for (ULONG f = 0; f < 5; ++f) ScBitSet(binding->aulFlags, f, true);
  return TRUE;
}

// Accepts null and half-built bindings. It also frees the binding itself, so the pointer is dead
// afterwards even when FALSE reports that the compiler did not shut down properly.
BOOL bHwl8CompilerBindingDestroy(Hwl8CompilerBinding* binding) {
  if (!binding) return TRUE;
  if (binding->pScratch) EngFreeMem(binding->pScratch);
  const ScResult r = binding->pCompiler ? g_entries->pfnDestroy(binding->pCompiler) : kScOk;
  EngFreeMem(binding);
  return r == kScOk;
}

// The context's compile slots hold these; context.cpp makes and frees them.
PVOID pHwl8BindingCreate(D3dContext* context) {
  // The zeroed memory matters: when creation fails midway, the destroy call tells by null pointers
  // which parts were never made.
  auto* b = static_cast<Hwl8CompilerBinding*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(Hwl8CompilerBinding), kTag));
  if (!b) return nullptr;
  if (!bHwl8CompilerBindingCreate(b, context->pDevice)) {
    bHwl8CompilerBindingDestroy(b);
    return nullptr;
  }
  return b;
}
BOOL bHwl8BindingDestroy(D3dContext*, PVOID binding) {
  return bHwl8CompilerBindingDestroy(static_cast<Hwl8CompilerBinding*>(binding));
}

// ---- compiling ----

void vHwl8MapVertexOutputs(Hwl8Program* program, const Hwl8VsOutput* out, const VsObject* vs, ULONG version,
                           ULONG style) {
  Hwl8ProgramInfo& info = program->Info;
  ULONG& word = info.ul433;
  // Style 2, used for versions below 0x300, clears bit 0, and style 1 sets it.
  if (style == 2) word &= ~1u;
  else word |= 1;
  const ULONG exports = out->ulExportCount;
  // Bits 1 to 5 hold twice the export count less two: 3 exports give 4, stored as 0x8. No exports
  // give 0 instead of wrapping below zero.
  word = (word & ~0x3Eu) | (exports ? ((2 * exports - 2) & 0x1F) << 1 : 0);
  const ULONG count = out->ulOutputCount < HWL8_VS_OUTPUT_RECORDS ? out->ulOutputCount : HWL8_VS_OUTPUT_RECORDS;
  LONG kind4Reg;
  vHwlMapVertexOutputIds(out->aOutput, count, vs, version, reinterpret_cast<BYTE*>(info.aulProgram), &kind4Reg);
  // A register that was found sets bit 8 and goes into bits 9 to 13, so register 3 adds 0x700. A
  // negative number means that no output of that kind exists.
  if (kind4Reg >= 0) word = (word & ~(0x1Fu << 9)) | 0x100 | (static_cast<ULONG>(kind4Reg) & 0x1Fu) << 9;
}

BOOL bHwl8CompileVertexProgram(Hwl8CompilerBinding* b, DeviceRecord* device, VsObject* vs, const DWORD* il,
                               ULONG ilBytes, MemBlock* memRequest, BOOL onWorker) {
  if (!b || !b->pCompiler) return FALSE;
  Hwl8VsHw* hw = pHwl8Vs(vs);
  // A program attached to the shader takes precedence over the one embedded in its record.
  Hwl8Program* program = hw->pProgram ? hw->pProgram : &hw->Program;
  vClearForCompile(b);
  vSetIl(b, il, ilBytes);
  std::memcpy(b->Input.compileFlags, b->aulFlags, sizeof(b->aulFlags));
  // Set in the input's copy and not in the binding's flags, so it does not carry over into the
  // next compile.
  if (ulGenOpts(device) & 4) ScBitSet(b->Input.compileFlags, HWL8_COMPILE_FLAG_GEN_OPT, true);
  const ULONG style = vs->ulVersion >= 0x300 ? 1 : 2;
  b->Ext.ulStackEntries = ulHwl8VertexStackEntries(device);
  b->Ext.ulRegisterBudget = 56;
  b->Ext.ulClauseTemps = 4;
  b->Ext.ulOutputStyle = style;
  auto* out = reinterpret_cast<Hwl8VsOutput*>(b->abOutput);
  out->Head.recordSize = HWL8_VS_OUTPUT_BYTES;
  out->pProgram = program;
  out->pMemRequest = memRequest;
  // The request has to be complete before the compile, because the compiler receives its address
  // through the output record.
  vHwl8ProgramMemRequest(nullptr, pTail(device), memRequest, device, onWorker);
  // Filled with 0xFF and not 0, since usage 0 with index 0 is a real pair and would make an unused
  // register look mapped.
  std::memset(out->aInputMap, 0xFF, sizeof(out->aInputMap));
  const ULONG inputs = vs->ulInputCount < VS_MAX_IO ? vs->ulInputCount : VS_MAX_IO;
  for (ULONG i = 0; i < inputs; ++i) {
    // The register is in bits 16 to 23, the usage in bits 0 to 4 and its index in bits 8 to 11.
    // Low bits of 0x030105 mean register 3, usage 5, index 1.
    const ULONG w = vs->aInputs[i].ulWord;
    const ULONG reg = (w >> 16) & 0xFF;
    // The map has 32 entries: an input register past them names no entry.
    if (!(w & VS_IO_USED) || reg >= 32) continue;
    out->aInputMap[reg].bUsage = static_cast<BYTE>(w & 0x1F);
    out->aInputMap[reg].bUsageIndex = static_cast<BYTE>((w >> 8) & 0xF);
  }
  vWriteSets(b, FALSE);
  b->ulLastResult = static_cast<ULONG>(g_entries->pfnCompile(b->pCompiler, &b->Input, &out->Head));
  if (b->ulLastResult != static_cast<ULONG>(kScOk)) return FALSE;
  // A size that differs from the one put in means the record does not have the layout read below,
  // so the compile counts as failed.
  if (out->Head.recordSize != HWL8_VS_OUTPUT_BYTES) return FALSE;
  vAfterCompileOnThread(device, program, out->ulCodeBytes, onWorker);

  Hwl8ProgramInfo& info = program->Info;
  info.aulStartWords[0] = out->ulResourceWord;
  info.aulStartWords[1] = out->ulFpModeWord;
  info.ulFlags = vs->ulFlags & (VS_FLAG_FOG_IN_SPECULAR | VS_FLAG_WROTE_SPECULAR);
  // The compiler writes its used rows first over the map (usage, usage index, the register it
  // reads the input from), then their count; the rows past the count are the map's own bytes.
  hw->ulInputCount = 0;
  // The count comes from the compiler, so it is held to the 32 entries of the map before rows are
  // copied.
  const ULONG pairs = out->ulInputCount < 32 ? out->ulInputCount : 32;
  for (ULONG r = 0; r < pairs; ++r) hw->aInput[hw->ulInputCount++] = out->aInputMap[r];
  hw->ulOutputCount = out->ulOutputCount < HWL8_VS_OUTPUT_RECORDS ? out->ulOutputCount : HWL8_VS_OUTPUT_RECORDS;
  hw->ulExportCount = out->ulExportCount;
  vHwl8MapVertexOutputs(program, out, vs, vs->ulVersion, style);
  info.aulExport[0] = 14;
  info.aulExport[1] = 0x10;
  return TRUE;
}

void vHwl8MapPixelInputs(Hwl8Program* program, const Hwl8PsOutput* out, ULONG version, Hwl8PixelVariant* variant) {
  Hwl8ProgramInfo& info = program->Info;
  const ULONG records = out->ulInputCount < HWL8_PS_INPUT_RECORDS ? out->ulInputCount : HWL8_PS_INPUT_RECORDS;
  info.ulInputWord = records < HWL8_PS_INPUT_CONTROLS ? records : HWL8_PS_INPUT_CONTROLS;
  // The controls start at 254, so one that no record names below holds a fixed value instead of
  // one from an earlier program.
  for (ULONG i = 0; i < (info.ulInputWord & 0x3F); ++i) info.aulInputControl[i] = 254;
  program->ulWrapWord = 0;  // fresh input controls carry no wrap bits
  const bool below3 = (version & 0xFFFF) < 0x300, below2 = (version & 0xFFFF) < 0x200;
  ULONG texCoords = 0;
  for (ULONG k = 0; k < records; ++k) {
    const ULONG r = out->aInput[k].ulWord;
    const ULONG kind = r & 0xFF, number = (r >> 8) & 0xFF, reg = (r >> 16) & 0xFF;
    // A record is placed by its register and not by its position, so the register is checked
    // before it is used as an index.
    if (reg >= HWL8_PS_INPUT_CONTROLS) continue;
    ULONG usage = number & 0xF, index = number >> 4;
    if (below3) {
      // Below version 3 the record holds a kind instead of a usage, and is translated so that both
      // forms share the code below: kind 2 becomes usage 10, for example, and an unlisted kind
      // becomes 5.
      usage = kind == 0 ? 0 : kind == 1 ? 4 : kind == 2 ? 10 : kind == 4 ? 11 : 5;
      index = number;
    }
    // Usage goes in the low four bits and index in the next four, so usage 5 with index 2 gives
    // 0x25.
    ULONG w = (usage | index << 4) & 0xFF;
    w |= ((r >> 24) & 3u) << 8 | ((r >> 26) & 1u) << 10;
    if (usage == 5) {
      // Below version 2 each texture coordinate gets bit 17; from version 2 on just coordinate 0
      // does.
      if (below2 || index == 0) w |= 1u << 17;
      // Keeps the highest index plus one and not a count: coordinates 0 and 3 give 4.
      if (index + 1u > texCoords) texCoords = index + 1u;
    }
    info.aulInputControl[reg] = w;
  }
  if (variant) variant->ulTexCoordCount = texCoords;
}

// Nibbles 0xF0F name targets 0 and 2, so three targets are declared and the word is 6. No nibbles
// at all give 2.
ULONG ulHwl8PixelExportWord(ULONG exportNibbles) {
  // Colour export k goes to target k (oC2 of a program that writes no oC1 still writes target 2), so
  // the word declares the targets up to the highest the nibbles name, not how many they name.
  ULONG targets = 0;
  for (ULONG k = 0; k < 8; ++k)
    if (exportNibbles >> (4 * k) & 0xF) targets = k + 1;
  // Every program exports colour 0 at least (the compiler adds a default one); a record whose
  // nibbles name no target would otherwise declare none, and no colour would be written.
  return (targets ? targets : 1) << 1;
}

// The register words, the texture-stage and sampler words and the export word of a compiled pixel program.
void vHwl8TakePixelProgramInfo(Hwl8PixelVariant* variant, const Hwl8PsOutput* out, PsObject* ps) {
  Hwl8ProgramInfo& info = variant->Program.Info;
  // The copy below fills several neighbouring fields at once, from ulReg08F through the second
  // word of aulReg440. The assertion pins that span to nine words, so a field added between them
  // stops the build.
  static_assert(offsetof(Hwl8ProgramInfo, aulReg440) + 8 - offsetof(Hwl8ProgramInfo, ulReg08F) == 9 * 4);
  std::memcpy(&info.ulReg08F, out->aulRegs, sizeof(out->aulRegs));
  // The registers and branch stack the program declares come from the compiler's own words.
  info.aulResources[0] = out->ulResourceWord;
  info.aulResources[1] = out->ulFpModeWord;
  info.aulResources[2] = ulHwl8PixelExportWord(out->ulExportNibbles);
  // This bit and the one in aulReg440 must be set after the copy, which would overwrite them.
  if (ulMajor(ps->ulVersion) < 2) info.ulReg08F |= 0x80000000;
  info.aulReg440[0] |= 1u << 9;
  variant->ulStageCount = out->ulStageCount;
  variant->ulSamplerMask = out->ulSamplerMask;
  variant->ulCubeMask = out->ulCubeMask;
  pHwl8Ps(ps)->ulExportWord = out->ulExportWord & 0xFFFF;
}

BOOL bHwl8CompilePixelProgram(Hwl8CompilerBinding* b, D3dContext* context, PsObject* ps, Hwl8PixelVariant* variant,
                              const DWORD* il, ULONG ilBytes, MemBlock* memRequest, const ULONG* boolConsts,
                              ULONG boolCount, const ScIndexedConstRow* rows, ULONG rowCount, BOOL onWorker) {
  if (!b || !b->pCompiler) return FALSE;
  DeviceRecord* device = context->pDevice;
  Hwl8PsHw* hw = pHwl8Ps(ps);
  Hwl8Program* program = &variant->Program;
  vClearForCompile(b);
  vSetIl(b, il, ilBytes);
  b->Input.boolConstRows[0] = boolConsts;
  // A null array forces its count to 0, so the compiler is never told of rows it can't reach.
  b->Input.boolConstCounts[0] = boolConsts ? boolCount : 0;
  b->Input.indexedConstRows[0] = rows;
  b->Input.indexedConstCounts[0] = rows ? rowCount : 0;
  // The binding's flags outlast a compile, so this one is set or cleared anew for each pixel
  // program.
  ScBitSet(b->aulFlags, HWL8_COMPILE_FLAG_PIXEL_SM1, ulMajor(ps->ulVersion) < 2);
  std::memcpy(b->Input.compileFlags, b->aulFlags, sizeof(b->aulFlags));
  b->Ext.ulStackEntries = ulHwl8PixelStackEntries(device);
  b->Ext.ulRegisterBudget = 192;
  b->Ext.ulClauseTemps = 4;
  // The variant's key must be filled in before the compile, because the fog setting is read from
  // it.
  b->Ext.ulFogEnable = variant->aulKey[1];
  auto* out = reinterpret_cast<Hwl8PsOutput*>(b->abOutput);
  out->Head.recordSize = HWL8_PS_OUTPUT_BYTES;
  out->pProgram = program;
  out->pMemRequest = memRequest;
  vHwl8ProgramMemRequest(nullptr, pTail(device), memRequest, device, onWorker);
  // Literals land in buffers that belong to the binding, so they have to be taken out before the
  // next compile reuses them.
  out->Head.literalCapacity[kScFloatList] = HWL8_FLOAT_LITERALS;
  out->Head.literalEntries[kScFloatList] = b->aFloatLiteral;
  out->Head.literalCapacity[kScIntList] = HWL8_INT_LITERALS;
  out->Head.literalEntries[kScIntList] = b->aIntLiteral;
  vWriteSets(b, TRUE);
  b->ulLastResult = static_cast<ULONG>(g_entries->pfnCompile(b->pCompiler, &b->Input, &out->Head));
  if (b->ulLastResult != static_cast<ULONG>(kScOk)) return FALSE;
  if (out->Head.recordSize != HWL8_PS_OUTPUT_BYTES) return FALSE;

  Hwl8ProgramInfo& info = program->Info;
  // At most four float rows are kept, with missing components at 1.0; the integer rows below use 0
  // instead.
  info.ulAluLiteralCount = ulLiteralRows(b->aFloatLiteral, out->Head.literalCount[kScFloatList], HWL8_FLOAT_LITERALS,
                                         info.aAluLiteral, 4, kFloatOne);
  info.ulLoopLiteralCount = ulLiteralRows(b->aIntLiteral, out->Head.literalCount[kScIntList], HWL8_INT_LITERALS,
                                          info.aLoopLiteral, HWL8_LITERALS, 0);
  // Specialising needs the setting, a reported use and a non-empty mask. The flag goes on the
  // shader as a whole, while the mask belongs to this variant.
  if (context->Settings.ulFloatConstOpt && out->ulUseCount && out->Head.usedMask5[0]) {
    hw->ulVariantFlags |= HWL8_PSV_SPECIALISE;
    variant->ulSpecMask = out->Head.usedMask5[0];
  }
  vHwl8TakePixelProgramInfo(variant, out, ps);
  vHwl8MapPixelInputs(program, out, ps->ulVersion, variant);
  vAfterCompileOnThread(device, program, out->ulCodeBytes, onWorker);
  return TRUE;
}

// ---- known application streams ----

void vHwl8SetKnownStreams(const Hwl8KnownStream* table, ULONG count) {
  // An absent table or a count of 0 clears both values, so a lookup never sees one without the
  // other. The table is not copied and must outlive its use.
  g_known = count ? table : nullptr;
  g_knownCount = table ? count : 0;
}

const Hwl8KnownStream* pHwl8FindKnownStream(ULONG appId, const DWORD* tokens, ULONG cjTokens) {
  return pHwlFindKnownStream(g_known, g_knownCount, appId, tokens, cjTokens);
}
