// The decoded IL instruction the code generators work on, and the opcode property table the parser reads.
#pragma once
#include "win/types.h"

struct SwvIlInstr {
  DWORD aulWord[19];  // 0 destination, 1 write codes and opcode, 7 + 4k .. 10 + 4k source k
};
static_assert(sizeof(SwvIlInstr) == 76);

constexpr DWORD SWV_IL_SOURCES = 3;
constexpr DWORD SWV_IL_IDENTITY_SWIZZLE = 0 << 2 | 1 << 6 | 2 << 10 | 3 << 14;

inline DWORD ulSwvIlOpcode(const SwvIlInstr& i) { return (i.aulWord[1] >> 10) & 0x3FFF; }
inline DWORD ulSwvIlDest(const SwvIlInstr& i) { return i.aulWord[0]; }
inline DWORD ulSwvIlWriteCodes(const SwvIlInstr& i) { return i.aulWord[1] & 0xFF; }
inline bool bSwvIlSaturate(const SwvIlInstr& i) { return (i.aulWord[1] >> 8) & 1; }
inline DWORD ulSwvIlControl(const SwvIlInstr& i) { return i.aulWord[2] & 0x3FFF; }
inline DWORD ulSwvIlShift(const SwvIlInstr& i) { return (i.aulWord[2] >> 14) & 0xF; }
inline DWORD ulSwvIlDestRelMode(const SwvIlInstr& i) { return i.aulWord[5] & 3; }
inline DWORD ulSwvIlDestRelAddr(const SwvIlInstr& i) { return i.aulWord[6]; }
// Source k: register, swizzle and modifiers, relative mode word, relative address.
inline DWORD* pSwvIlSource(SwvIlInstr& i, DWORD k) { return &i.aulWord[7 + 4 * k]; }
inline const DWORD* pSwvIlSource(const SwvIlInstr& i, DWORD k) { return &i.aulWord[7 + 4 * k]; }
inline DWORD ulSwvIlSourceReg(const DWORD* pSrc) { return pSrc[0]; }
inline DWORD ulSwvIlSelector(const DWORD* pSrc, DWORD c) { return (pSrc[1] >> (2 + 4 * c)) & 7; }
inline bool bSwvIlNegate(const DWORD* pSrc, DWORD c) { return (pSrc[1] >> (5 + 4 * c)) & 1; }
inline DWORD ulSwvIlSourceRelMode(const DWORD* pSrc) { return pSrc[2] & 3; }
inline DWORD ulSwvIlSourceOffset(const DWORD* pSrc) { return (pSrc[2] >> 2) & 0xFFF; }
inline DWORD ulSwvIlSourceRelAddr(const DWORD* pSrc) { return pSrc[3]; }

// ---- opcode properties ----
constexpr DWORD SWV_IL_OPCODES = 210;
constexpr DWORD SWV_OPF_CLASS_MASK = 0xF;
constexpr DWORD SWV_OPF_EXTRA_SOURCE = 0x10;  // one more source when instruction bit 29 is set
constexpr DWORD SWV_OPF_EXTENSION = 0x80;     // an extension token may follow the instruction token
constexpr DWORD SWV_OPF_TEXTURE = 0x100;

// Parse classes.
enum SwvOpClass : DWORD {
  SWV_OPC_ARITH, SWV_OPC_FLOW, SWV_OPC_ARITH2, SWV_OPC_DECL, SWV_OPC_LITERAL, SWV_OPC_SKIP, SWV_OPC_BARE,
  SWV_OPC_END, SWV_OPC_REJECTED
};

struct SwvOpInfo {
  const char* pszName;  // always empty
  DWORD ulSources;
  DWORD aulReadMask[4];  // per destination component: nibble k = components of source k it reads
  DWORD flFlags;
};
static_assert(sizeof(SwvOpInfo) == 28);

extern const SwvOpInfo (&SwvOpInfoTable)[SWV_IL_OPCODES];

inline DWORD ulSwvOpClass(DWORD ulOpcode) {
  return ulOpcode < SWV_IL_OPCODES ? SwvOpInfoTable[ulOpcode].flFlags & SWV_OPF_CLASS_MASK : SWV_OPC_REJECTED;
}
