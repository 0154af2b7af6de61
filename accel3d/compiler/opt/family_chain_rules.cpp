// Chain combining for the associative opcodes and the dispatch of the descriptors' rule hooks to
// the family rules.
#include "compile_context.h"
#include "family_rules.h"
#include "ir_inst.h"
#include "opcode_info.h"

namespace family_rules {

bool IntegerUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool MinMaxUseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits);
bool TruncationFold(IrInst* d, CompileContext& c);

namespace {

constexpr uint32_t kOptionChains = 37;

// The associative opcodes whose only use-link rule is chain combining.
bool HasGenericChainRule(uint32_t op) {
  switch (op) {
    case 184: case 185: case 197: case 200: case 201: case 202: case 203:
    case 250: case 251: case 252: case 253:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool CombineChainConstants(OpcodeInfo*, IrInst*, IrInst*, CompileContext& c) {
  if (!c.OptionOn(kOptionChains)) return false;
  // Literal folding and rebalancing of the chain come with the chain walk; until then no chain
  // is touched.
  return false;
}

uint32_t ChainGate(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c) {
  if (d->sourceCount < i || (u && u->Opcode() == d->Opcode())) return 0;
  return CombineChainConstants(info, u, d, c) ? 1 : 0;
}

bool UseLinkRule(OpcodeInfo* info, IrInst* u, uint32_t i, IrInst* d, CompileContext& c, uint32_t* bits) {
  if (!d || !d->desc) return false;
  if (HasGenericChainRule(d->Opcode())) {
    *bits = ChainGate(info, u, i, d, c);
    return true;
  }
  return IntegerUseLinkRule(info, u, i, d, c, bits) || MinMaxUseLinkRule(info, u, i, d, c, bits);
}

bool FoldIntoUser(OpcodeInfo*, IrInst* d, CompileContext& c) { return d && d->desc && TruncationFold(d, c); }

}  // namespace family_rules
