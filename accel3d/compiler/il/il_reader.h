// The IL reader: hands the translator one IL instruction at a time, after decoding it into token
// slots, folding constant ifs, normalising switches, dropping dead code and inlining calls.
#pragma once

#include <cstdint>

struct BitVector;
struct CompileContext;
struct GrowArray;
struct HashTable;
struct IrInst;

constexpr uint32_t kIlSlotCount = 128;
constexpr uint32_t kIlOpcodeLimit = 399;          // opcodes 0 to 398; 390 and up are internal
constexpr uint32_t kIlNoConstruct = 390;          // InnermostConstructKind with nothing open
constexpr int32_t kIlMaxCallDepth = 32;
// Instructions read inside inlined bodies per reader. Depth alone does not bound the work: a body
// that calls itself twice per level would read 2^32 bodies.
constexpr uint32_t kIlInlineReadLimit = 1u << 16;
// Instructions read per reader, inlined bodies aside, for each stream token: a switch replays its
// default, so switches nested in defaults read the innermost 2^depth times.
constexpr uint32_t kIlReadsPerToken = 64;

namespace IlToken {
// Operand token bits: a modifier token follows, a two-part index, an immediate word, the sign of a
// type-4 number.
constexpr uint32_t kModifier = 1u << 22;
constexpr uint32_t kTwoPart = 1u << 25;
constexpr uint32_t kImmediate = 1u << 26;
constexpr uint32_t kSigned = 1u << 27;
inline uint32_t Relative(uint32_t token) { return (token >> 23) & 3; }
int32_t RegisterNumber(uint32_t token, const CompileContext* context);
void SetRegisterNumber(uint32_t* token, int32_t n);
bool IsScalarRegType(uint32_t ilType);
inline uint32_t RegType(uint32_t token) { return (token >> 16) & 0x3F; }
// Boolean, float and integer constants, constant buffers and literals: read-only, so no
// computing instruction may name one as its destination.
inline bool IsConstantRegType(uint32_t ilType) { return ilType <= 2 || ilType == 31 || ilType == 32; }
inline uint32_t Opcode(uint32_t token) { return token & 0xFFFF; }
inline uint32_t Control(uint32_t token) { return (token >> 16) & 0x3FFF; }
}  // namespace IlToken

struct IlBoolConst {
  int32_t reg;
  uint32_t value;
  IlBoolConst* next;
};

struct IlVectorConst {
  int32_t reg;
  uint32_t v[4];
  IlVectorConst* next;
};

// One open loop, switch or inlined call (kind 8).
struct IlConstruct {
  uint32_t kind;
  uint8_t inCase;
  const uint32_t* deferredCase;
  int32_t openIfs;
  const uint32_t* defaultPos;
  uint8_t defaultReplay;
};

// A function-table entry of the inlined calls: label number, first word of the body.
struct IlFunctionEntry {
  int32_t label;
  const uint32_t* body;
};

struct IlReader {
  void* scratch;
  HashTable* functions;
  CompileContext* context;
  const uint32_t* language;
  const uint32_t* version;
  uint32_t shaderType;
  IlBoolConst boolHead;
  IlBoolConst* boolTail;
  IlVectorConst intHead;
  IlVectorConst* intTail;
  IlVectorConst floatHead;
  IlVectorConst* floatTail;
  const uint32_t* streamStart;
  const uint32_t* first;
  const uint32_t* streamEnd;  // one past the last token the caller gave
  uint32_t returnedCount;
  uint32_t deadCode;
  GrowArray* ifStack;
  GrowArray* constructs;
  GrowArray* callSave;
  int32_t openIfs;
  int32_t openLoops;
  uint8_t returnPending;
  int32_t callDepth;
  uint8_t continuePastMain;
  uint8_t callsSeen;
  uint8_t sectionFlag;
  uint32_t sectionOpener;
  uint32_t sectionControl;
  uint32_t trailingIndex;
  uint32_t trailingCount;
  uint8_t extraHeader;
  uint32_t** destPtrs;    // 24 words
  uint32_t* destCopies;   // 120 words
  uint32_t** srcPtrs;     // 24 words
  uint32_t* srcCopies;    // 120 words
  const uint32_t* cursor;
  uint32_t fetchMode;
  uint32_t walkerState;
  GrowArray* pushedBack;
  uint32_t slots[kIlSlotCount];
  uint32_t tokenCount;
  uint8_t returnSeen;
  // Bookkeeping of this implementation.
  const uint32_t* instrStart;  // stream word of the current instruction; null when it was pushed back
  uint32_t skipDepth;
  uint32_t inlineReads;
  uint32_t reads;
  uint32_t readLimit;
  uint32_t searchLabel;           // the label search of the first inlined call
  const uint32_t* searchFound;
  // 3 when the next instruction is the first of the second token stream; the translator clears it.
  uint32_t streamMode;
  // The numbers of the type-4 destinations the translation writes (the translator fills it).
  BitVector* outputSet;

  static IlReader* Create(const uint32_t* stream, uint32_t tokenCount, CompileContext& context);
  void Construct(const uint32_t* stream, uint32_t tokenCount, CompileContext& context);
  void Destroy();
  void SetShaderType(uint32_t versionToken, CompileContext& context);

  IlBoolConst* AddBoolConst(int32_t reg, uint32_t value);
  IlVectorConst* AddIndexedConst(int32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w);
  IlVectorConst* AddVectorConst(int32_t reg, uint32_t x, uint32_t y, uint32_t z, uint32_t w);
  const IlBoolConst* FindBoolConst(int32_t reg) const;

  bool NextInstruction();
  bool NextToken(uint32_t slot);
  bool DecodeInstruction(uint32_t* count, CompileContext& context);
  uint32_t CurrentOpcode() const { return slots[0] & 0xFFFF; }
  uint32_t TokenCount() const { return tokenCount; }
  void SetTokenCount(uint32_t n) { tokenCount = n; }
  uint32_t InnermostConstructKind() const;
  bool SwitchingStream() const { return false; }
  bool EndFunction();
  // Copies the IL source modifier onto IR operand i and resets the caller's select word to xyzw.
  static void ApplySourceModifiers(uint32_t* selectWord, const uint32_t* token, uint32_t operand, IrInst* instruction);
  // The address of the word that trailing word i counts from the stream start; internal code 5 when
  // the trailing word is not the instruction's or the address lies outside the IL.
  const uint32_t* TokenAddress(uint32_t i) const;

 private:
  enum class Step { kHandOn, kDrop };
  bool Inlining() const;
  int32_t Position(const uint32_t* p) const { return int32_t(p - first); }
  void MoveTo(int32_t position);
  void Push(uint32_t word);
  uint32_t Pop();
  void PushWalkerState();
  void PopWalkerState();
  IlConstruct* Innermost() const;
  IlConstruct* InnermostOfKind(bool (*accepts)(uint32_t kind)) const;
  void PushConstruct(uint32_t kind);
  void PopConstruct();
  void PushIf(uint32_t entry);
  uint32_t PopIf();
  void RaiseOpenIfs();
  void LowerOpenIfs();
  void FetchInto(uint32_t* n);
  void ReadOperand(uint32_t* n, bool destination, uint32_t opcode);
  void ExpandRanges(uint32_t opcode, bool hasDest, uint32_t sourceCount);
  void SkipStreamWords(uint32_t count);
  bool EvalFloatConst(uint32_t slot, float* out) const;
  bool FoldIfc(bool* taken) const;
  void PushResumeMarker();
  void PushRewrite(uint32_t tokens, const uint32_t* appended, uint32_t appendedCount);
  void PushCallTokens(uint32_t opcode, uint32_t appended);
  void PushCallTokens2(uint32_t opcode, uint32_t appended, uint32_t label);
  void PushTokensNoEndif();
  void ExpandOp210();
  bool SkipFoldedArm(uint32_t opcode);
  bool DropDeadCode(uint32_t opcode, int32_t* depth);
  Step Handle(uint32_t opcode);
  Step HandleBreak();
  Step HandleSwitch(uint32_t opcode);
  Step HandleEarlyReturn();
  Step HandleConstDef(uint32_t opcode);
  Step HandleSection(uint32_t opcode);
  // Inlining.
  Step InlineCall();
  void SearchLabel(uint32_t opcode);
};
