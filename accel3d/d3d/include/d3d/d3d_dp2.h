// The DrawPrimitives2 parser: the command descriptors, the context's op table and the parse entry.
#pragma once
#include "d3d/d3d_context.h"
#include "ddi/d3dhal.h"
#include "win/types.h"

// How a command's bytes are found; every size is checked against the end of the buffer before an
// entry reads a record.
enum Dp2Layout : BYTE {
  DP2_ONE_RECORD,  // one record of wBytes, whatever the count
  DP2_RECORDS,     // count records of wBytes
  DP2_SELF,        // count records, each sized by pfnSize
  DP2_COMPUTED,    // the whole command sized by pfnSize
};

// For DP2_SELF the size of one record at `at`, for DP2_COMPUTED the size of the command at `at`;
// FALSE when what the size depends on does not fit in `available` bytes.
using PFN_DP2_SIZE = BOOL (*)(const D3dContext* context, const BYTE* at, ULONG available, ULONGLONG* bytes);
// An entry gets the command with its records checked; the call's data is null on a worker.
using PFN_DP2_OP = HRESULT (*)(D3dContext* context, const Dp2Command* command, DrawPrimitives2Data* data);

struct Dp2OpEntry {
  BYTE bOp;
  Dp2Layout bLayout;
  WORD wBytes;
  PFN_DP2_SIZE pfnSize;
  PFN_DP2_OP pfn;
};

// 26 execute entries, then the 26 state-block recording entries for the same ops in the same order.
constexpr ULONG DP2_OP_TABLE_OPS = 26;
extern const Dp2OpEntry Dp2OpTable[2 * DP2_OP_TABLE_OPS];
// The op-table index of an op, or -1 when the parser handles the op itself or does not know it.
LONG lDp2OpTableIndex(BYTE op);

// Parses [*current, end). On return *current holds the failing command, or where parsing stopped.
HRESULT dDp2Parse(D3dContext* context, BYTE** current, BYTE* end, DrawPrimitives2Data* data);
HRESULT dDp2BindCallVertices(DrawPrimitives2Data* data, D3dContext* context);
void vDp2ReleaseCallVertices(DrawPrimitives2Data* data, D3dContext* context);
// Bytes of query responses written at `base` (at most `size`).
ULONG dQueryWriteResponses(ULONG size, D3dContext* context, BYTE* base);

// Bytes one record set of `count` records of `bytes` each takes after the header, without wrapping.
inline ULONGLONG ullDp2RecordBytes(ULONG count, ULONG bytes) { return ULONGLONG{count} * bytes; }
