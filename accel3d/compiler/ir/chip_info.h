// Target descriptions: one ChipInfo per GPU generation plus the IL-output target, kept by a holder
// with one slot per shader-type group. Only what the core needs so far lives here.
#pragma once

#include <cstdint>

#include "compile_context.h"

struct IrInst;
struct ShaderGraph;

struct ChipInfo {
  uint32_t kind = 0;
  uint32_t flagWord = 0;
  uint32_t featureBits[(kOptionCount + 31) / 32];
  uint32_t retryBudget = 512;
  uint32_t vertexLimit = 0;
  uint32_t pixelLimit = 0;
  const int32_t* indexTable = nullptr;  // entries of two words
  uint32_t indexTableCount = 0;

  ChipInfo();
  virtual ~ChipInfo() = default;
  bool FeatureOn(uint32_t n) const { return n < kOptionCount && ((featureBits[n / 32] >> (n % 32)) & 1u); }
  void SetFeature(uint32_t n, bool on);
  virtual void ResetForFirstAttempt() {}
  virtual void ResetForShader(CompileContext&) {}
  virtual bool HasExtendedOpcodes() const { return false; }
  // Hardware location of an output or placed constant; the generations give their own.
  virtual int32_t LocateOutput(int32_t, uint32_t, int32_t number, uint32_t, CompileContext&) { return number; }
  virtual bool FoldsExportedLiterals() const { return false; }
  // Whether four float values may live in a float literal read with the selector; the target may
  // put another literal group in *group. The generations answer for themselves.
  virtual bool AcceptFloatLiteral(const uint32_t* /*values*/, const void** /*group*/, uint32_t /*selector*/,
                                  CompileContext&) {
    return false;
  }
  virtual bool AcceptLiteralSelector(uint32_t /*selector*/) const { return true; }
  // Dimension code 0 reads w too.
  virtual bool Dim0HasW() const { return false; }
  // The extra component that opcode 361 reads.
  virtual uint32_t ExtraFetchComponent() const { return 0; }
  virtual bool AcceptsOperand(const IrInst*, uint32_t, const IrInst*, bool, bool, CompileContext&) const {
    return true;
  }

  // What the register classes ask of the target. The generations give their own answers; these
  // defaults describe a target without the special hardware registers.
  int32_t boolConstLimit = 32;
  int32_t intConstLimit = 32;
  int32_t floatConstLimit = 256;
  virtual uint32_t InterfaceOpcode(CompileContext&) const { return 31; }
  virtual const uint32_t* DepthExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* EzsExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* OmskExportMask(int32_t) const { return &kDepthMask; }
  virtual const uint32_t* InfogMask(int32_t) const { return &kDepthMask; }
  virtual void OnColorExport(IrInst*) {}
  virtual void OnEpsfogExport(IrInst*) {}
  // Hardware register index of a system value with the selector that reads it; negative when none.
  virtual int32_t PrimRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t GsInstanceRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t DomainRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t OcpIdRegister(uint32_t* selector, CompileContext&) const { return NoRegister(selector); }
  virtual int32_t ThreadIdRegister(uint32_t* selector, int32_t, CompileContext&) const { return NoRegister(selector); }
  virtual bool HasVectorThreadIds() const { return false; }
  virtual uint32_t ThreadGroupGranule(CompileContext&) const { return 64; }
  virtual uint32_t DispatchInfoSlot() const { return 0; }
  virtual IrInst* CreateVertexFetch(int32_t number, int32_t, CompileContext& context);
  virtual bool ReadsLiteralRefs() const { return true; }
  virtual void OnLiteralRefHelper(CompileContext&) {}
  virtual uint32_t NextConstBufferSlot(CompileContext&) { return 0; }
  virtual uint32_t ConstBufferSlotLimit() const { return 16; }
  virtual bool AcceptsKeyedOutputs(const ShaderGraph*, CompileContext&) const { return false; }
  virtual uint32_t PhysRegisterCount() const { return 128; }

 private:
  static constexpr uint32_t kDepthMask = 0x01010100;  // x written
  static int32_t NoRegister(uint32_t* selector) {
    if (selector) *selector = 0x03020100;
    return -1;
  }
};

struct ChipInfoGen1 : ChipInfo {
  ChipInfoGen1() { retryBudget = 2048; }
};
struct ChipInfoGen2 : ChipInfo {};
struct ChipInfoGen3 : ChipInfo {};
struct ChipInfoIl : ChipInfo {};

// Group numbers as the shader-type activation and the output slots use them.
enum ShaderGroupSlot : uint32_t { kSlotPixel = 0, kSlotVertexLike = 1, kSlotType2 = 2, kSlotType3 = 3 };
uint32_t ShaderGroupOfType(uint32_t shaderType);  // 4 for an unknown type

struct ChipHolder {
  ChipInfo* slots[4] = {};
  bool ilOutput = false;

  ChipInfo* PixelTarget() const { return slots[kSlotPixel]; }
  ChipInfo* VertexTarget() const { return slots[kSlotVertexLike]; }
  void ReleaseTarget(CompileContext& context);
};

// Constructs a target in memory from the context's allocate callback.
template <class T>
T* NewTarget(CompileContext& context) {
  return new (context.AllocOrFail(sizeof(T))) T();
}
void DeleteTarget(CompileContext& context, ChipInfo* target);
