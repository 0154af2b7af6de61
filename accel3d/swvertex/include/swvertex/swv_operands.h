// IL operands: the byte address of an IL register reference in a part's register files.
#pragma once
#include "swvertex/swv_codegen.h"

// IL register word: bits 0-15 number, 16-21 type, 22-23 component, 24-26 sub-index.
inline DWORD ulSwvIlRegNumber(DWORD ulReg) { return ulReg & 0xFFFF; }
inline DWORD ulSwvIlRegType(DWORD ulReg) { return (ulReg >> 16) & 0x3F; }
inline DWORD ulSwvIlRegComponent(DWORD ulReg) { return (ulReg >> 22) & 0x3; }
constexpr DWORD ulSwvIlReg(DWORD ulType, DWORD ulNumber, DWORD ulComponent = 0) {
  return (ulNumber & 0xFFFF) | (ulType & 0x3F) << 16 | (ulComponent & 3) << 22;
}

// Key of the register slot (byte offset from the register-file base); SWV_KEY_NONE for a reference
// that has no slot.
DWORD ulSwvRegisterAddress(const SwvExecContext* pContext, DWORD ulIlReg);

// Drops the load-cache entries that depend on an index register and invalidates their keys in the register
// allocator: type 62 drops every entry, number 0xFFFFFFFF every entry of the type.
void vSwvForgetRegister(SwvCodegen* pRecord, DWORD ulType, DWORD ulNumber, DWORD ulComponent);
