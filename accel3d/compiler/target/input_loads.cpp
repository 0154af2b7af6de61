// The later generations' input loads: an input that needs the special path is read through the
// parameter-load pair (IR 400/401) or the flat load (IR 402), and the pixel inputs that arrive
// differently are rebuilt from those loads before the rest of the pipeline sees the shader.
#include "chip_gen.h"
#include "compile_handle.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOpLoadXY = 400, kOpLoadZW = 401, kOpLoadFlat = 402;
constexpr int32_t kRegPrimt = 39, kRegPivo = 40, kRegSprite = 30, kRegAv = 20, kRegSpecial113 = 113;
constexpr int32_t kRegDomain = 103;
constexpr uint32_t kMaskXY = 0x01010000u, kMaskZW = 0x00000101u;
constexpr uint32_t kSelXYYY = 0x01010100u;
constexpr uint32_t kAllComponents = 0x01010101u;  // one flag byte per component
constexpr uint32_t kQualifierFlat = 2;           // qualifier bit 2: no interpolation source
constexpr uint8_t kKindSpecial = 3, kUsagePositionFace = 19;

VirtualReg* Declared(ShaderGraph* g, int32_t type) { return g->regTable ? g->regTable->Find(type, 0, 0) : nullptr; }

bool Reads(uint32_t components, uint32_t c) { return ((components >> (8 * c)) & 0xFFu) != 0; }

}  // namespace

IrInst* ChipInfoGen2::BuildInputLoad(VirtualReg* dest, VirtualReg* input, VirtualReg* source, uint32_t components,
                                     bool fixed, IrInst* before, CompileContext& c) {
  ShaderGraph* g = c.graph;
  IrInst* decl = g ? g->InputDeclarationOf(input) : nullptr;
  if (!g || !dest || !input || !decl || !before || !before->block) c.Fail(kIcInternalCheck);
  const uint32_t sel = Swizzle::DefaultForMask(decl->DestMask());
  IrInst* loads[2] = {};
  if (decl->HasQualifierBit(kQualifierFlat)) {
    loads[0] = IrInst::CreateDestSrc(kOpLoadFlat, dest, WriteMask::FromFlags(components), input, sel, c);
  } else {
    // Without a flat qualifier the load interpolates against its source register.
    if (!source) c.Fail(kIcInternalCheck);
    if (Reads(components, 0) || Reads(components, 1))
      loads[0] = IrInst::CreateDestSrc2(kOpLoadXY, dest, kMaskXY, input, sel, source, kSelXYYY, c);
    if (Reads(components, 2) || Reads(components, 3)) {
      loads[1] = IrInst::CreateDestSrc2(kOpLoadZW, dest, kMaskZW, input, sel, source, kSelXYYY, c);
      // The second half also reads the first, as its trailing source.
      if (loads[0]) {
        loads[1]->AppendSourceReg(dest);
        loads[1]->SetFlag(kInstTrailingSource);
        loads[1]->SetOperandSwizzle(3, kSelIdentity);
      }
    }
  }
  IrInst* last = nullptr;
  for (IrInst* load : loads) {
    if (!load) continue;
    if (fixed) {
      load->SetFlag(kInstInFixedList);
      g->AddFixedDef(load);
    }
    g->BindInstrRegisters(load);
    before->block->InsertInstrBefore(before, load);
    last = load;
  }
  return last;
}

void ChipInfoGen2::LoadSpecialInput(IrInst* decl, int32_t value, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->entryBlock || !g->regTable || !decl || !decl->NeedsSpecialExport()) return;
  VirtualReg* input = decl->OperandReg(0);
  if (!input) c.Fail(kIcInternalCheck);
  VirtualReg* source = nullptr;
  if (!decl->HasQualifierBit(kQualifierFlat)) {
    const int32_t n = InputSourceRegNumber(decl->HasQualifierBit(3), decl->HasQualifierBit(1), decl->HasQualifierBit(0));
    source = g->regTable->FindOrCreate(kRegDomain, n, 0);
  }
  VirtualReg* t = g->TakeFresh();
  t->flags |= kRegFixed;
  t->allocValue = value;
  BuildInputLoad(t, input, source, kAllComponents, true, g->entryBlock->endMarker, c);
}

void ChipInfoGen2::FixUpPixelInputs(ShaderGraph* g) {
  if (!g || !g->entryBlock || !context) return;
  CompileContext& c = *context;
  // Which of the PRIMT rebuilds, the sign rebuild of PIVO and the selectors of SPRITE, AV and
  // register 113 the hardware wants is not known here: such a shader stops rather than compile
  // to an image that reads them wrongly.
  for (int32_t type : {kRegSprite, kRegAv, kRegPivo, kRegSpecial113})
    if (g->InputDeclarationOf(Declared(g, type))) c.Fail(kIcNotImplemented, type);
  VirtualReg* primt = Declared(g, kRegPrimt);
  if (IrInst* d = g->InputDeclarationOf(primt)) {
    for (uint32_t k = 0; k < 4; ++k) d->SetChannelWordFull(k, kKindSpecial, kUsagePositionFace, 0);
    VirtualReg* t = g->TakeFresh();
    RedirectRegisterUses(primt, t, g, c);
    // interpSelect 0 names the third flag, 2 the first and third, 3 the first.
    const uint32_t sel = StateRecord(c).interpSelect;
    const uint32_t a = sel == 2 || sel == 3, cFlag = sel == 0 || sel == 2;
    VirtualReg* s = g->regTable->FindOrCreate(kRegDomain, InputSourceRegNumber(a, 0, cFlag), 0);
    BuildInputLoad(t, primt, s, kAllComponents, false, g->entryBlock->endMarker, c);
  }
  FixUpWindowPosition(g, c);
}
