// The compiler corpus's "vs20 loops and ifs" as Direct3D tokens, shared by the compiler steps: a
// counted loop over relative constants, an if on a boolean constant and one on a compare.
#pragma once

#include <vector>

#include "ddi/d3d_shader_tokens.h"

namespace demo_shaders {

using namespace d3ds;

inline DWORD Dst(DWORD type, DWORD n, DWORD mask = 0xF) { return Param(type, n) | mask << 16; }
inline DWORD Src(DWORD type, DWORD n, DWORD swizzle = 0xE4) { return Param(type, n) | swizzle << 16; }
inline DWORD Dcl(DWORD usage) { return kParamTokenBit | usage; }

inline std::vector<DWORD> LoopsAndIfs() {
  const DWORD x = 0x1, w = 0x8, xxxx = 0x00, wwww = 0xFF;
  const DWORD aL = Src(kRegLoop, 0, xxxx);
  return {VsVersion(2, 0),
          kOpDefi, Dst(kRegConstInt, 0), 3, 0, 1, 0,
          kOpDcl, Dcl(kUsagePosition), Dst(kRegInput, 0),
          kOpDcl, Dcl(kUsageNormal), Dst(kRegInput, 1),
          kOpM4x4, Dst(kRegRastOut, 0), Src(kRegInput, 0), Src(kRegConst, 0),
          kOpMov, Dst(kRegTemp, 0), Src(kRegConst, 4),
          kOpLoop, Src(kRegLoop, 0), Src(kRegConstInt, 0),
          kOpDp3, Dst(kRegTemp, 1, x), Src(kRegInput, 1), Src(kRegConst, 10) | kParamRelative, aL,
          kOpMax, Dst(kRegTemp, 1, x), Src(kRegTemp, 1, xxxx), Src(kRegConst, 4, xxxx),
          kOpMad, Dst(kRegTemp, 0), Src(kRegTemp, 1, xxxx), Src(kRegConst, 20) | kParamRelative, aL, Src(kRegTemp, 0),
          kOpEndLoop,
          kOpIf, Src(kRegConstBool, 0),
          kOpMul, Dst(kRegTemp, 0), Src(kRegTemp, 0), Src(kRegConst, 5),
          kOpElse,
          kOpAdd, Dst(kRegTemp, 0), Src(kRegTemp, 0), Src(kRegConst, 6),
          kOpEndIf,
          kOpIfc | kCmpGt << 16, Src(kRegTemp, 0, wwww), Src(kRegConst, 4, wwww),
          kOpMov, Dst(kRegTemp, 0, w), Src(kRegConst, 4, wwww),
          kOpEndIf,
          kOpMov, Dst(kRegAttrOut, 0), Src(kRegTemp, 0),
          kEndToken};
}

}  // namespace demo_shaders
