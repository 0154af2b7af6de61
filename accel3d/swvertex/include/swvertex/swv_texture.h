// The texture sampler that generated code calls for a vertex texture instruction.
#pragma once
#include "swvertex/swv_il.h"
#include "win/types.h"

// ecx = the batch record, edx = the decoded instruction; on the stack the destination register (its x
// component) and scratch slot 0 of the constant pool in the running register file, removed by the sampler.
// Generated code does not keep the stack aligned, so the sampler realigns its own.
using PFN_SwvSampleTexture = void(FASTCALL*)(void* pBatch, const SwvIlInstr* pInstr, BYTE* pbDest,
                                             const BYTE* pbSources);

__attribute__((force_align_arg_pointer)) void FASTCALL dSwvSampleTexture(
    void* pBatch, const SwvIlInstr* pInstr, BYTE* pbDest, const BYTE* pbSources);
