// Final colouring of the direct allocator.
#include "direct_colour.h"

#include "arena.h"
#include "compile_context.h"

void DirectColourer::Construct(CompileContext& c, int32_t registers, int32_t classes) {
  if (registers < 0 || classes < 0) c.Fail(kIcInternalCheck);
  context = &c;
  registerCount = registers;
  classCount = classes;
  BumpArena* arena = c.PassArena();
  classReg = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(classes) + 1, sizeof(int32_t)));
  regOwner = static_cast<int32_t*>(arena->AllocZeroed(uint32_t(registers) + 1, sizeof(int32_t)));
  for (int32_t k = 0; k < classes; ++k) classReg[k] = -1;
  used = BitVector::Create(uint32_t(registers) + 1, arena);
  busy = BitVector::Create(uint32_t(registers) + 1, arena);
  fixed = BitVector::Create(uint32_t(registers) + 1, arena);
  reserved = BitVector::Create(uint32_t(registers) + 1, arena);
}

void DirectColourer::Destroy() {
  if (!context) return;
  BumpArena* arena = context->PassArena();
  for (void* p : {static_cast<void*>(classReg), static_cast<void*>(regOwner), static_cast<void*>(used), static_cast<void*>(busy),
                  static_cast<void*>(fixed), static_cast<void*>(reserved)})
    if (p) arena->Free(p);
  classReg = regOwner = nullptr;
  used = busy = fixed = reserved = nullptr;
  context = nullptr;
}

void DirectColourer::AddFixed(int32_t reg) {
  if (reg < 0 || reg >= registerCount) context->Fail(kIcInternalCheck);
  fixed->Set(uint32_t(reg));
}

void DirectColourer::ProcessBlock(const ColourEvent* events, int32_t count) {
  if (count < 0 || (count && !events)) context->Fail(kIcInternalCheck);
  busy->ClearAll();
  for (int32_t r = 0; r < registerCount; ++r) {
    regOwner[r] = -1;
    if (fixed->Test(uint32_t(r))) busy->Set(uint32_t(r));
  }
  auto classOk = [&](int32_t k) { return k >= 0 && k < classCount; };
  // A post-loop phi of the block takes its operand's register where it is written: a definition
  // before it that is not its own must not take that register, even while the operand's class
  // is not live in the block.
  reserved->ClearAll();
  for (int32_t i = 0; i < count; ++i)
    if (events[i].kind == ColourEventKind::kOperandDef && classOk(events[i].operandClass))
      if (const int32_t r = classReg[events[i].operandClass]; r >= 0 && r < registerCount) reserved->Set(uint32_t(r));
  for (int32_t i = 0; i < count; ++i) {
    const ColourEvent& e = events[i];
    if (!classOk(e.cls)) context->Fail(kIcInternalCheck);
    int32_t reg = -1;
    switch (e.kind) {
      case ColourEventKind::kBusy:
      case ColourEventKind::kRelease:
        // A class without a register yet has nothing to hold or free.
        if (int32_t r = classReg[e.cls]; r >= 0) {
          if (e.kind == ColourEventKind::kBusy) {
            // Two classes live together in one register would overlap.
            if (regOwner[r] >= 0 && regOwner[r] != e.cls) context->Fail(kIcInternalCheck);
            busy->Set(uint32_t(r));
            regOwner[r] = e.cls;
          } else if (regOwner[r] == e.cls) {
            // Only the holder frees a register: a stale release must not free another class's.
            busy->Clear(uint32_t(r));
            regOwner[r] = -1;
          }
        }
        continue;
      case ColourEventKind::kFixedDef:
        reg = e.reg;
        if (reg < 0 || reg >= registerCount) context->Fail(kIcInternalCheck);
        fixed->Clear(uint32_t(reg));
        break;
      case ColourEventKind::kOperandDef:
        if (!classOk(e.operandClass) || classReg[e.operandClass] < 0) context->Fail(kIcInternalCheck);
        reg = classReg[e.operandClass];
        reserved->Clear(uint32_t(reg));
        break;
      case ColourEventKind::kNewDef:
        reg = 0;
        while (reg < registerCount && (busy->Test(uint32_t(reg)) || reserved->Test(uint32_t(reg)))) ++reg;
        if (reg >= registerCount) context->Fail(kIcInternalCheck);
        break;
    }
    if (regOwner[reg] >= 0 && regOwner[reg] != e.cls &&
        !(e.kind == ColourEventKind::kOperandDef && regOwner[reg] == e.operandClass))
      context->Fail(kIcInternalCheck);
    classReg[e.cls] = reg;
    regOwner[reg] = e.cls;
    busy->Set(uint32_t(reg));
    used->Set(uint32_t(reg));
  }
}
