// The IL-to-IR translation's building blocks: operand parsing and templates, modifier tokens, the
// small tables and predicates. The routines that build IR are members of ShaderGraph (shader_graph.h).
#pragma once

#include <cstdint>

#include "il_reader.h"

struct CompileContext;
struct GrowArray;
struct IrBlock;
struct IrInst;
struct IfHeaderBlock;
struct InstrList;
struct ShaderGraph;
struct VirtualReg;

// One part of a parsed IL operand: the operand (part 0) or the second part of a two-part index.
struct IlOperandPart {
  uint32_t* token = nullptr;
  uint32_t* modifier = nullptr;     // part 0 only, when bit 22
  uint32_t* relative[2] = {};       // one for relative addressing 1, the index operand and its modifier for 2
  int32_t immediate = 0;            // the immediate word, else the register number (relative 0 or 1)
  bool hasImmediate = false;
};

struct IlOperandParts {
  IlOperandPart part[2];
  uint32_t count = 0;
};

// One open loop of the translator: its header block and the register that indexes by its counter.
struct IlLoopRecord {
  IrBlock* block = nullptr;
  VirtualReg* counterIndex = nullptr;
  uint32_t ifCount = 0;
  bool indexed = false;
};

namespace IlToken {
bool IsSpecialSourceType(uint32_t token);
bool HasExtraSourcePair(uint32_t instrToken);
void SetSelects(uint32_t* modifier, uint32_t x, uint32_t y, uint32_t z, uint32_t w);
void ClearNegates(uint32_t* modifier);
uint32_t AbsBit(uint32_t token, const uint32_t* modifier);
void ClearAbs(uint32_t* modifier);
inline uint32_t SourceSelect(uint32_t modifier, uint32_t c) { return (modifier >> (4 * c)) & 7; }
inline bool Negated(uint32_t modifier, uint32_t c) { return (modifier >> (4 * c + 3)) & 1; }
// Over an operand token and the modifier token after it (bit 22): the component's write mode
// (0 kept, 1 written, 2 and 3 the constants 0.0 and 1.0), 1 without a modifier or for c above 3;
// the four negate bits, 0 without a modifier; whether a component is given a constant.
inline uint32_t DestComponentMode(const uint32_t* token, uint32_t c) {
  return c < 4 && (*token & kModifier) ? (token[1] >> (2 * c)) & 3 : 1;
}
inline uint32_t SourceNegateBits(const uint32_t* token) { return (*token & kModifier) ? token[1] & 0x8888u : 0; }
inline bool DestForcesConstant(const uint32_t* token) {
  for (uint32_t c = 0; c < 4; ++c)
    if (DestComponentMode(token, c) >= 2) return true;
  return false;
}
}  // namespace IlToken

// The IR swizzle of a modifier token's selects (0.0 and 1.0 become bytes 5 and 6).
uint32_t IlSelectSwizzle(uint32_t modifier);

// Operand template rows: IL operand, flags (bit 0 destination, bit 1 modifiers stay on the IR
// operand, bit 2 no partial-write lowering), copy of a register range, next row.
struct IlOperandTemplate {
  uint32_t ilOperand;
  uint32_t flags;
  uint32_t copy;
  uint32_t next;
};
constexpr uint32_t kIlTemplateRows = 19;
extern const IlOperandTemplate kIlOperandTemplates[kIlTemplateRows];

struct IlTextureOp {
  uint32_t ilOpcode;
  uint32_t flags;
  uint32_t irOpcode;
  uint32_t irOpcode2;
  uint32_t irOpcode3;
};
extern const IlTextureOp kIlTextureOps[22];  // ends at a row whose IL opcode is 0

struct IlExpansionProgram;

namespace IlExpansion {
IfHeaderBlock* OpenIf(ShaderGraph* graph, IrInst* condition, IrBlock* block, GrowArray* constructs, IlLoopRecord* loop,
                      IlReader* reader);
// Before a sub-program runs: the caller's program, position and block go on the frame stack
// (an ExpansionFrame), the position becomes -1 and the sub-program is handed back.
const IlExpansionProgram* PushFrame(CompileContext& context, const IlExpansionProgram* program, int32_t* position,
                                    IrBlock* block, const IlExpansionProgram* sub, GrowArray* frames);
// Binds IR operand slot k to the IL operand the row names; answers the move the caller appends
// after the instruction, or null.
// When a narrowed scalar-lane result also goes through a scratch register, *splat gets the splat
// move that the caller appends after the returned one.
// A source binding composes the IL select with sourcePreset; a destination takes its default
// write mask from destPreset (four mask bytes, null: all components), and onlyUnwritten is the
// mode ShaderGraph::ApplyDestModifiers combines them in.
IrInst* EmitTemplate(ShaderGraph* graph, uint32_t row, uint32_t slot, IrInst* instruction, IlReader* reader,
                     IrBlock* block, IrInst** splat, uint32_t sourcePreset = 0x03020100u,
                     const uint8_t* destPreset = nullptr, bool onlyUnwritten = false);
// The instruction writes only component comp; a scalar-lane opcode, whose unit reads sources 1-3
// at selector bytes w, x and z whatever the lane, reads there what the IL selects for comp.
void NarrowToComponent(IrInst* instruction, uint32_t comp, bool scalarLane, uint32_t sources);
}  // namespace IlExpansion

uint32_t IrOpcodeExplicitLod(uint32_t irOpcode);
uint32_t IrOpcodeMemVariant(uint32_t irOpcode);
bool IlOpUsesIntSources(uint32_t ilToken, uint32_t operand);
bool IlOpUsesDoubleSources(uint32_t ilToken, uint32_t operand);
double ShiftCodeToDouble(uint32_t code, uint32_t* low, uint32_t* high);
uint32_t InterpModeCode(uint32_t n);
uint32_t ResourceSlotKey(const CompileContext& context, uint32_t kind, uint32_t number);
int32_t ComparePointers(const void* a, const void* b);
uint32_t ModThirtySeven(uint32_t n);
void SetFlag10IfSet(IrInst* instruction, uint32_t value);
void SetFlag20IfSet(IrInst* instruction, uint32_t value);
void SetFlag40IfSet(IrInst* instruction, uint32_t value);
// The IR output scale code (-3 to 3) of an IL destination shift code 1 to 6; 0 for any other.
int32_t ShiftCodeToScaleCode(uint32_t code);
// Bit 23 of IL opcodes 37 and 38: the derivative is taken per pixel (instruction word bit 0).
constexpr uint32_t kIrWordFineDerivative = 0x1;
// The byte flag of index moves (IR opcodes 127 and 129).
constexpr uint32_t kIrWordByteFlag = 0x100;
