// The IL-output target's emitter: the scheduled, allocated IR back out as 76-byte IL records, one
// destination component at a time, merged into vector records where the result is the same.
#pragma once

#include <cstdint>

#include "asm_emitter.h"
#include "il_tables.h"

struct ChipInfo;

constexpr uint32_t kIlRecordWords = 19;
constexpr uint32_t kIlRecordBytes = kIlRecordWords * 4;
constexpr int32_t kIlFirstLiteralReg = 64;

struct IlEmitter : AsmEmitter {
  struct Record {
    uint32_t words[kIlRecordWords];
    Record* next;
  };
  struct LiteralBlock {
    int32_t reg;
    uint32_t values[4];
    LiteralBlock* next;
  };

  CompileContext* context = nullptr;
  uint8_t flagByte = 0;
  ChipInfo* target = nullptr;
  IrToIlTable irToIl;
  RegTypeIlTable regTypeToIl;
  Record* firstRecord = nullptr;
  Record* lastRecord = nullptr;
  uint32_t recordCount = 0;
  LiteralBlock* literalFirst = nullptr;
  LiteralBlock* literalLast = nullptr;
  uint32_t literalFill = 0;
  int32_t nextLiteralReg = kIlFirstLiteralReg;
  int32_t scratchReg = -1;  // taken on first need after allocation
  // Constants the shader defines itself (the integer constant a loop counts through): declared
  // with the program, or the program would read the driver's values in their place.
  struct ConstantDecl {
    uint32_t regWord;
    uint32_t values[4];
    ConstantDecl* next;
  };
  ConstantDecl* constantFirst = nullptr;
  ConstantDecl* constantLast = nullptr;
  uint32_t constantCount = 0;

  explicit IlEmitter(CompileContext& c);

  bool NeedsRetry() override { return false; }
  void Finish() override {}
  void Begin(CodeGenContext* g, uint32_t, CompileContext* c) override;
  void StartProgram() override {}
  void AfterFinish() override {}
  uint32_t CodeSize() override { return recordCount * kIlRecordBytes; }
  void WriteOutput(uint32_t* outputSlot, uint32_t subShaderIndex) override;
  void EmitBlock(IrBlock* block) override;
  void EmitInstrList(InstrList* list, bool flag) override;
  void EmitInstr(IrInst* inst, uint32_t pos, CompileContext& c) override;
  void EmitRingWrite(IrInst* inst, uint32_t, CompileContext&) override { EmitComponents(inst); }
  void EmitInstrA(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void EmitInstrB(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  void ReservedInstrEventC(IrInst*, uint32_t, CompileContext&) override {}
  void EmitInstrC(IrInst* i, uint32_t p, CompileContext& c) override { EmitInstr(i, p, c); }
  // Events whose code the IL records cannot carry end the compile rather than drop the code.
  void EmitVertexFetch(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitSample(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitMemRead(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitMemExport(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitRingExport(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  // A constant-buffer load at a known position is read by its users; any other access has no form.
  void EmitBufferAccess(IrInst* inst, uint32_t, CompileContext&) override;
  void EmitBufferLoad(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitTypedWrite(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitTypedAtomic(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitDataShareRead(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitDataShareWrite(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void EmitGlobalDataShare(IrInst* inst, uint32_t, CompileContext&) override { Unsupported(inst); }
  void BeginLoop(IrBlock* block, InstrList* list, CompileContext*) override;
  void BeginIf(IrBlock* block, InstrList* list, CompileContext*) override;
  bool EmitShortIf(IrBlock* block, InstrList* list, uint32_t* isContinue, CodeGenContext*, CompileContext*) override;
  void EndIf(IrBlock* block, InstrList* list, CompileContext*) override;
  void EndIfS() override { NewRecord(41); }
  void BeginSwitch(IrBlock*, InstrList*, CompileContext*) override {}
  void EndSwitch(IrBlock*, InstrList*, CompileContext*) override {}
  void EndLoop(IrBlock*, InstrList*, CompileContext*) override {}
  void AfterLoop(IrBlock* block, InstrList* list, CompileContext*) override;
  void Break(IrBlock* block, InstrList* list, CompileContext*) override;
  void Continue(IrBlock* block, InstrList* list, CompileContext*) override;
  void BeginElse(IrBlock* header, InstrList* list, CompileContext*) override;
  void ReservedHookA() override {}
  int32_t EmitCondJump(bool invert, int32_t condReg, bool always) override;
  void ReservedHookB() override {}
  void ReservedHookC() override {}
  void ReservedHookD() override {}
  void ReservedHookE() override {}

  // Pieces, visible for the tests.
  uint32_t* NewRecord(uint32_t ilOpcode);
  // The literal register holding the value and its position (0-3).
  int32_t PoolLiteral(uint32_t value, uint32_t* position);
  void EmitComponents(IrInst* inst);
  void EmitWhole(IrInst* inst);
  void DeclareConstant(const IrInst* def, uint32_t regWord);

 private:
  [[noreturn]] void Unsupported(const IrInst* inst) const;
  int32_t IlOpcodeOf(uint32_t irOpcode) const;
  int32_t IlTypeOf(int32_t irType) const;
  void EncodeDest(const IrInst* inst, uint32_t c, uint32_t* rec) const;
  void EncodeSource(const IrInst* inst, uint32_t j, uint32_t c, uint32_t* src, bool replicate);
  void EncodeFace(const IrInst* def, uint32_t byte, bool negate, uint32_t op, uint32_t* src);
  uint32_t BufferIndex(const IrInst* load, uint32_t op) const;
  void IndexBySecondSource(const IrInst* inst, uint32_t* rec) const;
  static bool ReadsWrittenComponent(const uint32_t* rec, uint32_t sources, uint32_t written);
  int32_t ScratchRegister();
  void ConditionalRecord(uint32_t ilOpcode, const IrInst* branch);
  void LeadingList(IrBlock* block, InstrList* list);
  void Append(const uint32_t* words);
  bool Merge(const uint32_t* words);
};
