// The shader core of the GPU model: decodes and runs the machine-code images of the four
// instruction encodings over a set of lanes. It keeps its own field positions and opcode
// meanings, apart from the compiler's codec, so a field placed wrong in either shows up.
// Test infrastructure only; no product image links it.
#pragma once

#include <vector>

#include "win/types.h"

namespace sim::gpu {

struct TilingConfig;

// Where fetches read GPU memory. A false answer ends the run with a fault naming the address.
struct ShaderMemory {
  virtual ~ShaderMemory() = default;
  virtual bool Read(ULONGLONG gpuAddress, void* out, ULONG bytes) = 0;
};

// The four machine-code encodings: A and B the first generation's, C the second's, D the third's.
enum class ShaderEncoding : ULONG { A = 0, B = 1, C = 2, D = 3 };

// Target kinds 5-13; false for any other kind.
bool ShaderEncodingOfKind(ULONG targetKind, ShaderEncoding* out);

// Branch-stack entries in one declared unit and taken by one call: 4 and 1 for 64-wide waves, 8
// and 1 for 32-wide ones (4 on the third generation), 8 and 2 for 16-wide ones; 0 for any other
// width or kind.
ULONG StackEntriesPerUnit(ULONG targetKind, ULONG wavefrontSize);
ULONG StackEntriesPerCall(ULONG wavefrontSize);

enum class ShaderFaultCode : ULONG {
  kNone = 0,
  kBadRun,           // the run record itself is unusable (no image, too many lanes, ...)
  kOutsideImage,     // a control-flow word, clause or jump target lies outside the image
  kUnknownCfOpcode,
  kUnknownAluOpcode,
  kUnknownFetchOpcode,
  kBadOperand,       // a select, index mode, predicate select or lane placement with no meaning
  kStackOverflow,    // deeper than the depth the program declares
  kStackUnderflow,
  kStepBudget,       // the run's step budget is spent (an endless loop, a runaway program)
  kMemoryRead,       // a fetch read outside placed memory
  kNoResource,       // a fetch names a resource or constant the run did not hand over
  kNotModelled,      // a word the model decodes but does not execute yet
};

struct ShaderFault {
  ShaderFaultCode code = ShaderFaultCode::kNone;
  ULONG byteOffset = 0;     // offset in the image of the word at fault
  ULONG words[4] = {};      // the word at fault (two dwords for control-flow and ALU words)
  ULONGLONG address = 0;    // the GPU address of a failed memory read
  char text[160] = {};
};

// One decoded control-flow word (all three layouts in one record; `kind` tells them apart).
struct CfRecord {
  ULONG kind = 0;           // 0 plain, 1 export, 2 or 3 ALU clause
  ULONG opcode = 0;         // plain and export opcode; for ALU clauses the clause opcode
  ULONG address = 0;        // target or clause address, 8-byte units
  ULONG count = 0;          // clause length less one (fetch clauses: fetches less one)
  ULONG popCount = 0;
  ULONG cfConst = 0;
  ULONG cond = 0;
  ULONG callCount = 0;
  bool validPixelMode = false;
  bool wholeQuadMode = false;
  bool barrier = false;
  bool endOfProgram = false;
  // ALU clause: two constant-cache sets of this word.
  struct Kcache { ULONG bank, mode, address; } kcache[2] = {};
  // Export.
  ULONG exportType = 0, arrayBase = 0, rwGpr = 0, indexGpr = 0, elemSize = 0;
  ULONG burstCount = 0, arraySize = 0, compMask = 0;
  ULONG sel[4] = {};
};

// One decoded ALU word.
struct AluRecord {
  bool threeSource = false;
  ULONG opcode = 0;         // two-source opcode, or the three-source opcode
  ULONG srcSel[3] = {}, srcChan[3] = {};
  bool srcRel[3] = {}, srcNeg[3] = {}, srcAbs[2] = {};
  ULONG indexMode = 0, predSel = 0;
  bool last = false;
  bool updateExecMask = false, updatePred = false, writeMask = false, clamp = false;
  ULONG omod = 0, bankSwizzle = 0;
  ULONG dstGpr = 0, dstChan = 0;
  bool dstRel = false;
};

// One decoded fetch word (vertex and texture layouts share the common fields).
struct FetchRecord {
  ULONG opcode = 0;
  ULONG fetchType = 0, resourceId = 0, samplerId = 0;
  ULONG srcGpr = 0, srcSel[4] = {};  // the vertex layout uses srcSel[0], its index channel
  bool srcRel = false;
  ULONG dstGpr = 0, dstSel[4] = {};
  bool dstRel = false;
  bool useConstFields = false;
  ULONG dataFormat = 0, numFormat = 0, offset = 0;
  bool formatSigned = false;
  ULONG megaFetchCount = 0;
  bool megaFetch = false;
  // Texture layout.
  ULONG texSrcSel[4] = {};
  bool coordNormalised[4] = {};  // 1: coordinates in 0-1; 0: in texels
  LONG texOffset[3] = {};  // signed texel offsets
  ULONG instMod = 0;
};

// One decoded memory-read word (fetch opcode 2: scratch, reduction and scatter reads; the same
// fields in every encoding).
struct MemReadRecord {
  ULONG elemSize = 0, memOp = 0;   // memOp 0 scratch, 1 reduction, 2 scatter
  bool indexed = false;            // the element comes from srcGpr's srcSel channel
  ULONG srcGpr = 0, srcSel = 0;
  bool srcRel = false;
  ULONG burstCount = 0, dstGpr = 0, dstSel[4] = {};
  bool dstRel = false;
  ULONG dataFormat = 0, arrayBase = 0, arraySize = 0;
};

bool DecodeCfWord(ShaderEncoding enc, const ULONG* w, CfRecord* out);
void DecodeMemReadWord(const ULONG* w, MemReadRecord* out);
void DecodeAluWord(ShaderEncoding enc, const ULONG* w, AluRecord* out);
void DecodeFetchWord(ShaderEncoding enc, const ULONG* w, FetchRecord* out);

enum class ShaderStage : ULONG { kVertex = 0, kPixel = 1 };

constexpr ULONG kShaderMaxLanes = 64;
constexpr ULONG kShaderGprs = 128;

// What a run needs. Every array is the caller's and is read only during the run. GPR contents
// are 32-bit words; lane l, register r, component c lives at inputs[(l * inputRegisters + r) * 4 + c].
struct ShaderRun {
  ULONG targetKind = 0;
  ShaderStage stage = ShaderStage::kVertex;
  const void* image = nullptr;
  ULONG imageBytes = 0;
  // The vertex program's fetch program (same encoding): control-flow opcode 19 runs it from its
  // start on the lanes' registers until its return. Without one, 19 is a no-op and `inputs` stand
  // for its loads.
  const void* fetchImage = nullptr;
  ULONG fetchImageBytes = 0;
  // Fetches by semantic (vertex fetch opcode 1): the register of each semantic id (256 entries;
  // kShaderGprs or more: no register). Without a table they are unknown opcodes.
  const BYTE* semanticRegisters = nullptr;
  ULONG laneCount = 1;
  // The branch stack the program declares, in the units of its compile record's `stackUnits`
  // (none: a push faults). One unit holds `StackEntriesPerUnit` entries; a push takes one entry,
  // a call `StackEntriesPerCall`, a loop a whole unit.
  ULONG stackUnits = 0;
  // The wave width the program was compiled for, which sets the size of a stack unit.
  ULONG wavefrontSize = 64;
  const ULONG* inputs = nullptr;
  ULONG inputRegisters = 0;
  // Constant file (four words per constant).
  const ULONG* aluConstants = nullptr;
  ULONG aluConstantCount = 0;
  // Constant buffers that the constant-cache sets lock (four words per constant).
  const ULONG* constantBuffers[16] = {};
  ULONG constantBufferCount[16] = {};
  const ULONG* boolConstants = nullptr;   // one bit per constant
  ULONG boolConstantCount = 0;
  const ULONG* loopConstants = nullptr;   // count bits 0-11, initial 12-23, step 24-31
  ULONG loopConstantCount = 0;
  // Resources and samplers as the command processor holds them: the first generation's seven
  // resource words and sixteen-word sampler blocks, the later generations' eight and three
  // (0 picks the target kind's own stride).
  const ULONG* resourceWords = nullptr;
  ULONG resourceCount = 0;
  ULONG resourceStride = 0;
  const ULONG* samplerWords = nullptr;
  ULONG samplerCount = 0;
  ULONG samplerStride = 0;
  ShaderMemory* memory = nullptr;
  // The board's tiling, which tiled textures are laid out with (null: a tiled texture is a fault).
  const TilingConfig* tiling = nullptr;
  ULONG stepBudget = 1u << 20;            // control-flow words, ALU groups and fetches together
  // A vertex fetch past its buffer's last byte: false reads 0 (as the hardware clamps it), true is a
  // kMemoryRead fault naming the element (the draw stage's check of its indices).
  bool faultPastBuffer = false;
};

enum class ExportKind : ULONG { kPixel = 0, kPosition = 1, kParameter = 2, kDepth = 3, kMemory = 4 };

// One exported register: slot kind and index, four components per lane.
struct ShaderExport {
  ExportKind kind = ExportKind::kPixel;
  ULONG type = 0;           // the word's export type
  ULONG index = 0;          // colour target, position slot, parameter number or array base
  ULONGLONG laneMask = 0;   // lanes that wrote it
  bool finalExport = false;
  std::vector<ULONG> values;  // laneCount * 4 words
};

struct ShaderCounts {
  ULONGLONG cfWords = 0;
  ULONGLONG instructions = 0;   // ALU words and fetches executed
  ULONGLONG aluGroups = 0;
  ULONGLONG laneInstructions = 0;  // active lanes summed over ALU words and fetches
  ULONGLONG fetches = 0;
  ULONGLONG exports = 0;
};

struct ShaderResult {
  bool ok = false;
  ShaderFault fault;
  std::vector<ShaderExport> exports;
  ULONGLONG killedLanes = 0;
  ShaderCounts counts;
};

// Runs one image over run.laneCount lanes; false with result->fault set when the model faults.
bool RunShader(const ShaderRun& run, ShaderResult* result);

}  // namespace sim::gpu
