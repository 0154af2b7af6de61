// Application identity: the built-in application table with its id lists, the fingerprint detectors,
// and the per-process profiles the display driver keeps for applications.
#pragma once
#include <cstddef>

#include "win/types.h"

struct DeviceRecord;
struct D3dContext;

// ---- the application table ----
constexpr ULONG APP_TABLE_ROWS = 366;
struct AppTableRow {
  const char* pszPattern;  // null: the id is given only by detection, or never
  ULONG ulVersion;         // 1 or 2, compared with a profile's "Version"
};
static_assert(sizeof(AppTableRow) == 8);
extern const AppTableRow AppTable[APP_TABLE_ROWS];

// '*' lines the rest of the pattern up with the end of the name, '?' is any one character; no case.
BOOL bAppNameMatch(const char* pattern, const char* name);
// The lowest id whose pattern matches the image name (or, for patterns that begin with a backslash,
// the end of the full path); 0 when none.
ULONG ulAppIdFromName(const char* fullPath, const char* imageName);
ULONG ulAppTableVersion(ULONG id);

enum AppList : ULONG {
#define APP_LIST(name, ...) APP_##name,
#include "mgpu/app_lists.def"
#undef APP_LIST
  APP_LIST_COUNT
};
BOOL bAppIdOnList(ULONG id, AppList list);

// ---- detection state kept in the device record ----
constexpr ULONG APP_DETECT_ENTRIES = APP_TABLE_ROWS;
struct AppDetectEntry {
  ULONG ulFlags;  // bits 0 and 1: recognised (the buffer hook for id 3 sets bit 0 only)
  ULONG ulCount;  // recognitions
  ULONG ulStep;   // step of the fingerprint sequence in progress
};
static_assert(sizeof(AppDetectEntry) == 12);
struct AppDetectState {
  ULONG ulTextureUploads;
  ULONG ulCmdBufs;
  ULONG ulBufferCreations;
  ULONG ulResourceCreations;
  ULONG aulDrawCounters[2];  // kept by the Direct3D front end
  AppDetectEntry aEntry[APP_DETECT_ENTRIES];
};

// ---- fingerprints ----
// What the detectors see of a texture, a resource, a buffer and a pixel shader. The front end fills
// them from its own records; `pulTexels` is the texture's first 32 dwords read through a CPU lock.
struct AppTextureDesc {
  ULONG ulWidth, ulHeight, ulLevels;
  ULONG ulFourCc;        // 0 when not compressed
  ULONG ulFormatCode;
  ULONG ulBitsPerPixel;
  ULONG ulFlags;
  const ULONG* pulTexels;  // null when the texels could not be read
};
struct AppResourceDesc {
  ULONG ulType;
  ULONG ulAttributes;
};
// What the creation description declares: its linear size, its flags (bit 21: an FVF code rides
// along) and that FVF code.
struct AppBufferDesc {
  ULONG ulDeclaration;
  ULONG ulFlags;
  ULONG ulFvf;
};
struct AppShaderDesc {
  ULONG ulVersion;
  const ULONG* pulTokens;
  ULONG ulTokenCount;
};
// The fingerprint data of particular applications: the content tables of ids 4, 5 and 6 and the
// pixel-shader tokens of id 8. Whoever knows the applications' data fills them.
struct AppFingerprints {
  ULONG aulContent16[32];
  ULONG aulContent32[32];
  ULONG aulContent5[32];
  ULONG aulContent6[32];
  ULONG aulShader[45];
};
extern AppFingerprints AppFingerprintData;

// Each hook works only while bit 0 of "ESP" is set and the context has no id; a recognition stores
// the id in the context.
void vAppDetectOnSurfaceCreate(DeviceRecord* device, D3dContext* context, const AppResourceDesc* resource);
void vAppDetectOnTextureCreate(DeviceRecord* device, D3dContext* context, const AppTextureDesc* texture);
void vAppDetectOnTextureUpload(D3dContext* context, const AppTextureDesc* texture);
void vAppDetectOnDrawBatch(D3dContext* context);
LONG lAppDetectOnBufferCreate(DeviceRecord* device, const AppBufferDesc* buffer, D3dContext* context);
void vAppDetectOnPixelShader(D3dContext* context, const AppShaderDesc* shader);
// A new context starts the counted sequences again; an ending one also gives back its id's mark.
void vAppDetectContextStart(DeviceRecord* device);
void vAppDetectContextEnd(DeviceRecord* device, ULONG appId);
// A command stream that does not begin with the render-target op breaks the run the draw-batch
// hook counts.
void vAppDetectClearBatchWord(DeviceRecord* device);

// ---- profiles ----
constexpr ULONG APP_PROFILE_BYTES = 316;
constexpr ULONG APP_PROFILE_ALIAS = 0x1;
constexpr ULONG APP_PROFILE_MGPU_ENABLE = 0x2;
constexpr ULONG APP_PROFILE_SLS_MGPU = 0x4;
constexpr ULONG APP_PROFILE_CFAA = 0x8;
constexpr ULONG APP_PROFILE_CFAA_CAPS = 0x10;
constexpr ULONG APP_PROFILE_FORCED_AA = 0x20;
constexpr ULONG APP_PROFILE_SUPER_AA = 0x40;
constexpr ULONG APP_PROFILE_VERSION = 0x80;

constexpr ULONG SURF_PROFILE_KINDS = 16;
constexpr ULONG SURF_PROFILE_ANY = 0xFFFFFFFF;
constexpr ULONG SURF_PROFILE_NO_REFERENCE = 0xFFFFFFFE;  // -2
struct SurfProfilePair {
  ULONG ulKind;
  ULONG ulValue;
};
struct SurfProfileEntry {
  ULONG ulCaps;
  ULONG ulCaps2;
  ULONG ulFormat;
  ULONG ulWidthSpec;
  ULONG ulHeightSpec;
  ULONG ulLevelSpec;
  ULONG ulPairCount;
  SurfProfilePair* pPairs;
};
static_assert(sizeof(SurfProfileEntry) == 32);
struct SurfProfileVector {
  ULONG ulEntries;  // entries of this kind
  ULONG ulFilled;
  SurfProfileEntry** ppEntry;
};
struct AppProfile {
  ULONG cjSize;  // 316
  ULONG ulPresent;
  ULONG ulVersion;
  char szAlias[256];
  ULONG bMgpuEnable;
  ULONG bSlsMgpu;
  ULONG bCfaa;
  ULONG ulCfaaCaps;
  ULONG bForcedAa;
  ULONG bSuperAa;
  ULONG bDmaBlt;
  ULONG ulMaxGpus;
  ULONG ulSurfEntryCount;
  SurfProfileEntry* pSurfEntries;
  SurfProfileVector* pKindVectors;  // SURF_PROFILE_KINDS vectors
  ULONG ulProcessId;
};
static_assert(sizeof(AppProfile) == APP_PROFILE_BYTES);
static_assert(offsetof(AppProfile, szAlias) == 12 && offsetof(AppProfile, bMgpuEnable) == 268);
static_assert(offsetof(AppProfile, ulSurfEntryCount) == 300 && offsetof(AppProfile, ulProcessId) == 312);

// Profiles are shared: the device holds one for the process that asked last, and each context that
// took it holds its own reference, so a new process never frees a profile a context still reads.
AppProfile* pAppProfileCreate(DeviceRecord* device);
void vAppProfileAddRef(PVOID profile);
// Drops one reference; the last one destroys the profile.
void vAppProfileRelease(PVOID profile);
// Frees the contents and the record of a profile made by pAppProfileCreate, whoever still holds it.
void vAppProfileDestroy(AppProfile* profile);

ULONG ulAppProfileGet(DeviceRecord* device, D3dContext* context);
AppProfile* pAppProfileCurrent(D3dContext* context, DeviceRecord* device);
void vAppProfileReset(AppProfile* profile, DeviceRecord* device);
void vAppProfileFree(AppProfile* profile);
void vAppProfileFetch(const char* fullPath, DeviceRecord* device, AppProfile* profile, const char* imageName);
void vAppProfileRead(const char* imageName, DeviceRecord* device, AppProfile* profile, const char* folder);
// The record walk and the value parse of the profile data, `size` bytes at `data`.
void vAppProfileParse(AppProfile* profile, const BYTE* data, ULONG size);

BOOL bAppAaForcingOff(DeviceRecord* device, D3dContext* context, ULONG id);
BOOL bAppCfaaOn(DeviceRecord* device, D3dContext* context, ULONG id);
BOOL bAppSuperAaOff(DeviceRecord* device, D3dContext* context, ULONG id);
BOOL bAppProfileCfaaCaps(PVOID profile, ULONG* caps);

struct SurfProfileDesc {
  ULONG ulCaps, ulCaps2, ulFormat, ulWidth, ulHeight, ulLevels;
};
// References are the caller's width, height and level count (SURF_PROFILE_NO_REFERENCE for none).
BOOL bAppSurfProfileMatch(const AppProfile* profile, const SurfProfileDesc* desc, ULONG kind,
                          const ULONG reference[3], ULONG* value);
BOOL bSurfProfileSpecMatch(ULONG rule, ULONG value, ULONG reference);

// The wire records of the profile escapes (sent with call code 0x7306).
constexpr ULONG ESC_PROFILE_SIZE = 0x40015B;
constexpr ULONG ESC_PROFILE_DATA = 0x40015C;
constexpr ULONG PROFILE_SIZE_QUERY_PAYLOAD = 1152;
constexpr ULONG PROFILE_REPLY_BYTES = 64;
constexpr ULONG PROFILE_DATA_REQUEST_PAYLOAD = 64;
constexpr ULONG PROFILE_NAME_BYTES = 12;
constexpr ULONG PROFILE_RECORD_HEADER = 20;  // name, type word, value length
