// The command ring: a circular buffer of dwords that the CPU writes and the command processor
// reads, with the write-back block the GPU updates and the packets the layer writes itself.
#pragma once
#include "cmmqs_objects.h"

struct CmmqsChip;

// GPU-visible; the command processor writes the read pointer and timestamps, the CPU the rest.
struct CmmqsWriteBackBlock {
  LONGLONG retiredTimestamp;  // also the saved scratch registers 0x8500/0x8504
  ULONG unused8[2];
  ULONG scratch[4];  // scratch registers 4 to 7
  ULONG unused32[24];
  ULONG readPointer;  // dword index
  ULONG writeIndex;   // dword index
  ULONG spare;
  ULONG headSize;  // dwords kept at the ring's start, 0 for none
  ULONG flags;
  ULONG unused148;
  LONGLONG interruptTimestamp;
};
static_assert(offsetof(CmmqsWriteBackBlock, scratch) == 16);
static_assert(offsetof(CmmqsWriteBackBlock, readPointer) == 128);
static_assert(offsetof(CmmqsWriteBackBlock, headSize) == 140);
static_assert(offsetof(CmmqsWriteBackBlock, flags) == 144);
static_assert(offsetof(CmmqsWriteBackBlock, interruptTimestamp) == 152);

constexpr ULONG CMMQS_WB_READ_POINTER_WRITEBACK = 1;

constexpr ULONG CMMQS_PACKET_FILLER = 0x80000000;
constexpr ULONG CMMQS_NOP_MAX_DWORDS = 0x3FFF;
constexpr ULONG CMMQS_NOP_MAX_HEADER = 0xFFFD1000;
constexpr ULONG CMMQS_REG_RING_READ_POINTER = 0x8700;
constexpr ULONG CMMQS_REG_RING_WRITE_POINTER = 0xC114;

// Type-0 header writing n consecutive registers from a byte address.
constexpr ULONG ulCmmqsType0(ULONG registerAddress, ULONG n = 1) { return (n - 1) << 16 | registerAddress / 4; }
// Type-3 header for an opcode with a payload of n dwords.
constexpr ULONG ulCmmqsType3(ULONG opcode, ULONG n) { return 0xC0000000 | (n - 1) << 16 | opcode << 8; }

struct CmmqsRing;
struct CmmqsRingOps {
  void (*destroy)(CmmqsRing*, ULONG flags);
  ULONG* (*reserve)(CmmqsRing*, ULONG dwords);
  void (*commit)(CmmqsRing*, ULONG* end);
  ULONG (*submit)(CmmqsRing*, ULONG* end, bool force);
  void (*reset)(CmmqsRing*);
  ULONG* (*headSizeWord)(CmmqsRing*);
  ULONG* (*readPointerWord)(CmmqsRing*);
  ULONG* (*writeIndexWord)(CmmqsRing*);
  ULONG* (*spareWord)(CmmqsRing*);
  bool (*waitForSpace)(CmmqsRing*, ULONG dwords);
};
extern const CmmqsRingOps g_CmmqsRingOps;

constexpr ULONG CMMQS_RING_LOST = 1;  // deviceState: the device is lost

struct CmmqsRing {
  CmmqsObjectHeader header;
  ULONG deviceState;
  BYTE flag;
  CmmqsChip* chip;
  ULONG* writePosition;
  ULONG* base;
  ULONG pending;
  ULONG freeDwords;
  ULONG sizeDwords;  // power of two
  ULONG alignMask;   // in dwords
  ULONG fillers[16];
  ULONG* staging;       // CPU-side copy of the same size, or null
  ULONG stagedDwords;   // dwords handed out of the staging copy since the last commit
  CmmqsWriteBackBlock* writeBack;
  ULONG readBack;  // last word read back to push the writes out
  ULONG hangReports;
};
static_assert(sizeof(CmmqsRing) == 144);

// The ring object from the chip's heap, every filler set; null when memory ran out.
CmmqsRing* pCmmqsCreateRing(CmmqsChip* chip);
// The fields a new ring starts with (used by the above).
void vCmmqsRingInit(CmmqsRing* ring, CmmqsChip* chip);
void vCmmqsDestroyRing(CmmqsRing* ring, ULONG flags);
// Binds the ring to its memory: base (sizeDwords dwords, 64-byte aligned), optional staging copy
// and the write-back block; the write index and read pointer start at the head size.
void vCmmqsRingAttach(CmmqsRing* ring, ULONG* base, ULONG sizeDwords, ULONG* staging, CmmqsWriteBackBlock* writeBack,
                      ULONG headSize);

// Where n dwords may be written; null when the command processor did not make room in time
// (nothing is written then and the ring stays as it was).
ULONG* pCmmqsRingReserve(CmmqsRing* ring, ULONG dwords);
// The caller wrote up to end: pads to 64 bytes and publishes the write index.
void vCmmqsRingCommit(CmmqsRing* ring, ULONG* end);
// Commit, then hand the write index to the hardware; CMMQS_RING_LOST when lost and not forced.
ULONG ulCmmqsRingSubmit(CmmqsRing* ring, ULONG* end, bool force);
void vCmmqsRingReset(CmmqsRing* ring);
bool bCmmqsRingWaitForSpace(CmmqsRing* ring, ULONG dwords);
// Refreshes the read pointer (from register 0x8700 when its write-back is off) and the free count.
ULONG ulCmmqsRingFreeDwords(CmmqsRing* ring);
// Covers `dwords` ring dwords from `at` with NOPs and fillers (mirrored into the staging copy).
void vCmmqsRingFillNop(CmmqsRing* ring, ULONG* at, ULONG dwords);
// Reserves, writes and submits `dwords` words at once; false when they do not fit the ring or no
// room came in time (nothing written then).
bool bCmmqsRingSubmitWords(CmmqsRing* ring, const ULONG* words, ULONG dwords);
