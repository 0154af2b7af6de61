// The device's named settings, read once through the miniport's read entry.
#pragma once
#include "win/types.h"

struct CmmqsSettingsRow {
  PCWSTR name;
  ULONG defaultValue;
  ULONG index;  // 0 to 100; 101 ends a table
  ULONG type;   // 1 number, 2 string
};
static_assert(sizeof(CmmqsSettingsRow) == 16);

struct CmmqsReadResult {
  BYTE text[80];
  ULONG status;  // 1: found
  ULONG value;
  ULONG type;
};
static_assert(sizeof(CmmqsReadResult) == 92);
static_assert(offsetof(CmmqsReadResult, status) == 80);

constexpr ULONG CMMQS_SETTING_NUMBER = 1;
constexpr ULONG CMMQS_SETTING_STRING = 2;
constexpr ULONG CMMQS_SETTINGS_END = 101;
constexpr ULONG CMMQS_READ_FOUND = 1;

// Bits of the settings flags word.
constexpr ULONG CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE = 1u << 0;
constexpr ULONG CMMQS_SF_DISABLE_TIMESTAMP_WRITEBACK = 1u << 2;
constexpr ULONG CMMQS_SF_NEW_ADDRESS_LIB_OFF = 1u << 23;
constexpr ULONG CMMQS_SF_DISABLE_SMART_SAVE = 1u << 26;

struct CmmqsSettings {
  ULONG flags;
  ULONG testControl;
  ULONG QSringBufferSizeBytes;
  ULONG QSindirectBufferSizeBytes;
  ULONG InitialAgpPoolSize;
  ULONG InitialPageablePoolSize;
  ULONG InitialPCIGartPoolSize;
  ULONG InitialGartCacheablePoolSize;
  ULONG InitialGARTUSWCPoolSize;
  ULONG InitialSharedPageablePoolSize;
  ULONG InitialNonPageablePoolSize;
  ULONG DeltaAgpPoolSize;
  ULONG DeltaPageablePoolSize;
  ULONG DeltaPCIGartPoolSize;
  ULONG DeltaGARTCacheablePoolSize;
  ULONG DeltaGARTUSWCPoolSize;
  ULONG DeltaSharedPageablePoolSize;
  ULONG DeltaNonPageablePoolSize;
  ULONG AsicResponseTimeOutLimit;
  ULONG QSringBufferLocation;
  ULONG QSindirectBufferLocation;
  ULONG CPMaxFetchReadRequest;
  ULONG QSPM4TSTimeout;
  ULONG QSPM4TSPollingCount;
  ULONG QSPM4TSWaitRetryCount;
  ULONG QSPM4TSPollAheadCount;
  ULONG QSPM4TSPriorityBoost;
  ULONG SmartSaveTimeout;
  ULONG QSTS_WaitLogic;
  ULONG QSTS_WaitSleepDelay;
  ULONG QSWritebackBlockLocation;
  ULONG QSidctBufferSizeBytes;
  ULONG QSidctBufferLocation;
  ULONG MultipleSizeAGP;
  ULONG MultipleSizePCIGART;
  ULONG MultipleSizeGARTUSWC;
  ULONG MultipleSizeGARTCacheable;
  ULONG HpqBlocksAheadToPreempt;
  ULONG DCTBug;
  ULONG MultiMediaAPISupport;
  ULONG QSidctIBBufferSizeBytes;
  ULONG QSidctIndirectBufferLocation;
  ULONG QSVidblkRingBufferSizeBytes;
  ULONG QSVidblkIBBufferSizeBytes;
  ULONG QSVidblkRingBufferLocation;
  ULONG QSVidblkIndirectBufferLocation;
  ULONG QSAVPRingBufferSizeBytes;
  ULONG QSAVPIBBufferSizeBytes;
  ULONG QSAVPRingBufferLocation;
  ULONG QSAVPIndirectBufferLocation;
  ULONG QSDRMDMARingBufferSizeBytes;
  ULONG QSDRMDMAIBBufferSizeBytes;
  ULONG QSDRMDMARingBufferLocation;
  ULONG QSDRMDMAIndirectBufferLocation;
  ULONG MaxSurfSizeMB;       // in bytes
  ULONG MaxUnlockSurfSizeKB; // in bytes
  ULONG DisablePoolUnmapping;
  ULONG DisableDualPool;
  BYTE DisableIndexedSemaphores;
  BYTE BIOSSharedAsReserved;
  BYTE SurfSyncEng;
  BYTE EnableWaitTSonSignal;
  BYTE settingsRead;
};

// The values of the second table, in the order the chip-creation record keeps them.
struct CmmqsChipSettings {
  ULONG WmWptrDelayClocks;
  ULONG CpRbBlksz;
  ULONG CsqFifoSizes;
  ULONG Meqthreshold;
  ULONG MaximumContexts;
  ULONG EnableLoadMicrocode;
  BYTE CacheFlushAndInvTS;
};

// How the reader reaches the miniport: its read entry and the context to pass.
struct CmmqsSettingsSource {
  ULONG(STDCALL* read)(void* context, const CmmqsSettingsRow* row, CmmqsReadResult* result);
  void* context;
};

struct CmmqsSettingsInputs {
  bool memoryKindA;     // the memory report names a GART USWC size
  bool memoryKindB;     // the memory report names a GART Cacheable size
  bool poolCapApplies;  // decided by the caller from the device (see bCmmqsPoolCapApplies)
  ULONG adapterCapabilityWord;  // the adapter information's fourth word
};

bool bCmmqsPoolCapApplies(ULONG memMgrConfigWord, ULONG creationValue, ULONG adapterFlagsWord);
void vCmmqsReadSettings(CmmqsSettings* settings, const CmmqsSettingsSource& source, const CmmqsSettingsInputs& in);
void vCmmqsReadChipSettings(CmmqsChipSettings* out, const CmmqsSettingsSource& source);
// The run-time re-read of DisableSmartSave; answers the new bit 26 for the queue server's flags.
ULONG ulCmmqsRereadDisableSmartSave(CmmqsSettings* settings, const CmmqsSettingsSource& source, ULONG externalFlags);

// The tables themselves, for tests and the miniport side.
const CmmqsSettingsRow* pCmmqsMainSettingsTable(ULONG* rowCount);   // without the end row
const CmmqsSettingsRow* pCmmqsChipSettingsTable(ULONG* rowCount);
