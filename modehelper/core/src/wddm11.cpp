// The display-configuration path of Windows 7: heads switched off, and a clone turned into dual view,
// through user32's display-configuration interface instead of the adapter driver configuration.
#include <cstring>

#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/xpdm.h"
#include "wddm_private.h"

using mh::Check;
using mh::Fail;
using mh::Require;

#define W11(method, text) MH_TEXT("MODEHELPER: CWDDM11::", method, text)

namespace {
// Bounds the repeat of sizing, allocating and querying when the display setup keeps changing
// between the calls. If all 20 passes find the buffers too small, the caller gets
// ERROR_INSUFFICIENT_BUFFER.
constexpr UINT kMaxQueryPasses = 20;
// The topology pair goes with a path array and no modes; Windows picks the modes itself. The two
// sets differ only in validate against apply, so what was tested is what gets applied.
constexpr UINT kValidateTopology = SDC_TOPOLOGY_SUPPLIED | SDC_VALIDATE | SDC_ALLOW_PATH_ORDER_CHANGES;
constexpr UINT kApplyTopology = SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES;
// The supplied pair goes with both paths and modes. The apply set adds saving to the database and
// forced mode enumeration, which are accepted only together with SDC_APPLY.
constexpr UINT kValidateSupplied = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VALIDATE | SDC_ALLOW_CHANGES;
constexpr UINT kApplySupplied = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE |
                                SDC_ALLOW_CHANGES | SDC_FORCE_MODE_ENUMERATION;

// To be called right after the failed call, before another API call can replace the last error. A
// last error of 0 becomes 31, so that a failure is not passed on under the number that means
// success.
DWORD lastErrorOr31() {
  DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

// user32 by full path from the system directory, never through the search order.
HMODULE loadUser32() { return mh::LoadSystemLibrary(u"User32.dll"); }

// Sets the pointer to null after freeing it, so freeing twice does no harm. The query loop, its
// release step and the QueriedConfig destructor all rely on that.
template <typename T>
void freeArray(T** array) {
  if (*array) LocalFree(*array);
  *array = nullptr;
}

// Gives zeroed memory from LocalAlloc, to be released by freeArray. For a 64-byte type the largest
// accepted count is 0xFFFFFFFF / 64 = 67108863; one more and the byte size would no longer fit in
// 32 bits.
template <typename T>
T* allocArray(UINT count) {
  // A count from user32 whose block size would wrap gets no block, never a short one.
  if (count > 0xFFFFFFFFu / sizeof(T)) {
    // Set by hand because no API call has failed on this path, and the callers read the last error
    // to report the cause.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A zero count still gets a block, so that "no memory" means just that.
  return static_cast<T*>(LocalAlloc(LMEM_ZEROINIT, count ? count * sizeof(T) : 1));
}

// The query's two arrays, freed on every exit.
struct QueriedConfig {
  // Both pointers start as null because the first query pass frees whatever they hold, and the
  // destructor runs even when the query fails early. The struct owns its blocks and must not be
  // copied, or they would be freed twice.
  DISPLAYCONFIG_PATH_INFO* paths = nullptr;
  DISPLAYCONFIG_MODE_INFO* modes = nullptr;
  UINT numPaths = 0, numModes = 0;
  ~QueriedConfig() {
    freeArray(&paths);
    freeArray(&modes);
  }
};

bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

// A mode index above removed ones moves down; an index that names no mode stays as it is.
UINT lowered(UINT index, UINT removedA, UINT removedB) {
  // The invalid index is the largest UINT and so lies above every removed one; without this test
  // it would be lowered by two and look like a real index.
  if (index == DISPLAYCONFIG_PATH_MODE_IDX_INVALID) return index;
  // With modes 1 and 3 removed, index 4 becomes 2, index 2 becomes 1 and index 0 stays. The
  // removed indices may come in either order.
  return index - (removedA < index ? 1 : 0) - (removedB < index ? 1 : 0);
}

// Reports without throwing, so the caller carries on. Used where a failure must not change the
// result.
void reportError(DWORD destination, PCWSTR text) { TalenError(destination, text, TALEN_LEVEL_ERROR, 0).Report(); }
}  // namespace

// Reads the active paths and their modes into two fresh arrays that the caller then owns and
// releases with LocalFree. Both array pointers must be null or LocalAlloc blocks on entry, because
// the first pass frees them. A failing query comes back as its own code, unreported, and the
// caller adds the message.
DWORD CWDDM11::CallQueryDisplayConfig(DISPLAYCONFIG_MODE_INFO** ppModeInfoArray, UINT* puiNumModeInfoArrayElements,
                                      UINT* puiNumPathArrayElements, DISPLAYCONFIG_PATH_INFO** ppPathInfoArray,
                                      DWORD destination) {
  // Used after a failed query and also handed to the frame. It tests the outer pointers because
  // the frame receives it before the checks in the body have run, and those checks are what finds
  // a null argument.
  auto release = [&] {
    if (ppPathInfoArray) freeArray(ppPathInfoArray);
    if (ppModeInfoArray) freeArray(ppModeInfoArray);
  };
  return TalenMethodFrame(
      destination, W11("CallQueryDisplayConfig", "Exception Encountered!"),
      [&]() -> DWORD {
        Require(puiNumPathArrayElements != nullptr, destination,
                W11("CallQueryDisplayConfig", "puiNumPathArrayElements is NULL"), ERROR_INVALID_HANDLE);
        Require(ppPathInfoArray != nullptr, destination, W11("CallQueryDisplayConfig", "ppPathInfoArray is NULL"),
                ERROR_INVALID_HANDLE);
        Require(puiNumModeInfoArrayElements != nullptr, destination,
                W11("CallQueryDisplayConfig", "puiNumModeInfoArrayElements is NULL"), ERROR_INVALID_HANDLE);
        Require(ppModeInfoArray != nullptr, destination, W11("CallQueryDisplayConfig", "ppModeInfoArray is NULL"),
                ERROR_INVALID_HANDLE);
        LONG rc = 0;
        for (UINT pass = 1; pass <= kMaxQueryPasses; ++pass) {
          // On the first pass this drops what the caller passed in, on later passes the arrays
          // that turned out too small.
          freeArray(ppPathInfoArray);
          freeArray(ppModeInfoArray);
          mh::ScopedLibrary user32(loadUser32());
          if (!user32) Fail(destination, W11("CallQueryDisplayConfig", "Failed to load User32.dll"), lastErrorOr31());
          auto sizes = user32.entry<PFN_GetDisplayConfigBufferSizes>("GetDisplayConfigBufferSizes");
          if (!sizes)
            Fail(destination,
                 W11("CallQueryDisplayConfig", "Failed to load GetDisplayConfigBufferSizes function pointer"),
                 lastErrorOr31());
          UINT numPaths = 0, numModes = 0;
          // The API's own code is not kept here; a sizing failure is always reported as
          // ERROR_INVALID_DATA.
          if (sizes(QDC_ONLY_ACTIVE_PATHS, &numPaths, &numModes) != 0)
            Fail(destination, W11("CallQueryDisplayConfig", "GetDisplayConfigBufferSizes Failed"), ERROR_INVALID_DATA);
          *ppPathInfoArray = allocArray<DISPLAYCONFIG_PATH_INFO>(numPaths);
          if (!*ppPathInfoArray)
            Fail(destination, W11("CallQueryDisplayConfig", "Failed to allocate memory for *ppPathInfoArray"),
                 lastErrorOr31());
          *ppModeInfoArray = allocArray<DISPLAYCONFIG_MODE_INFO>(numModes);
          if (!*ppModeInfoArray)
            Fail(destination, W11("CallQueryDisplayConfig", "Failed to allocate memory for *ppModeInfoArray"),
                 lastErrorOr31());
          auto query = user32.entry<PFN_QueryDisplayConfig>("QueryDisplayConfig");
          if (!query)
            Fail(destination, W11("CallQueryDisplayConfig", "Failed to load QueryDisplayConfig function pointer"),
                 lastErrorOr31());
          // The counts go in as capacity and come back as the number of entries filled, which can
          // be smaller than what was allocated. The last argument, the topology id, has to be null
          // when only active paths are queried.
          rc = query(QDC_ONLY_ACTIVE_PATHS, &numPaths, *ppPathInfoArray, &numModes, *ppModeInfoArray, nullptr);
          *puiNumPathArrayElements = numPaths;
          *puiNumModeInfoArrayElements = numModes;
          // Only a too small buffer is worth another pass: a display may have been added after the
          // sizes were read. Success and every other error leave the loop.
          if (rc != static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER)) break;
        }
        // A failed query hands back no arrays, so nothing is left for a caller that stops there.
        if (rc != 0) {
          // The counts are cleared along with the arrays, so no caller can walk a null array by a
          // stale count.
          release();
          *puiNumPathArrayElements = *puiNumModeInfoArrayElements = 0;
        }
        return static_cast<DWORD>(rc);
      },
      release);
}

// One call into user32 for both testing and applying; flags decide which. The API's code is
// returned rather than thrown, so each caller can name the step that failed. The mode array may be
// null if its count is 0, as in the topology calls.
DWORD CWDDM11::CallSetDisplayConfig(DISPLAYCONFIG_PATH_INFO* pPathInfoArray, DISPLAYCONFIG_MODE_INFO* pModeInfoArray,
                                    UINT numPathArrayElements, UINT numModeInfoArrayElements, UINT flags,
                                    DWORD destination) {
  return mh::Frame(destination, W11("CallSetDisplayConfig", "Exception Encountered!"), [&]() -> DWORD {
    mh::ScopedLibrary user32(loadUser32());
    if (!user32)
      Fail(destination, W11("CallSetDisplayConfig", "Failed to load DLL for SetDisplayConfig call"), lastErrorOr31());
    auto set = user32.entry<PFN_SetDisplayConfig>("SetDisplayConfig");
    if (!set)
      Fail(destination, W11("CallSetDisplayConfig", "Failed to load SetDisplayConfig function pointer"),
           lastErrorOr31());
    return static_cast<DWORD>(
        set(numPathArrayElements, pPathInfoArray, numModeInfoArrayElements, pModeInfoArray, flags));
  });
}

// Turns a clone into dual view by giving the second cloned path a source of its own, then sets a
// mode on each head. Both dwIndex and wdmModeToSet must have two entries, in the same head order.
// A failure up to and including the apply is returned; after that the new topology is in place and
// problems are only reported.
DWORD CWDDM11::SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination) {
  return mh::Frame(destination, W11("SetDualViewFromClone", "Exception Encountered!"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, W11("SetDualViewFromClone", "dwIndex is NULL"));
    Require(wdmModeToSet != nullptr, destination, W11("SetDualViewFromClone", "wdmModeToSet is NULL"));
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, dwIndex[0], destination), destination,
          W11("SetDualViewFromClone", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed"));
    LUID luid{};
    UINT source = 0;
    // If the first display's name cannot be opened, the second one is tried, and either is enough.
    // Only the adapter LUID is used below; source is there because the lookup needs somewhere to
    // put it.
    if (CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(name, &luid, &source, destination) != ERROR_SUCCESS) {
      PCWSTR text = W11("SetDualViewFromClone", "GetAdapterLUIDAndVidPnSrcIDFromDeviceName Failed");
      Check(CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, dwIndex[1], destination), destination,
            text);
      Check(CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(name, &luid, &source, destination), destination,
            text);
    }
    QueriedConfig q;
    Check(CallQueryDisplayConfig(&q.modes, &q.numModes, &q.numPaths, &q.paths, destination), destination,
          W11("SetDualViewFromClone", "CWDDM11::CallQueryDisplayConfig Failed."));
    freeArray(&q.modes);  // the topology below names no modes
    // Collects the first two active paths on this adapter. Paths on other adapters are passed over
    // but stay in the array, so the applied topology still includes them.
    UINT found[2] = {}, count = 0;
    for (UINT p = 0; p < q.numPaths && count < 2; ++p)
      if (sameLuid(q.paths[p].sourceInfo.adapterId, luid)) found[count++] = p;
    // In a clone both targets show the same source, so two paths with different source ids, or
    // fewer than two paths, mean there is no clone to split.
    if (count < 2 || q.paths[found[0]].sourceInfo.id != q.paths[found[1]].sourceInfo.id)
      Fail(destination, W11("SetDualViewFromClone", "Configuration retrieved is not clone"), ERROR_GEN_FAILURE);
    // The first path keeps its source and the second moves to 0 or 1, whichever differs: a shared
    // source 0 gives 1, any other gives 0.
    q.paths[found[1]].sourceInfo.id = q.paths[found[0]].sourceInfo.id == 0 ? 1 : 0;
    // The mode array is gone, so no path may go on pointing into it. This covers every path,
    // including those of other adapters.
    for (UINT p = 0; p < q.numPaths; ++p) {
      q.paths[p].sourceInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
      q.paths[p].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    }
    // Tested first, so that a topology Windows refuses leaves the screen as it was.
    DWORD rc = CallSetDisplayConfig(q.paths, nullptr, q.numPaths, 0, kValidateTopology, destination);
    if (rc != 0) Fail(destination, W11("SetDualViewFromClone", "Validate Display Config failed"), rc);
    rc = CallSetDisplayConfig(q.paths, nullptr, q.numPaths, 0, kApplyTopology, destination);
    if (rc != 0) Fail(destination, W11("SetDualViewFromClone", "Set Display Config failed"), rc);
    freeArray(&q.paths);

    // The per-head modes: reports only, the result stays 0.
    for (DWORD k = 0; k < 2; ++k) {
      // A failed lookup counts as not attached. A head to be switched off is then skipped, while a
      // head with a mode still gets it.
      BOOL attached = FALSE;
      if (CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&attached, dwIndex[k], destination) !=
          ERROR_SUCCESS) {
        reportError(destination, W11("SetDualViewFromClone", "GetIfDisplayDeviceIsConnectedToDesktop failed"));
        attached = FALSE;
      }
      const DEVMODEW& mode = wdmModeToSet[k];
      // A width of 0 asks for this head to be off. If it is not on the desktop there is nothing to
      // do.
      if (mode.dmPelsWidth == 0) {
        if (!attached) continue;
        mh::ScopedDc dc;
        if (CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), dwIndex[k], destination) != ERROR_SUCCESS ||
            !dc.get()) {
          reportError(destination, W11("SetDualViewFromClone", "CreateDCFromDeviceIndex failed"));
          continue;
        }
        // Head 0 means the display the device context belongs to, and the context was opened for
        // this very display, so 0 is right for both values of k.
        if (DisableHead_WDDM_Win7(dc.get(), 0, destination) != ERROR_SUCCESS)
          reportError(destination, W11("SetDualViewFromClone", "DisableHead_WDDM_Win7 failed"));
        continue;
      }
      // CDS_RESET sets the mode even if it equals the current one, and CDS_UPDATEREGISTRY stores
      // it. The argument after the flags is 1 only if the caller marked the position as filled in.
      if (CXPDM::SetupAndSetAOneDisplayWIDE(&mode, dwIndex[k], CDS_RESET | CDS_UPDATEREGISTRY,
                                            (mode.dmFields & DM_POSITION) ? 1 : 0, destination) != ERROR_SUCCESS)
        reportError(destination, W11("SetDualViewFromClone", "SetupAndSetAOneDisplayWIDE failed"));
    }
    return ERROR_SUCCESS;
  });
}

// Switches off one display by applying the active configuration again without its path and its two
// modes. Head 0 is the display behind hDC, head 1 the other head belonging to it. A display that
// is already off the desktop is a success, and the last active one cannot be removed.
DWORD CWDDM11::DisableHead_WDDM_Win7(HDC hDC, DWORD head, DWORD destination) {
  return mh::Frame(destination, W11("DisableHead_WDDM_Win7", "Exception Encountered!"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, W11("DisableHead_WDDM_Win7", "HDC is NULL"), ERROR_INVALID_HANDLE);
    Require(head <= 1, destination, W11("DisableHead_WDDM_Win7", "ulHeadToDisable is Invalid should be 0 or 1"));
    DWORD index = 0;
    Check(CWDDM::GetDeviceIndexFromHDC(hDC, &index, destination), destination,
          W11("DisableHead_WDDM_Win7", "CWDDM::GetDeviceIndexFromHDC Failed."));
    if (head == 1) {
      DWORD other = 0;
      Check(Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex(&other, index, destination), destination,
            W11("DisableHead_WDDM_Win7", "Cmodehelper_DLL::GetOtherHeadsDisplayDeviceIndex Failed."));
      index = other;
    }
    BOOL attached = FALSE, primary = FALSE;
    Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&attached, index, destination), destination,
          W11("DisableHead_WDDM_Win7", "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed."));
    // Leaves before the primary display or the configuration is touched.
    if (!attached) return ERROR_SUCCESS;
    Check(CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary(&primary, index, destination), destination,
          W11("DisableHead_WDDM_Win7", "CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary Failed."));
    DEVMODEW mode{};
    // The primary role has to move before its display goes away. This step is not undone if a
    // later one fails.
    if (primary) {
      // The lowest-numbered other attached display takes over; the walk ends at the first failed lookup.
      DWORD next = 0;
      for (DWORD i = 0;; ++i) {
        // The display being switched off cannot take over from itself. With index 0 the walk
        // starts at 1; with index 1 it tries 0 and then 2.
        if (i == index) continue;
        BOOL on = FALSE;
        // Runs silently, as a failed lookup is how the end of the display list shows. It then
        // means that no other attached display was found.
        DWORD rc = CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on, i, TALEN_ERROR_OUTPUT_NONE);
        if (rc != ERROR_SUCCESS)
          Fail(destination, W11("DisableHead_WDDM_Win7", "Can't disable only head attached to the desktop."), rc);
        if (on) {
          next = i;
          break;
        }
      }
      // Fills mode with the new primary's current settings for the call below; the same variable
      // is loaded again later for the display to be removed.
      Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, next, ENUM_CURRENT_SETTINGS,
                                                                        destination),
            destination,
            W11("DisableHead_WDDM_Win7", "CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed."));
      Check(CTalenDisplayTools::SetPrimaryDisplayWIDE(&mode, next, destination), destination,
            W11("DisableHead_WDDM_Win7", "CTalenDisplayTools::SetPrimaryDisplayWIDE Failed."));
    }
    LUID luid{};
    UINT source = 0;
    Check(CWDDM::GetAdapterLUIDAndVidPnSourceIDFromHDC(hDC, &luid, &source, destination), destination,
          W11("DisableHead_WDDM_Win7", "CWDDM::GetAdapterLUIDAndVidPnSrcIDFromHDC Failed."));
    // Queried after the primary has moved. Making another display primary shifts the desktop
    // coordinates, and positions are what the search below compares.
    QueriedConfig q;
    Check(CallQueryDisplayConfig(&q.modes, &q.numModes, &q.numPaths, &q.paths, destination), destination,
          W11("DisableHead_WDDM_Win7", "CWDDM11::CallQueryDisplayConfig Failed."));
    // Read after the same move, for the same reason: this position and the queried ones must
    // describe one layout.
    Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, index, ENUM_CURRENT_SETTINGS,
                                                                      destination),
          destination,
          W11("DisableHead_WDDM_Win7", "CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed."));
    // Both indices start as invalid, which is above any mode count, so the range test after the
    // loop also catches a path without a target mode.
    UINT removed = 0, sourceMode = DISPLAYCONFIG_PATH_MODE_IDX_INVALID, targetMode = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
    bool matched = false;
    // Finds the path by adapter and desktop position, as the query results carry no display index.
    // The first match wins.
    for (UINT p = 0; p < q.numPaths && !matched; ++p) {
      const auto& path = q.paths[p];
      // The range test protects the array access on the next line and also drops paths whose
      // source names no mode.
      if (!sameLuid(path.sourceInfo.adapterId, luid) || path.sourceInfo.modeInfoIdx >= q.numModes) continue;
      const auto& at = q.modes[path.sourceInfo.modeInfoIdx].sourceMode.position;
      if (at.x != mode.dmPosition.x || at.y != mode.dmPosition.y) continue;
      matched = true;
      removed = p;
      sourceMode = path.sourceInfo.modeInfoIdx;
      targetMode = path.targetInfo.modeInfoIdx;
    }
    // Two distinct modes must go, or the new mode array would lose one it still needs.
    if (!matched || sourceMode >= q.numModes || targetMode >= q.numModes || sourceMode == targetMode)
      Fail(destination, W11("DisableHead_WDDM_Win7", "Failed to get Mode Info Index"), ERROR_GEN_FAILURE);
    // At least one path and one mode must remain, and the unsigned subtractions below must not
    // wrap. Two paths with four modes leave one path and two modes.
    if (q.numPaths < 2 || q.numModes < 3)
      Fail(destination, W11("DisableHead_WDDM_Win7", "Can't disable only head left"), ERROR_GEN_FAILURE);
    // A second set of arrays, because the old one is still being copied from. Each set frees its
    // own blocks on every way out.
    QueriedConfig next;
    next.numPaths = q.numPaths - 1;
    next.numModes = q.numModes - 2;
    next.paths = allocArray<DISPLAYCONFIG_PATH_INFO>(next.numPaths);
    if (!next.paths)
      Fail(destination, W11("DisableHead_WDDM_Win7", "Failed to allocate memory for pNewPathInfoArray"),
           lastErrorOr31());
    next.modes = allocArray<DISPLAYCONFIG_MODE_INFO>(next.numModes);
    if (!next.modes)
      Fail(destination, W11("DisableHead_WDDM_Win7", "Failed to allocate memory for pNewModeInfoArray"),
           lastErrorOr31());
    // p walks the old paths and n the new ones. Exactly one path is skipped, so n ends at
    // next.numPaths.
    for (UINT p = 0, n = 0; p < q.numPaths; ++p) {
      if (p == removed) continue;
      DISPLAYCONFIG_PATH_INFO path = q.paths[p];
      // With modes 0 and 1 removed, a remaining path that named 2 and 3 now names 0 and 1.
      path.sourceInfo.modeInfoIdx = lowered(path.sourceInfo.modeInfoIdx, sourceMode, targetMode);
      path.targetInfo.modeInfoIdx = lowered(path.targetInfo.modeInfoIdx, sourceMode, targetMode);
      next.paths[n++] = path;
    }
    // Keeps the remaining modes in their old order, which the lowered indices count on; sorting or
    // regrouping them here would make paths point at the wrong mode.
    for (UINT m = 0, n = 0; m < q.numModes; ++m)
      if (m != sourceMode && m != targetMode) next.modes[n++] = q.modes[m];
    // Tested with the same arrays that are applied next, so a refused configuration changes
    // nothing.
    DWORD rc = CallSetDisplayConfig(next.paths, next.modes, next.numPaths, next.numModes, kValidateSupplied,
                                    destination);
    if (rc != 0) Fail(destination, W11("DisableHead_WDDM_Win7", "Validate Disable Display Config failed"), rc);
    // The apply also saves the configuration to the database, so it outlasts this session.
    rc = CallSetDisplayConfig(next.paths, next.modes, next.numPaths, next.numModes, kApplySupplied, destination);
    if (rc != 0) Fail(destination, W11("DisableHead_WDDM_Win7", "CallSetDisplayConfig failed"), rc);
    return ERROR_SUCCESS;
  });
}
