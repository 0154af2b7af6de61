// Application profiles: the two escapes that fetch a process's profile from the display driver, the
// record walk and value parse, the per-process cache, and the value tests that prefer the profile.
#include <cstring>
#include <initializer_list>

#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "mgpu/app.h"

namespace {
// Finds the application id and profile of the current process and answers questions from them.
// ulAppProfileGet is the entry: it reuses a cached profile or creates one, and vAppProfileFetch
// fills that through a size escape followed by a data escape. vAppProfileParse then walks the
// returned records and vApplyRecord stores their values, setting bits in ulPresent. The bApp tests
// read those bits to choose between the profile's value and the built-in id lists. Profiles are
// reference counted, so the device and its contexts can share one.
constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kNameChars = 256;
// The display driver announces the data's size; more than this is not a profile.
constexpr ULONG kMaxProfileData = 0x100000;
constexpr ULONG kKindVector0 = 0x10000001;
constexpr ULONG kKindVectorBase = 0x10002000;

// The reference count lives in front of the record, so the record keeps its 316 bytes.
struct SharedProfile {
  ULONG ulRefs;
  ULONG ulReserved;
  AppProfile Profile;
};

// Valid only for a profile that came from pAppProfileCreate; for a free-standing AppProfile it
// would point at memory in front of the object.
SharedProfile* pShared(PVOID profile) {
  return reinterpret_cast<SharedProfile*>(static_cast<BYTE*>(profile) - offsetof(SharedProfile, Profile));
}

ULONG ulCurrentPid() { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId())); }

// A missing device or an unset count reads as one GPU, so the result is at least 1.
ULONG ulAdapterGpuCount(const DeviceRecord* device) {
  return device && device->Topology.ulAdapterGpuCount ? device->Topology.ulAdapterGpuCount : 1;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool bSameText(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
  }
  // The loop ends at the shorter text; the two are equal only if both ended there, so "On" does
  // not match "One".
  return *a == *b;
}

// 1 or 0 for the listed words, -1 for anything else.
LONG lParseBool(const char* text) {
  for (const char* t : {"On", "True", "Enabled", "1"}) {
    if (bSameText(text, t)) return 1;
  }
  for (const char* t : {"Off", "False", "Disabled", "0"}) {
    if (bSameText(text, t)) return 0;
  }
  return -1;
}

// An unsigned number with the C base prefixes; *end is past it. FALSE when no digit is there.
BOOL bParseNumber(const char* text, ULONG* value, const char** end) {
  ULONG base = 10;
  const char* p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading zero is not skipped: it counts as the first digit, which is what lets a plain
    // "0" parse.
    base = 8;
  }
  ULONG v = 0;
  const char* first = p;
  for (;; ++p) {
    ULONG digit;
    if (*p >= '0' && *p <= '9') {
      digit = ULONG(*p - '0');
    } else if (*p >= 'a' && *p <= 'f') {
      digit = ULONG(*p - 'a' + 10);
    } else if (*p >= 'A' && *p <= 'F') {
      digit = ULONG(*p - 'A' + 10);
    } else {
      break;
    }
    // A digit too large for the base ends the number instead of failing it: "12a" yields 12 with
    // *end at the "a", and the caller decides whether that is acceptable.
    if (digit >= base) break;
    v = v * base + digit;
  }
  if (p == first) return FALSE;
  *value = v;
  *end = p;
  return TRUE;
}

// Nothing may follow the number, not even a blank; on failure *value keeps what it had.
BOOL bParseWholeNumber(const char* text, ULONG* value) {
  const char* end = nullptr;
  ULONG v = 0;
  if (!bParseNumber(text, &v, &end) || *end) return FALSE;
  *value = v;
  return TRUE;
}

BOOL bBlank(char c) { return c == ' ' || c == '\t'; }

// ---- "SurfProfile" ----

struct NumberReader {
  const char* p;
  // Every number is followed by a comma, the last one too.
  BOOL Next(ULONG* value) {
    const char* end = nullptr;
    // p moves only on success, but *value may already be written when the comma is missing, so
    // callers must drop the result on FALSE.
    if (!bParseNumber(p, value, &end) || *end != ',') return FALSE;
    p = end + 1;
    return TRUE;
  }
};

// Maps a kind to its index in pKindVectors: 0x10000001 gives 0 and 0x10002001 gives 1. 0x10002000
// itself gives -1, as index 0 is taken by the first case.
LONG lVectorOfKind(ULONG kind) {
  if (kind == kKindVector0) return 0;
  if (kind > kKindVectorBase && kind < kKindVectorBase + SURF_PROFILE_KINDS) return LONG(kind - kKindVectorBase);
  return -1;
}

// Copes with a half-built profile, because the arrays come zeroed and unset pointers are skipped.
// Clearing the fields at the end makes a second call do nothing.
void vFreeSurfEntries(AppProfile* profile) {
  if (profile->pSurfEntries) {
    for (ULONG i = 0; i < profile->ulSurfEntryCount; ++i) {
      if (profile->pSurfEntries[i].pPairs) EngFreeMem(profile->pSurfEntries[i].pPairs);
    }
    EngFreeMem(profile->pSurfEntries);
  }
  if (profile->pKindVectors) {
    for (ULONG k = 0; k < SURF_PROFILE_KINDS; ++k) {
      if (profile->pKindVectors[k].ppEntry) EngFreeMem(profile->pKindVectors[k].ppEntry);
    }
    EngFreeMem(profile->pKindVectors);
  }
  profile->pSurfEntries = nullptr;
  profile->pKindVectors = nullptr;
  profile->ulSurfEntryCount = 0;
}

// Indexes the entries by kind in two passes: the first counts, the second fills arrays of exactly
// that size. The arrays point into pSurfEntries, so the entries must not move or be freed while
// the vectors are in use.
BOOL bBuildKindVectors(AppProfile* profile) {
  auto* vectors =
      static_cast<SurfProfileVector*>(EngAllocMem(FL_ZERO_MEMORY, SURF_PROFILE_KINDS * sizeof(SurfProfileVector), kTag));
  if (!vectors) return FALSE;
  // Stored before anything else can fail, so that vFreeSurfEntries finds the partial vectors after
  // a FALSE return.
  profile->pKindVectors = vectors;
  for (ULONG i = 0; i < profile->ulSurfEntryCount; ++i) {
    const SurfProfileEntry& e = profile->pSurfEntries[i];
    for (ULONG k = 0; k < e.ulPairCount; ++k) {
      const LONG v = lVectorOfKind(e.pPairs[k].ulKind);
      if (v >= 0) vectors[v].ulEntries++;
    }
  }
  for (ULONG v = 0; v < SURF_PROFILE_KINDS; ++v) {
    if (!vectors[v].ulEntries) continue;
    vectors[v].ppEntry =
        static_cast<SurfProfileEntry**>(EngAllocMem(FL_ZERO_MEMORY, vectors[v].ulEntries * sizeof(PVOID), kTag));
    if (!vectors[v].ppEntry) return FALSE;
  }
  for (ULONG i = 0; i < profile->ulSurfEntryCount; ++i) {
    SurfProfileEntry& e = profile->pSurfEntries[i];
    for (ULONG k = 0; k < e.ulPairCount; ++k) {
      const LONG v = lVectorOfKind(e.pPairs[k].ulKind);
      // An entry that names a kind twice is counted twice above and listed twice here, which keeps
      // ulFilled within ulEntries.
      if (v >= 0) vectors[v].ppEntry[vectors[v].ulFilled++] = &e;
    }
  }
  return TRUE;
}

// Reads version, entry count, then seven numbers per entry followed by its kind and value pairs.
// "1,1,0,0,21,64,64,1,1,0x10000001,7," is one 64 by 64 entry with a single pair, filed under
// vector 0. Text after the last expected number is ignored. On FALSE the partial entries stay in
// the profile for the caller to free.
BOOL bParseSurfEntries(AppProfile* profile, const char* text) {
  NumberReader r{text};
  ULONG version = 0, count = 0;
  if (!r.Next(&version) || version != 1 || !r.Next(&count) || count == 0) return FALSE;
  // Each entry takes at least seven numbers of two characters: a count the text cannot hold is bad.
  if (count > std::strlen(text) / 14 + 1) return FALSE;
  auto* entries = static_cast<SurfProfileEntry*>(EngAllocMem(FL_ZERO_MEMORY, count * sizeof(SurfProfileEntry), kTag));
  if (!entries) return FALSE;
  profile->pSurfEntries = entries;
  profile->ulSurfEntryCount = count;
  for (ULONG i = 0; i < count; ++i) {
    SurfProfileEntry& e = entries[i];
    ULONG* fields[] = {&e.ulCaps, &e.ulCaps2, &e.ulFormat, &e.ulWidthSpec, &e.ulHeightSpec, &e.ulLevelSpec, &e.ulPairCount};
    for (ULONG* f : fields) {
      if (!r.Next(f)) return FALSE;
    }
    // The count is held at 0 until the pair array exists, so a nonzero ulPairCount never stands
    // beside a null pPairs.
    const ULONG pairs = e.ulPairCount;
    e.ulPairCount = 0;
    // A pair takes at least four characters, as in "0,0,", so nine remaining characters allow two
    // pairs at most. This bounds the allocation before it is made.
    if (pairs > std::strlen(r.p) / 4) return FALSE;
    if (pairs) {
      e.pPairs = static_cast<SurfProfilePair*>(EngAllocMem(FL_ZERO_MEMORY, pairs * sizeof(SurfProfilePair), kTag));
      if (!e.pPairs) return FALSE;
    }
    e.ulPairCount = pairs;
    for (ULONG k = 0; k < pairs; ++k) {
      if (!r.Next(&e.pPairs[k].ulKind) || !r.Next(&e.pPairs[k].ulValue)) return FALSE;
    }
  }
  return bBuildKindVectors(profile);
}

// ---- the records ----

void vApplyBool(AppProfile* profile, ULONG* field, ULONG flag, const char* text) {
  const LONG b = lParseBool(text);
  if (b < 0) return;
  *field = ULONG(b);
  profile->ulPresent |= flag;
}

// Names must match in exact case, unlike the boolean words. Unknown names are ignored, and a later
// record of the same name replaces the earlier value if its text parses.
void vApplyRecord(AppProfile* profile, const char* name, const char* text) {
  ULONG number = 0;
  auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
  if (is("Version")) {
    if (bParseWholeNumber(text, &number)) {
      profile->ulVersion = number;
      profile->ulPresent |= APP_PROFILE_VERSION;
    }
  } else if (is("Alias")) {
    // A record's text is narrowed into kNameChars, so the trimmed alias always fits the field.
    static_assert(kNameChars <= sizeof(profile->szAlias));
    while (bBlank(*text)) ++text;
    size_t n = std::strlen(text);
    while (n && bBlank(text[n - 1])) --n;
    // A blank alias ends up as an empty string with its flag set, which is why ulAppProfileGet
    // also looks at the first character.
    std::memcpy(profile->szAlias, text, n);
    profile->szAlias[n] = '\0';
    profile->ulPresent |= APP_PROFILE_ALIAS;
  } else if (is("MgpuEnable")) {
    vApplyBool(profile, &profile->bMgpuEnable, APP_PROFILE_MGPU_ENABLE, text);
  } else if (is("SlsMgpu")) {
    vApplyBool(profile, &profile->bSlsMgpu, APP_PROFILE_SLS_MGPU, text);
  } else if (is("SurfProfile")) {
    // Frees the earlier entries first so that a repeated record does not leak them. If the new
    // text is bad, the profile is left with no surface entries at all.
    vFreeSurfEntries(profile);
    if (!bParseSurfEntries(profile, text)) vFreeSurfEntries(profile);
  } else if (is("CFAA")) {
    vApplyBool(profile, &profile->bCfaa, APP_PROFILE_CFAA, text);
  } else if (is("CFAACaps")) {
    if (bParseWholeNumber(text, &number)) {
      profile->ulCfaaCaps = number;
      profile->ulPresent |= APP_PROFILE_CFAA_CAPS;
    }
  } else if (is("ForcedAA")) {
    vApplyBool(profile, &profile->bForcedAa, APP_PROFILE_FORCED_AA, text);
  } else if (is("SuperAA")) {
    vApplyBool(profile, &profile->bSuperAa, APP_PROFILE_SUPER_AA, text);
  } else if (is("DRMDMABlt")) {
    const LONG b = lParseBool(text);
    // This value and MaxGPUs have no presence flag; vAppProfileReset gives them usable defaults
    // instead.
    if (b >= 0) profile->bDmaBlt = ULONG(b);
  } else if (is("MaxGPUs")) {
    if (bParseWholeNumber(text, &number)) profile->ulMaxGpus = number;
  }
}

// The value's UTF-16 text in 8 bits; FALSE when it would reach 256 characters.
BOOL bNarrowValue(const BYTE* value, ULONG bytes, char* text) {
  ULONG n = 0;
  for (ULONG i = 0; i + 2 <= bytes; i += 2) {
    const ULONG c = ULONG(value[i]) | ULONG(value[i + 1]) << 8;
    if (c == 0) break;
    // Keeps one place for the terminator: 255 characters fit, and a 256th makes the call fail.
    if (n + 1 >= kNameChars) return FALSE;
    text[n++] = c < 0x80 ? char(c) : '?';
  }
  text[n] = '\0';
  return TRUE;
}

// Writes no terminator: the target must be zeroed beforehand and hold at least two bytes. For 512
// bytes the room is 255 characters, which leaves the last unit zero.
void vCopyWide(BYTE* to, ULONG bytes, const char* text, ULONG chars) {
  const ULONG room = bytes / 2 - 1;
  for (ULONG i = 0; i < chars && i < room && text[i]; ++i) {
    to[2 * i] = static_cast<BYTE>(text[i]);
    to[2 * i + 1] = 0;
  }
}

DeviceRecord* pDeviceOf(DeviceRecord* device, D3dContext* context) {
  if (device) return device;
  return context ? context->pDevice : nullptr;
}
}  // namespace

// The record count is at offset 4 and the records start at offset 8. The profile is added to, not
// cleared, so callers wanting defaults must reset it first.
void vAppProfileParse(AppProfile* profile, const BYTE* data, ULONG size) {
  if (!profile || !data || size < 8) return;
  ULONG count = 0;
  std::memcpy(&count, data + 4, 4);
  ULONG at = 8;
  char text[kNameChars];
  for (ULONG r = 0; r < count; ++r) {
    // A record's header and value must lie inside the data; the walk stops at the first that does not.
    if (size - at < PROFILE_RECORD_HEADER) break;
    ULONG length = 0;
    std::memcpy(&length, data + at + 16, 4);
    if (length > size - at - PROFILE_RECORD_HEADER) break;
    const char* name = reinterpret_cast<const char*>(data + at);
    const bool terminated = std::memchr(name, 0, PROFILE_NAME_BYTES) != nullptr;
    // A record with an unterminated name or an overlong value is skipped, but the walk goes on,
    // since its length is still usable.
    if (terminated && bNarrowValue(data + at + PROFILE_RECORD_HEADER, length, text)) vApplyRecord(profile, name, text);
    // Records are padded to 8 bytes: a header and value of 45 bytes together advance by 48. If the
    // padding of the last record runs past the data, the walk ends after that record was applied.
    const ULONG step = (length + PROFILE_RECORD_HEADER + 7) & ~7u;
    if (step > size - at) break;
    at += step;
  }
}

// The caller receives the first reference and gives it back with vAppProfileRelease.
AppProfile* pAppProfileCreate(DeviceRecord* device) {
  auto* shared = static_cast<SharedProfile*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(SharedProfile), kTag));
  if (!shared) return nullptr;
  shared->ulRefs = 1;
  vAppProfileReset(&shared->Profile, device);
  return &shared->Profile;
}

void vAppProfileAddRef(PVOID profile) {
  if (profile) pShared(profile)->ulRefs++;
}

void vAppProfileRelease(PVOID profile) {
  if (!profile) return;
  if (--pShared(profile)->ulRefs) return;
  vAppProfileDestroy(static_cast<AppProfile*>(profile));
}

// Frees without looking at the reference count, so it is for the last holder only.
void vAppProfileDestroy(AppProfile* profile) {
  if (!profile) return;
  vAppProfileFree(profile);
  EngFreeMem(pShared(profile));
}

void vAppProfileFree(AppProfile* profile) {
  if (profile) vFreeSurfEntries(profile);
}

// Frees the surface entries before the memset wipes their pointers, and carries the process id
// over so that the cached profile still matches its process.
void vAppProfileReset(AppProfile* profile, DeviceRecord* device) {
  if (!profile) return;
  vAppProfileFree(profile);
  const ULONG pid = profile->ulProcessId;
  std::memset(profile, 0, sizeof(*profile));
  profile->cjSize = APP_PROFILE_BYTES;
  profile->bDmaBlt = 1;
  profile->ulMaxGpus = ulAdapterGpuCount(device);
  profile->ulProcessId = pid;
}

void vAppProfileRead(const char* imageName, DeviceRecord* device, AppProfile* profile, const char* folder) {
  if (!profile) return;
  // Stamped before any step that can fail, so a process without a profile still gets a cache entry
  // that can be matched by its id.
  profile->ulProcessId = ulCurrentPid();
  if (!device || !imageName) return;
  // The zero fill matters: vCopyWide relies on it to end both names. The image name occupies bytes
  // 20 to 531 and the folder 532 to 1043.
  BYTE query[PROFILE_SIZE_QUERY_PAYLOAD] = {};
  const ULONG head = PROFILE_SIZE_QUERY_PAYLOAD;
  std::memcpy(query, &head, 4);
  vCopyWide(query + 20, 512, imageName, kNameChars);
  if (folder) vCopyWide(query + 532, 512, folder, kNameChars);
  const ULONG two = 2;
  std::memcpy(query + 1076, &two, 4);
  ULONG reply[PROFILE_REPLY_BYTES / 4] = {PROFILE_REPLY_BYTES};
  if (lEscSend(device, ESC_PROFILE_SIZE, query, sizeof(query), reply, sizeof(reply)) != 0) return;
  const ULONG size = reply[1];
  if (size == 0 || size > kMaxProfileData) return;
  BYTE* data = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, size, kTag));
  if (!data) return;
  // Passes the announced size and two words of the first reply back, together with the buffer that
  // receives the data.
  ULONG request[PROFILE_DATA_REQUEST_PAYLOAD / 4] = {PROFILE_DATA_REQUEST_PAYLOAD, size, reply[2], reply[3],
                                                      static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data))};
  ULONG delivered[PROFILE_REPLY_BYTES / 4] = {PROFILE_REPLY_BYTES};
  // The data is parsed only if the delivered size equals the announced one; otherwise the profile
  // keeps its defaults.
  if (lEscSend(device, ESC_PROFILE_DATA, request, sizeof(request), delivered, sizeof(delivered)) == 0 &&
      delivered[1] == size) {
    vAppProfileParse(profile, data, size);
  }
  // The parse copies what it keeps, so nothing in the profile points into this buffer.
  EngFreeMem(data);
}

void vAppProfileFetch(const char* fullPath, DeviceRecord* device, AppProfile* profile, const char* imageName) {
  char folder[kNameChars] = {};
  if (fullPath) {
    const char* slash = std::strrchr(fullPath, '\\');
    if (slash) {
      // Takes the path up to its last backslash, without it: "C:\Games\a.exe" gives "C:\Games". A
      // longer folder is cut to 255 characters, and a path with no backslash gives an empty one.
      const size_t n = static_cast<size_t>(slash - fullPath);
      std::memcpy(folder, fullPath, n < sizeof(folder) - 1 ? n : sizeof(folder) - 1);
    }
  }
  vAppProfileRead(imageName, device, profile, folder);
}

ULONG ulAppProfileGet(DeviceRecord* device, D3dContext* context) {
  device = pDeviceOf(device, context);
  // A context that already has an id is left alone, so its recognition is not counted a second
  // time.
  if (!device || (context && context->ulAppId)) return 0;
  if ((ulSettingOf(device, SET_ESP) & 0x3) != 0x3) return 0;
  char full[kNameChars] = {}, name[kNameChars] = {};
  if (!pGetProcessImageName(sizeof(full), full, device, name, sizeof(name))) return 0;
  const ULONG pid = ulCurrentPid();
  auto* held = static_cast<AppProfile*>(device->pAppProfile);
  AppProfile* profile = nullptr;
  // In this mode a profile is reused when its process id matches, first the device's own, then the
  // current context's. In other modes a new one is fetched on each call that gets this far.
  if (ulSettingOf(device, SET_QuixExtAPMode) == 1) {
    if (held && held->ulProcessId == pid) profile = held;
    const D3dContext* current = device->D3d.pCurrentContext;
    auto* currentProfile = current ? static_cast<AppProfile*>(current->pAppProfile) : nullptr;
    if (!profile && currentProfile && currentProfile->ulProcessId == pid) {
      // The device's slot takes its own reference to the context's profile and gives up the one on
      // the profile it held before.
      vAppProfileAddRef(currentProfile);
      vAppProfileRelease(held);
      device->pAppProfile = profile = currentProfile;
    }
  }
  if (!profile) {
    vAppProfileRelease(held);
    // If the allocation fails, the slot becomes null and the id is worked out from the names
    // alone.
    device->pAppProfile = profile = pAppProfileCreate(device);
    if (profile) vAppProfileFetch(full, device, profile, name);
  }
  ULONG id = ulAppIdFromName(full, name);
  if (profile) {
    // The built-in table wins a tie: with both versions at 5 the profile is reset. That also
    // clears its presence bits, so the alias below is not used.
    if ((profile->ulPresent & APP_PROFILE_VERSION) && id && ulAppTableVersion(id) >= profile->ulVersion) {
      vAppProfileReset(profile, device);
    }
    if ((profile->ulPresent & APP_PROFILE_ALIAS) && profile->szAlias[0]) id = ulAppIdFromName(full, profile->szAlias);
  }
  // With this setting at 0, an id outside the reduced list is dropped to 0 before it is published.
  if (ulSettingOf(device, SET_SorrelAI) == 0 && !bAppIdOnList(id, APP_ReducedDetectionList)) id = 0;
  device->Alloc.ulProfileAppId = id;
  if (context) {
    context->ulAppId = id;
    AppDetectEntry& e = device->AppDetect.aEntry[id];
    e.ulFlags |= 3;
    // For a nonzero id, vAppDetectContextEnd takes this count back when it is called with the
    // context's id.
    e.ulCount++;
  }
  return id;
}

// A given context answers alone, even with null; the device is not tried after it. Without one, a
// profile must carry the current process id. The pointer is borrowed: no reference is added.
AppProfile* pAppProfileCurrent(D3dContext* context, DeviceRecord* device) {
  if (context) return static_cast<AppProfile*>(context->pAppProfile);
  if (!device) return nullptr;
  const ULONG pid = ulCurrentPid();
  auto* held = static_cast<AppProfile*>(device->pAppProfile);
  if (held && held->ulProcessId == pid) return held;
  const D3dContext* current = device->D3d.pCurrentContext;
  auto* theirs = current ? static_cast<AppProfile*>(current->pAppProfile) : nullptr;
  return theirs && theirs->ulProcessId == pid ? theirs : nullptr;
}

namespace {
// The profile's value when it holds it, else -1.
LONG lProfileValue(DeviceRecord* device, D3dContext* context, ULONG* id, ULONG flag, ULONG AppProfile::*field) {
  // The context's id replaces the caller's, so the list lookup that follows a -1 uses it.
  if (context) *id = context->ulAppId;
  const AppProfile* profile = pAppProfileCurrent(context, pDeviceOf(device, context));
  if (profile && (profile->ulPresent & flag)) return profile->*field ? 1 : 0;
  return -1;
}
}  // namespace

BOOL bAppAaForcingOff(DeviceRecord* device, D3dContext* context, ULONG id) {
  const LONG v = lProfileValue(device, context, &id, APP_PROFILE_FORCED_AA, &AppProfile::bForcedAa);
  // The record says whether forcing is allowed while this asks whether it is off, hence the
  // negation: a stored 0 returns TRUE.
  return v >= 0 ? !v : bAppIdOnList(id, APP_AaOffList);
}

BOOL bAppCfaaOn(DeviceRecord* device, D3dContext* context, ULONG id) {
  const LONG v = lProfileValue(device, context, &id, APP_PROFILE_CFAA, &AppProfile::bCfaa);
  return v >= 0 ? v : bAppIdOnList(id, APP_CfaaList);
}

BOOL bAppSuperAaOff(DeviceRecord* device, D3dContext* context, ULONG id) {
  const LONG v = lProfileValue(device, context, &id, APP_PROFILE_SUPER_AA, &AppProfile::bSuperAa);
  // Negated for the same reason: the record holds "on", the function reports "off".
  return v >= 0 ? !v : bAppIdOnList(id, APP_SuperAaOffList);
}

BOOL bAppProfileCfaaCaps(PVOID profile, ULONG* caps) {
  const auto* p = static_cast<const AppProfile*>(profile);
  if (!p || !caps || !(p->ulPresent & APP_PROFILE_CFAA_CAPS)) return FALSE;
  *caps = p->ulCfaaCaps;
  return TRUE;
}

BOOL bSurfProfileSpecMatch(ULONG rule, ULONG value, ULONG reference) {
  if (rule == SURF_PROFILE_ANY) return TRUE;
  ULONG d = rule & 0xFFFFFF;
  // Bit 27 turns the low 24 bits into a divisor of the reference, with 0 taken as 1. Rule
  // 0x48000002 against a reference of 1024 gives 512, and the top digit 4 then accepts values up
  // to 512.
  if ((rule & (1u << 27)) && reference != SURF_PROFILE_NO_REFERENCE) d = reference / (d ? d : 1);
  switch (rule >> 28) {
    case 0x0:
      return value == d;
    case 0x4:
      return value <= d;
    case 0x8:
      return value >= d;
    default:
      return FALSE;
  }
}

// Returns on the first entry that fits, in the order of the profile's text, so earlier entries
// take precedence. Only entries holding a pair of this kind are visited.
BOOL bAppSurfProfileMatch(const AppProfile* profile, const SurfProfileDesc* desc, ULONG kind,
                          const ULONG reference[3], ULONG* value) {
  const LONG v = lVectorOfKind(kind);
  if (!profile || !desc || v < 0 || !profile->pKindVectors) return FALSE;
  const ULONG none[3] = {SURF_PROFILE_NO_REFERENCE, SURF_PROFILE_NO_REFERENCE, SURF_PROFILE_NO_REFERENCE};
  const ULONG* ref = reference ? reference : none;
  const SurfProfileVector& vec = profile->pKindVectors[v];
  for (ULONG i = 0; i < vec.ulFilled; ++i) {
    const SurfProfileEntry* e = vec.ppEntry[i];
    // Every bit of the mask must be set in the surface's caps; extra caps do not matter, and a
    // mask of 0 accepts any surface.
    auto capsMatch = [](ULONG mask, ULONG caps) { return mask == SURF_PROFILE_ANY || (caps & mask) == mask; };
    if (!capsMatch(e->ulCaps, desc->ulCaps) || !capsMatch(e->ulCaps2, desc->ulCaps2)) continue;
    if (e->ulFormat != SURF_PROFILE_ANY && e->ulFormat != desc->ulFormat) continue;
    if (!bSurfProfileSpecMatch(e->ulWidthSpec, desc->ulWidth, ref[0]) ||
        !bSurfProfileSpecMatch(e->ulHeightSpec, desc->ulHeight, ref[1]) ||
        !bSurfProfileSpecMatch(e->ulLevelSpec, desc->ulLevels, ref[2])) {
      continue;
    }
    if (value) {
      for (ULONG k = 0; k < e->ulPairCount; ++k) {
        // If the entry repeats the kind, its first pair supplies the value.
        if (e->pPairs[k].ulKind == kind) {
          *value = e->pPairs[k].ulValue;
          break;
        }
      }
    }
    return TRUE;
  }
  return FALSE;
}
