// The device's display-surface object: two entries, one per display head, that bind a context's
// display surface to a head; head switching through the miniport's set-mode and reset requests;
// the display driver's callback registrations of operation 0x24.
#pragma once
#include "cmmqs_list.h"
#include "cmmqs_objects.h"

struct CmmqsContext;
struct CmmqsSurface;

// The data record handed to a registration's set-surface callback.
struct alignas(4) CmmqsDisplayDataRecord {
  ULONG size;  // 60
  ULONG zero4;
  const LONG* rectangleCopy;
  const LONG* rectangle;
  ULONG zero16;
  ULONG width, height, pitch;
  ULONG formatIndex;
  ULONG displayKind;  // the callback entry's display kind word
  ULONG tileMode;
  ULONG furtherWord;
  ULONGLONG gpuAddress;
  ULONG zero56;
};
static_assert(offsetof(CmmqsDisplayDataRecord, width) == 20 && offsetof(CmmqsDisplayDataRecord, displayKind) == 36);
static_assert(offsetof(CmmqsDisplayDataRecord, gpuAddress) == 48 && sizeof(CmmqsDisplayDataRecord) == 60);

// The display driver's 52-byte registration record.
constexpr ULONG CMMQS_REGISTRATION_WORDS = 13;
enum : ULONG {
  CMMQS_REG_VALUE = 2,
  CMMQS_REG_OPEN = 3,
  CMMQS_REG_ENABLE = 4,
  CMMQS_REG_BIND_HEAD = 5,
  CMMQS_REG_SET_SURFACE = 6,
  CMMQS_REG_CLOSE = 8,
};
using PFN_CMMQS_REG_OPEN = ULONG(STDCALL*)(ULONG value);
using PFN_CMMQS_REG_ENABLE = ULONG(STDCALL*)(ULONG value, ULONG on);
using PFN_CMMQS_REG_BIND_HEAD = ULONG(STDCALL*)(ULONG value, ULONG entryValue, ULONG one);
using PFN_CMMQS_REG_SET_SURFACE = ULONG(STDCALL*)(ULONG value, const CmmqsDisplayDataRecord* data);
using PFN_CMMQS_REG_CLOSE = ULONG(STDCALL*)(ULONG value);

struct CmmqsDisplayRegistration {
  CmmqsObjectHeader header;
  void* next;
  void* previous;
  ULONG record[CMMQS_REGISTRATION_WORDS];
  ULONG key;          // the registering context's registration key
  ULONG displayKind;  // and its display kind
};
using CmmqsRegistrationLinks = CmmqsListLinks<offsetof(CmmqsDisplayRegistration, next)>;

// One head's entry, in the chip form or the callback form.
struct CmmqsDisplayEntry {
  bool callbackForm;
  CmmqsSurface* surface;
  ULONG value;
  ULONG kindCode;
  BYTE active;
  LONG rectangle[4];
  LONG rectangleCopy[4];
  // Chip form.
  ULONG displayKind;
  ULONG flags;
  CmmqsContext* context;
  // Callback form: the display kind word lives in the data record.
  CmmqsDisplayDataRecord data;
  BYTE registrationActive;
  CmmqsList registrations;

  ULONG* KindWord() { return callbackForm ? &data.displayKind : &displayKind; }
};

struct CmmqsDisplaySurfaceObject {
  CmmqsObjectHeader header;
  bool callbackEntries;  // the chip drives two display surfaces
  ULONG valueNotices;    // display objects' new values told so far
  ULONG changeNotices;   // display objects' changes told so far
  CmmqsDisplayEntry entries[2];
};

CmmqsDisplaySurfaceObject* pCmmqsCreateDisplaySurfaceObject(CmmqsDevice* device, bool callbackEntries);
void vCmmqsDestroyDisplaySurfaceObject(CmmqsDisplaySurfaceObject* object);

// A context's display kind (1 head 1, 2 head 2, 3 both, 0 none) and registration key.
ULONG ulCmmqsDisplayKind(const CmmqsContext* context);
void vCmmqsSetDisplayKind(CmmqsContext* context, ULONG kind);
ULONG ulCmmqsRegistrationKey(const CmmqsContext* context);

CmmqsDisplayEntry* pCmmqsEntryForContext(CmmqsDisplaySurfaceObject* object, CmmqsContext* context);
CmmqsDisplayEntry* pCmmqsEntryForBothHeads(CmmqsDisplaySurfaceObject* object, CmmqsContext* context);
CmmqsContext* pCmmqsEntryCurrentContext(CmmqsDisplayEntry* entry, CmmqsDevice* device);
void vCmmqsBindEntry(CmmqsDisplayEntry* entry, CmmqsContext* context, CmmqsSurface* surface, ULONG value);
void vCmmqsUnbindEntry(CmmqsDisplayEntry* entry);

ULONG ulCmmqsHeadCount(CmmqsContext* context, CmmqsDevice* device);
bool bCmmqsShowContextHeads(CmmqsContext* context, CmmqsDisplaySurfaceObject* object);
bool bCmmqsSetEntryMode(CmmqsDisplayEntry* entry, CmmqsDevice* device);
void vCmmqsResetEntryHeads(CmmqsDisplaySurfaceObject* object, CmmqsDisplayEntry* entry);
// Puts a context's newly made display surface on its head(s); stops showing a surface whose
// backing goes away.
struct CmmqsSurfaceManager;
bool bCmmqsShowSurface(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, CmmqsSurface* surface, ULONG value);
void vCmmqsStopShowingSurface(CmmqsSurfaceManager* manager, CmmqsDisplaySurfaceObject* object, CmmqsSurface* surface);

// The window repaint's operations, on rectangles {left, top, right, bottom}: fill or copy the part
// of the context's display surface and of the manager's own 0xE00 and first 0xF00 surfaces, and
// make a surface for a window's contents from its source surface.
void vCmmqsFillDisplay(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, const LONG rectangle[4]);
void vCmmqsCopyDisplay(const LONG destination[2], CmmqsContext* context, CmmqsDisplaySurfaceObject* object,
                       const LONG rectangle[4]);
CmmqsSurface* pCmmqsMakeWindowSurface(const LONG rectangle[4], CmmqsSurface* source, CmmqsContext* context);
constexpr ULONG CMMQS_WINDOW_SURFACE_PLACEMENT = 0x80000F;
constexpr ULONG CMMQS_WINDOW_SURFACE_POOLS = 0x6F;

// Slots 2, 5, 6 and 7 of the entry forms: the options test, switching on and off (the chip's
// operation 91, or the registration's callbacks) and the update (operation 92; nothing in the
// callback form). Refreshing re-activates a context's entry when the options test holds.
bool bCmmqsEntryOptionsTest(const CmmqsDisplayEntry* entry);
bool bCmmqsSwitchEntryOn(CmmqsDisplayEntry* entry, CmmqsDevice* device, CmmqsContext* context);
void vCmmqsSwitchEntryOff(CmmqsDisplayEntry* entry, CmmqsDevice* device, CmmqsContext* context);
void vCmmqsUpdateEntry(CmmqsDisplayEntry* entry, CmmqsDevice* device);
void vCmmqsRefreshEntry(CmmqsContext* context);
constexpr ULONG CMMQS_CHIP_ENTRY_OPTIONS = 1u << 2;

// Registrations and operation 0x24.
bool bCmmqsAddRegistration(CmmqsDisplayEntry* entry, const ULONG* record, CmmqsContext* context);
// Removes the context's own registrations (by its key).
void vCmmqsRemoveRegistrations(CmmqsDisplayEntry* entry, CmmqsContext* context);
const ULONG* pCmmqsFindRegistration(CmmqsDisplayEntry* entry, ULONG key);
void vCmmqsDestroyRegistrations(CmmqsDisplayEntry* entry);
bool bCmmqsActivateRegistration(CmmqsDisplayEntry* entry, CmmqsContext* context);
void vCmmqsDeactivateRegistration(CmmqsDisplayEntry* entry, CmmqsContext* context);
bool ulCmmqsOp24(CmmqsDisplaySurfaceObject* object, CmmqsContext* context, const ULONG* record);
// Unregisters the context's own registrations; nothing when it had none there.
void vCmmqsOp24Release(CmmqsDisplaySurfaceObject* object, CmmqsContext* context);
bool bCmmqsChangeDisplayKind(CmmqsContext* context, ULONG kind);
