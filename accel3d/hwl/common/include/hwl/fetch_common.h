// What both layers' fetch programs share: the declaration-type table, the grouping of elements into
// wide (mega) fetches, and the fetch-instruction words. Each family keeps its own clause sizes,
// control-flow words and ALU code.
#pragma once
#include "d3d/d3d_shaders.h"
#include "win/types.h"

// One row of the element type table.
struct HwlFetchType {
  BYTE bBytes;
  BYTE bDataFormat;
  BYTE bNumberFormat;
  BYTE bSigned;
  BYTE abDest[4];  // 0-3 x-w, 4 constant 0, 5 constant 1, 7 not written
};
const HwlFetchType* pHwlFetchType(ULONG type);  // null for an unknown type

// Grouping word of an element.
constexpr ULONG HWL_GROUP_START = 0x1;
constexpr ULONG HWL_GROUP_RUN_SHIFT = 1;  // bits 1-6: bytes to the end of the wide fetch
constexpr ULONG HWL_GROUP_INSTANCE = 0x80;
constexpr ULONG HWL_GROUP_COMPONENT_SHIFT = 8;  // bits 8-10
constexpr ULONG HWL_GROUP_REGISTER_SHIFT = 11;  // bits 11-14
constexpr ULONG HWL_FETCH_STREAMS = 16;

// The instancing words the grouping reads: per stream (step rate << 2) | mode, below 4 not
// instanced, and the ALU register of a mode-3 stream.
struct HwlFetchInstancing {
  BOOL bInstanced;
  const ULONG* pulStreamWord;
  const ULONG* pulRegisterWord;
};

// The instancing modes of the instanced streams (of the used ones when `usedOnly`): 2 for a step rate
// of 1, 0 and 1 for the first two other rates (streams of an equal rate share them), past those, or
// for every stream when forced, 3 with an ALU register counted from 1. Word = (rate << 2) | mode.
struct HwlInstancingModes {
  ULONG aulStreamWord[HWL_FETCH_STREAMS];
  ULONG aulRegisterWord[HWL_FETCH_STREAMS];
  LONG alStepRate[2];  // -1 while unused
  ULONG ulAluStreams;
};
struct D3dContext;
HwlInstancingModes HwlInstancingModesOf(const D3dContext* context, BOOL forceAlu, BOOL usedOnly);

// One word per element, walked from the last element to the first; `separate` starts a group at
// every element.
void vHwlGroupFetches(const VsElement* elements, ULONG count, const HwlFetchInstancing& instancing, BOOL separate,
                      ULONG* words);
// The four words of one fetch instruction.
void vHwlWriteFetchInstruction(ULONG* slot, ULONG buffer, ULONG type, ULONG selectMask, ULONG offset, BOOL bySemantic,
                               ULONG destination, ULONG count, BOOL start, BOOL instanceData, ULONG sourceRegister,
                               ULONG sourceComponent, BOOL noWideFetch);
