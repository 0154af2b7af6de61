// What the parser and its op entries share: unaligned reads of command records and the walk over
// self-sized records (whose sizes the parser has already checked against the buffer).
#pragma once
#include <cstring>

#include "d3d/d3d_dp2.h"
#include "win/status.h"

constexpr HRESULT D3DERR_SHADER_CALL = MakeDdHresult(0x86C);
constexpr ULONG DP2_HEADER_BYTES = sizeof(Dp2Command);

inline ULONG ulDp2Word(const BYTE* at, ULONG byte = 0) {
  ULONG w;
  std::memcpy(&w, at + byte, 4);
  return w;
}
inline ULONG ulDp2Half(const BYTE* at, ULONG byte = 0) {
  WORD w;
  std::memcpy(&w, at + byte, 2);
  return w;
}
inline FLOAT fDp2Float(const BYTE* at, ULONG byte) {
  FLOAT f;
  std::memcpy(&f, at + byte, 4);
  return f;
}
inline const BYTE* pDp2Records(const Dp2Command* command) { return reinterpret_cast<const BYTE*>(command + 1); }

// Calls fn(record, bytes) for each of the command's self-sized records; stops at the first failure
// when `stopOnFailure`, else answers the last record's result.
template <typename Fn>
HRESULT dDp2ForEachSelf(const D3dContext* ctx, const Dp2Command* command, PFN_DP2_SIZE size, bool stopOnFailure,
                        Fn fn) {
  const BYTE* record = pDp2Records(command);
  HRESULT last = S_OK;
  for (ULONG i = 0; i < command->wCount; ++i) {
    ULONGLONG bytes = 0;
    size(ctx, record, ~0u, &bytes);
    last = fn(record, static_cast<ULONG>(bytes));
    if (last != S_OK && stopOnFailure) return last;
    record += bytes;
  }
  return last;
}

// A command's bytes with its header: 1 with *bytes set, 0 when it passes `available`, -1 when no
// entry knows the op (the runtime's parse-unknown callback decides it).
LONG lDp2CommandBytes(const D3dContext* ctx, const BYTE* at, ULONG available, ULONGLONG* bytes);

// Sizes of the self-sized records of the op table and the parser.
BOOL bDp2LightRecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes);
BOOL bDp2Const16RecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes);
BOOL bDp2Const4RecordBytes(const D3dContext*, const BYTE* at, ULONG available, ULONGLONG* bytes);
