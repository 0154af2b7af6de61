// The packet writers both layers share. One reservation a packet or group: the per-packet room
// checks inside a group never fire.
#include "hwl/packets.h"

#include "core/library_client.h"

// Writes Type 3 packets and a DMA semaphore command into a command buffer, with relocations for
// memory addresses. Each writer reserves room through bCmdBufWritePacketWith and fills it in a
// callback, so the size passed must match what the callback stores. The value returned here tells
// writers whether an address needs a second relocation for its high half.
ULONG ulHwlHighPartRelocs(const CmdBuf* cmdbuf) {
  return cmdbuf->pDev ? ulHwCommandManagerRelocMode(cmdbuf->pDev) : 0;
}

// When a high part is used, the low relocation is flagged as the first of a pair, and the caller
// adds the high one right after it.
void vHwlAddReloc(CmdBuf* cmdbuf, ULONG* at, ULONG dword, ULONG hAlloc, ULONG value, ULONG kind, ULONG slot,
                  ULONG highPart) {
  pCmdBufAddReloc(highPart ? HWL_RELOC_FIRST_OF_PAIR : 0, slot, cmdbuf, at, hAlloc, value, kind, dword);
}

BOOL bHwlEmitRegs(CmdBuf* cmdbuf, ULONG opcode, ULONG offset, const ULONG* values, ULONG n, BOOL bReemit) {
  if (n == 0 || n >= CMDBUF_CAPACITY_BYTES / 4) return FALSE;
  return bCmdBufWritePacketWith(cmdbuf, n + 2, 0, bReemit, [&](ULONG* at) {
    // The header's count covers the dwords after it: the offset and n values.
    at[0] = Type3Header(opcode, n + 1);
    at[1] = offset;
    for (ULONG k = 0; k < n; ++k) at[2 + k] = values[k];
  });
}

void vHwlEmitContextControl(CmdBuf* cmdbuf, ULONG loadWord, ULONG shadowWord) {
  bCmdBufWritePacketWith(cmdbuf, 3, 0, TRUE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_CONTEXT_CONTROL, 2);
    at[1] = loadWord;
    at[2] = shadowWord;
  });
}

// Returns the dwords written, or 0 if the count is refused or the write fails. Two pairs take 7
// dwords: header, address, second word and four pair words, with a header count of 6.
ULONG ulHwlEmitLoadPairs(CmdBuf* cmdbuf, ULONG hAlloc, ULONG opcode, ULONG addressLow, ULONG second, ULONG relocHigh,
                         ULONG highPart, const ULONG* offsets, const ULONG* counts, ULONG n) {
  if (n == 0 || n > 64) return 0;
  const BOOL ok = bCmdBufWritePacketWith(cmdbuf, 2 * n + 3, highPart ? 2 : 1, FALSE, [&](ULONG* p) {
    vHwlAddReloc(cmdbuf, p, 1, hAlloc, addressLow, RELOC_SHADOW_LOAD, 0, highPart);
    if (highPart) pCmdBufAddReloc(0, 0, cmdbuf, p, hAlloc, relocHigh, RELOC_SHADOW_LOAD_HIGH, 2);
    p[0] = Type3Header(opcode, 2 * n + 2);
    p[1] = addressLow;
    p[2] = second;
    for (ULONG i = 0; i < n; ++i) p[3 + 2 * i] = offsets[i], p[4 + 2 * i] = counts[i];
  });
  return ok ? 2 * n + 3 : 0;
}

ULONG ulHwlPackLoopConst(const ULONG* entry) {
  // Two 12-bit fields sit below an 8-bit one, so {5, 0, 1} packs to 0x01000005.
  return (entry[0] & 0xFFF) | (entry[1] & 0xFFF) << 12 | entry[2] << 24;
}

void vHwlEmitLoopConsts(CmdBuf* cmdbuf, ULONG firstIndex, const ULONG (*entries)[4], ULONG count) {
  if (count == 0 || count > CMDBUF_CAPACITY_BYTES / 12) return;
  bCmdBufWritePacketWith(cmdbuf, 3 * count, 0, TRUE, [&](ULONG* at) {
    for (ULONG i = 0; i < count; ++i, at += 3) {
      at[0] = Type3Header(PKT3_SET_LOOP_CONST, 2);
      at[1] = firstIndex + i;
      at[2] = ulHwlPackLoopConst(entries[i]);
    }
  });
}

void vHwlEmitCtxReg200(CmdBuf* cmdbuf, ULONG value) { vHwlEmitCtxReg(cmdbuf, 0x200, value); }

void vHwlPackStencilCompare(ULONG mask, ULONG value, ULONG function, ULONG* word) {
  // Only these fields are replaced; other bits of the word survive. Function 2, value 0x80 and
  // mask 0xFF on a zero word give 0x010FF802.
  constexpr ULONG kReplaced = 0x7 | 0xFF0 | 0xFF000 | 0x1000000;
  *word = (*word & ~kReplaced) | (function & 7) | (value & 0xFF) << 4 | (mask & 0xFF) << 12 | 1u << 24;
}

void vHwlEmitPredicatedBlock(ULONG gpuSelect, CmdBuf* cmdbuf, ULONG count, const ULONG (*items)[2]) {
  if (count == 0 || count > CMDBUF_CAPACITY_BYTES / 8) return;
  // The predicate dword begins a fresh buffer without re-emit: re-emitted state would fall under it.
  bCmdBufWritePacketWith(cmdbuf, 2 * count + 2, 0, FALSE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_PRED_EXEC, 1);
    // The predicate covers two dwords per item and excludes its own two, so a wrong count would
    // cut the list short or catch later packets.
    at[1] = gpuSelect << 24 | 2 * count;
    for (ULONG i = 0; i < count; ++i) {
      at[2 + 2 * i] = items[i][0];
      at[3 + 2 * i] = items[i][1];
    }
  });
}

void vHwlEmitDmaSemaphoreWord(CmdBuf* cmdbuf, ULONG hAlloc, ULONG addressLow, ULONG addressHigh, ULONG header) {
  constexpr ULONG kReloc = 71, kRelocHigh = 118;
  const ULONG high = ulHwlHighPartRelocs(cmdbuf);
  bCmdBufWritePacketWith(cmdbuf, 3, 2, FALSE, [&](ULONG* at) {
    vHwlAddReloc(cmdbuf, at, 1, hAlloc, addressLow & ~7u, kReloc, 0, high);
    if (high) pCmdBufAddReloc(0, 0, cmdbuf, at, hAlloc, addressHigh, kRelocHigh, 2);
    at[0] = header;
    // The address is 8-byte aligned and 40 bits wide. The relocation above must carry the same
    // masked low part as the packet.
    at[1] = addressLow & ~7u;
    at[2] = addressHigh & 0xFF;
  });
}
