// The exported interface of the command and memory manager image, as the 2D display driver calls it.
#pragma once
#include <cstddef>

#include "win/types.h"

struct OrrinAdapterRoot;

// The display driver's table of calls; slots 2, 3 and 7 are not called by this image.
struct OrrinDriverCalls {
  ULONG(APIENTRY* pfnOrrinQueryKernelServices)(ULONG hDevice, void* table, ULONG id);
  // deviceRef: a record whose third 32-bit word is the device handle.
  ULONG(APIENTRY* pfnOrrinEscape)(const ULONG* deviceRef, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out);
  void* slot2;
  void* slot3;
  void*(APIENTRY* pfnOrrinAllocate)(ULONG hDevice, ULONG size);
  ULONG(APIENTRY* pfnOrrinFree)(ULONG hDevice, void* block);
  OrrinAdapterRoot*(APIENTRY* pfnOrrinLookupAdapter)(ULONG hDevice);
  void* slot7;
  ULONG size;  // 32: the byte size of the eight slots
};
static_assert(sizeof(OrrinDriverCalls) == 36);
static_assert(offsetof(OrrinDriverCalls, pfnOrrinEscape) == 4 && offsetof(OrrinDriverCalls, pfnOrrinAllocate) == 16);
static_assert(offsetof(OrrinDriverCalls, pfnOrrinFree) == 20 && offsetof(OrrinDriverCalls, pfnOrrinLookupAdapter) == 24);
static_assert(offsetof(OrrinDriverCalls, size) == 32);
constexpr ULONG kOrrinDriverCallsSize = 32;
constexpr ULONG kOrrinHeaderVersion = 0x00010001;

// One link entry of the compute layer's link configuration: 82 words.
struct KessaLinkEntry {
  ULONG words[82];
};
static_assert(sizeof(KessaLinkEntry) == 328);

// The compute layer's link configuration (the fields this image copies).
struct KessaLinkConfig {
  ULONG head[2];
  ULONG linkWord;         // +8
  const BYTE* areaBlock;  // +12: the link area is at its byte 5248
  KessaLinkEntry entries[16];
  ULONG gap1[255];
  ULONG rowA[9];    // words 1571-1579
  ULONG rowB[9];    // words 1580-1588
  ULONG matrix[81];  // words 1589-1669
  ULONG identifierCount;     // +6680
  const ULONG* identifiers;  // +6684: nine identifiers
  ULONG gap2[8];
  ULONG valueC;  // +6720
  ULONG valueD;  // +6724
};
static_assert(offsetof(KessaLinkConfig, entries) == 16 && offsetof(KessaLinkConfig, rowA) == 1571 * 4);
static_assert(offsetof(KessaLinkConfig, matrix) == 1589 * 4 && offsetof(KessaLinkConfig, identifierCount) == 6680);
static_assert(offsetof(KessaLinkConfig, identifiers) == 6684 && offsetof(KessaLinkConfig, valueC) == 6720);
static_assert(offsetof(KessaLinkConfig, valueD) == 6724);

// The other form of the link configuration: most data lives in the block behind its first pointer.
struct KessaLinkConfig_WA {
  const BYTE* block;  // rows at +8, +80, +152; link entries at +800; link area at +5920
  BYTE gap1[6940];
  ULONG linkWord;            // +6944
  ULONG identifierCount;     // +6948
  const ULONG* identifiers;  // +6952
  BYTE gap2[32];
  ULONG valueCLow, valueCHigh;  // +6988
  ULONG valueDLow, valueDHigh;  // +6996
};
static_assert(offsetof(KessaLinkConfig_WA, linkWord) == 6944 && offsetof(KessaLinkConfig_WA, identifiers) == 6952);
static_assert(offsetof(KessaLinkConfig_WA, valueCLow) == 6988 && offsetof(KessaLinkConfig_WA, valueDHigh) == 7000);
constexpr ULONG kKessaWaBlockBytes = 6944;  // the block behind the first pointer holds at least this much

extern "C" {
ULONG APIENTRY OrrinInitEntryPoints(ULONG hDevice, ULONG unused, const void* request, void* table);
BOOL APIENTRY bDestroyOrrin(ULONG hDevice, ULONG unused, ULONG slot, OrrinAdapterRoot** cell);
BOOL APIENTRY bDisableOrrinByHDevice(ULONG hDevice, ULONG unused, ULONG slot, OrrinAdapterRoot** cell);
BOOL APIENTRY bOrrinInitialize(ULONG hDevice, ULONG bringUpValue, ULONG slot, OrrinAdapterRoot** cell);
BOOL APIENTRY bOrrinSetDriverCallsEx(const OrrinDriverCalls* calls);
ULONG APIENTRY ulOrrinEscape(ULONG hDevice, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out);
ULONG APIENTRY ulOrrinGetHeaderVersion();
ULONG APIENTRY vNotifyOrrinKessaLink(OrrinAdapterRoot* root, void* value, ULONG count, void* const* members,
                                     const KessaLinkConfig* config);
ULONG APIENTRY vNotifyOrrinKessaLink_WA(OrrinAdapterRoot* root, void* value, ULONG count, void* const* members,
                                        const KessaLinkConfig_WA* config);
}
