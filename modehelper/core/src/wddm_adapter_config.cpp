// The WDDM adapter driver configuration: its read by DDCR request, its write as the private data of a
// VidPn invalidation, its alignment to a display, and the lookups from a device context or a display
// name to the adapter, the VidPn source and the display.
#include <cstring>

#include "modehelper/ddcr.h"
#include "modehelper/display_tools.h"
#include "wddm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

namespace {
// In milliseconds, spent after each invalidation whether it worked or not, so the caller is
// blocked for at least half a second.
constexpr DWORD kInvalidateWaitMs = 500;

// An adapter handle closed on every way out.
class ScopedAdapter {
 public:
  // Keeps a function pointer into gdi32, so it must be declared after the library object: locals
  // are destroyed in reverse order, and the handle is then closed while the library is still
  // loaded.
  explicit ScopedAdapter(PFND3DKMT_CLOSEADAPTER close) : close_(close) {}
  ~ScopedAdapter() {
    // A flag tells whether there is something to close, so no handle value has to be set aside to
    // mean none.
    if (!open_) return;
    D3DKMT_CLOSEADAPTER c{handle_};
    close_(&c);
  }
  // To be called only after the open has succeeded; until then the destructor does nothing.
  void Opened(D3DKMT_HANDLE h) {
    handle_ = h;
    open_ = true;
  }
  D3DKMT_HANDLE handle() const { return handle_; }

 private:
  PFND3DKMT_CLOSEADAPTER close_;
  D3DKMT_HANDLE handle_ = 0;
  bool open_ = false;
};
}  // namespace

// Reads the configuration from the driver straight into the caller's structure. Whatever was in it
// is lost, even if the read fails.
DWORD CWDDM::GetDIAdapterConfig(HDC hDC, AdapterDriverConfig* pAdapterConfig, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetDIAdapterConfig"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, WDM("GetDIAdapterConfig", "hDC is NULL"));
    Require(pAdapterConfig != nullptr, destination, WDM("GetDIAdapterConfig", "pAdapterConfig is NULL"));
    std::memset(pAdapterConfig, 0, sizeof(*pAdapterConfig));
    // Set before the request, because this structure is also the reply buffer and its size field
    // would otherwise reach the driver as 0.
    pAdapterConfig->size = sizeof(AdapterDriverConfig);
    DdcrHeader request{sizeof(DdcrHeader), DDCRDI_AdapterGetDriverConfiguration, 0, 0};
    DWORD rc = CallTalenDDCR(hDC, sizeof(request), &request, sizeof(*pAdapterConfig), pAdapterConfig);
    if (rc != ERROR_SUCCESS) {
      // A failed read leaves nothing of the driver's answer behind.
      std::memset(pAdapterConfig, 0, sizeof(*pAdapterConfig));
      // The size is put back after clearing, so that a failed read leaves the structure as it was
      // just before the request.
      pAdapterConfig->size = sizeof(AdapterDriverConfig);
      Fail(destination, WDM("GetDIAdapterConfig", "DDCRDI_AdapterGetDriverConfiguration Escape Failed"), rc);
    }
    return ERROR_SUCCESS;
  });
}

// Opens the adapter behind hDC and passes a copy of the configuration with the invalidation.
// Failures while getting ready are reported here; the status of the invalidation itself is
// returned as it is, so the caller has to test it.
DWORD CWDDM::SetInvalidateVidPnConfig(HDC hDC, const AdapterDriverConfig* pAdapterConfig, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetInvalidateVidPnConfig"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, WDM("SetInvalidateVidPnConfig", "hDC is NULL"));
    Require(pAdapterConfig != nullptr, destination, WDM("SetInvalidateVidPnConfig", "pAdapterConfig is NULL"));
    mh::ScopedLibrary gdi32(mh::LoadSystemLibrary(u"GDI32.dll"));
    if (!gdi32) Fail(destination, WDM("SetInvalidateVidPnConfig", "Failed to load GDI32.dll"), LastErrorOrGenFailure());
    // All three entry points are looked up before the adapter is opened, so a missing one leaves
    // no handle behind.
    auto invalidate = gdi32.entry<PFND3DKMT_INVALIDATEACTIVEVIDPN>("D3DKMTInvalidateActiveVidPn");
    if (!invalidate)
      Fail(destination, WDM("SetInvalidateVidPnConfig", "GetProcAddress D3DKMTInvalidateActiveVidPn Failed"),
           LastErrorOrGenFailure());
    auto open = gdi32.entry<PFND3DKMT_OPENADAPTERFROMHDC>("D3DKMTOpenAdapterFromHdc");
    if (!open)
      Fail(destination, WDM("SetInvalidateVidPnConfig", "GetProcAddress D3DKMTOpenAdapterFromHdc Failed"),
           LastErrorOrGenFailure());
    auto close = gdi32.entry<PFND3DKMT_CLOSEADAPTER>("D3DKMTCloseAdapter");
    if (!close)
      Fail(destination, WDM("SetInvalidateVidPnConfig", "GetProcAddress D3DKMTCloseAdapter Failed"),
           LastErrorOrGenFailure());
    D3DKMT_OPENADAPTERFROMHDC openData{};
    openData.hDc = hDC;
    // Declared before the open so that each later failure, such as the allocation, also closes the
    // handle.
    ScopedAdapter adapter(close);
    NTSTATUS status = open(&openData);
    if (status != STATUS_SUCCESS)
      Fail(destination, WDM("SetInvalidateVidPnConfig", "D3DKMTOpenAdapterFromHdc Failed"),
           static_cast<DWORD>(status));
    adapter.Opened(openData.hAdapter);
    // Zero-filled, so fields that are not set below go out as 0 and not as leftover memory.
    mh::ScopedLocal<KmdPrivateData> data(
        static_cast<KmdPrivateData*>(LocalAlloc(LMEM_ZEROINIT, sizeof(KmdPrivateData))));
    if (!data.get())
      Fail(destination, WDM("SetInvalidateVidPnConfig", "Failed Allocation of pKmdPrivateData"),
           LastErrorOrGenFailure());
    data.get()->size = sizeof(KmdPrivateData);
    data.get()->kind = kKmdPrivateDataKind;
    // The source comes from the open call, which ties the data to the display behind hDC rather
    // than to a number chosen by the caller.
    data.get()->vidPnSourceId = openData.VidPnSourceId;
    data.get()->config = *pAdapterConfig;
    D3DKMT_INVALIDATEACTIVEVIDPN request{adapter.handle(), data.get(), sizeof(KmdPrivateData)};
    status = invalidate(&request);
    // The driver needs the time to settle whatever it answered; the callers report a failure.
    Sleep(kInvalidateWaitMs);
    // STATUS_SUCCESS is 0 and so compares equal to ERROR_SUCCESS. A failure is an NTSTATUS and not
    // a Win32 code: 0xC000000D comes back as 3221225485.
    return static_cast<DWORD>(status);
  });
}

DWORD CWDDM::SwapSubAdapterDriverConfigs_WDDM(AdapterDriverConfig* pAdapterConfig, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SwapSubAdapterDriverConfigs_WDDM"), [&]() -> DWORD {
    Require(pAdapterConfig != nullptr, destination, WDM("SwapSubAdapterDriverConfigs_WDDM", "pAdapterConfig is NULL"));
    wddm::SwapSubs(pAdapterConfig);
    return ERROR_SUCCESS;
  });
}

// Picks the configuration to work on and makes it fit the display index. A saved one is used if
// given, otherwise the driver is read into scratch. *ppConfig points at one of the caller's own
// two structures, so nothing is allocated and nothing has to be freed. hDC is used only when saved
// is null.
DWORD CWDDM::SetupWDDMAdapterDriverConfig(SavedAdapterDriverConfig** ppConfig, SavedAdapterDriverConfig* saved,
                                          DWORD index, HDC hDC, SavedAdapterDriverConfig* scratch,
                                          DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetupWDDMAdapterDriverConfig"), [&]() -> DWORD {
    Require(ppConfig != nullptr, destination, WDM("SetupWDDMAdapterDriverConfig", "ppAdapterDriverConfigTemp is NULL"));
    Require(scratch != nullptr, destination, WDM("SetupWDDMAdapterDriverConfig", "pAdapterDriverConfigScratch is NULL"));
    if (saved) {
      *ppConfig = saved;
      // Saved for display 0 and asked for display 1, the configuration is swapped and relabelled
      // 1; a second call for 1 then leaves it alone. The change is made in the caller's saved
      // copy.
      if (saved->displayIndex != index) {
        Check(SwapSubAdapterDriverConfigs_WDDM(&saved->config, destination), destination,
              WDM("SetupWDDMAdapterDriverConfig", "SwapSubAdapterDriverConfigs_WDDM Failed"));
        // Relabelled only after the swap has succeeded. Done earlier, a failed swap would look
        // finished to the next call.
        saved->displayIndex = index;
      }
      return ERROR_SUCCESS;
    }
    *ppConfig = scratch;
    // The pointer and the index are set before the read, so after a failed read the caller still
    // holds a pointer to scratch, with its configuration cleared.
    scratch->displayIndex = index;
    Check(GetDIAdapterConfig(hDC, &scratch->config, destination), destination,
          WDM("SetupWDDMAdapterDriverConfig", "GetDIAdapterConfig Failed"));
    return ERROR_SUCCESS;
  });
}

// Opens a device context on the first of two displays that allows it. The two config indices give
// the places of index0 and index1 as seen from the opened display, which is always 0. The caller
// owns the context, and the config indices are written only on success.
DWORD CWDDM::CreateDCFrompdwIndex_2(HDC* phDC, DWORD index0, DWORD index1, DWORD* pulConfigIndex0,
                                    DWORD* pulConfigIndex1, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("CreateDCFrompdwIndex_2"), [&]() -> DWORD {
    Require(phDC != nullptr, destination, WDM("CreateDCFrompdwIndex_2", "phDC is NULL"));
    Require(pulConfigIndex0 != nullptr, destination, WDM("CreateDCFrompdwIndex_2", "pulConfigIndex0 is NULL"));
    Require(pulConfigIndex1 != nullptr, destination, WDM("CreateDCFrompdwIndex_2", "pulConfigIndex1 is NULL"));
    *phDC = nullptr;
    // Both the result and the handle must be good, or the second display is tried.
    if (CTalenDisplayTools::CreateDCFromDeviceIndex(phDC, index0, destination) == ERROR_SUCCESS && *phDC) {
      *pulConfigIndex0 = 0;
      *pulConfigIndex1 = 1;
      return ERROR_SUCCESS;
    }
    // Here index1 is the opened display, so the places are reversed: index0 gets 1 and index1 gets
    // 0.
    if (CTalenDisplayTools::CreateDCFromDeviceIndex(phDC, index1, destination) == ERROR_SUCCESS && *phDC) {
      *pulConfigIndex0 = 1;
      *pulConfigIndex1 = 0;
      return ERROR_SUCCESS;
    }
    Fail(destination, WDM("CreateDCFrompdwIndex_2", "Failed to CreateDC from either Index"), ERROR_INVALID_HANDLE);
  });
}

namespace {
// Short forms for the messages of the two lookups below. The preprocessor ignores namespaces, so
// both names hold to the end of the file.
#define LFH(text) WDM("GetAdapterLUIDAndVidPnSourceIDFromHDC", text)
#define LFN(text) WDM("GetAdapterLUIDAndVidPnSourceIDFromDeviceName", text)
}  // namespace

// Opens the adapter only to read its LUID and the VidPn source of the device context, then closes
// it again. The outputs are written only after the open has succeeded.
DWORD CWDDM::GetAdapterLUIDAndVidPnSourceIDFromHDC(HDC hDC, LUID* pAdapterLuid, UINT* puiVidPnSourceID,
                                                   DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetAdapterLUIDAndVidPnSourceIDFromHDC"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, LFH("HDC is NULL"), ERROR_INVALID_HANDLE);
    Require(pAdapterLuid != nullptr, destination, LFH("pAdapterLuid is NULL"), ERROR_INVALID_HANDLE);
    Require(puiVidPnSourceID != nullptr, destination, LFH("puiVidPnSourceID is NULL"), ERROR_INVALID_HANDLE);
    mh::ScopedLibrary gdi32(mh::LoadSystemLibrary(u"gdi32.dll"));
    Require(static_cast<bool>(gdi32), destination, LFH("Failed to load gdi32.dll"));
    auto open = gdi32.entry<PFND3DKMT_OPENADAPTERFROMHDC>("D3DKMTOpenAdapterFromHdc");
    auto close = gdi32.entry<PFND3DKMT_CLOSEADAPTER>("D3DKMTCloseAdapter");
    // The close function is required before anything is opened, since a handle without it could
    // not be given back.
    Require(open && close, destination, LFH("Failed to get required function pointers from gdi32.dll"));
    D3DKMT_OPENADAPTERFROMHDC data{};
    data.hDc = hDC;
    ScopedAdapter adapter(close);
    // The NTSTATUS is not passed on; the caller sees ERROR_GEN_FAILURE for any failed open.
    Require(open(&data) == STATUS_SUCCESS, destination, LFH("pfnKTOpenAdapterFromHdc Failed."), ERROR_GEN_FAILURE);
    adapter.Opened(data.hAdapter);
    *pAdapterLuid = data.AdapterLuid;
    *puiVidPnSourceID = data.VidPnSourceId;
    return ERROR_SUCCESS;
  });
}

// The same lookup by display name. Its results can be compared with those of the HDC lookup, which
// is how GetDeviceNameFromHDCWide finds its display.
DWORD CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(PCWSTR pwcDeviceName, LUID* pAdapterLuid,
                                                          UINT* puiVidPnSourceID, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetAdapterLUIDAndVidPnSourceIDFromDeviceName"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, LFN("pwcDeviceName is NULL"), ERROR_INVALID_HANDLE);
    Require(pAdapterLuid != nullptr, destination, LFN("pAdapterLuid is NULL"), ERROR_INVALID_HANDLE);
    Require(puiVidPnSourceID != nullptr, destination, LFN("puiVidPnSourceID is NULL"), ERROR_INVALID_HANDLE);
    D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME data{};
    // The name field holds 31 characters and its terminator; a longer name is refused, not cut.
    const size_t length = mh::Length(pwcDeviceName);
    Require(length < std::size(data.DeviceName), destination, LFN("pwcDeviceName is too long"));
    // Copies the characters without the terminator, which is already there because data starts
    // zeroed and the length is below the size of the field.
    std::memcpy(data.DeviceName, pwcDeviceName, length * sizeof(WCHAR));
    mh::ScopedLibrary gdi32(mh::LoadSystemLibrary(u"gdi32.dll"));
    Require(static_cast<bool>(gdi32), destination, LFN("Failed to load gdi32.dll"));
    auto open = gdi32.entry<PFND3DKMT_OPENADAPTERFROMGDIDISPLAYNAME>("D3DKMTOpenAdapterFromGdiDisplayName");
    auto close = gdi32.entry<PFND3DKMT_CLOSEADAPTER>("D3DKMTCloseAdapter");
    Require(open && close, destination, LFN("Failed to get required function pointers from gdi32.dll"));
    ScopedAdapter adapter(close);
    // Thrown as a warning because a name that does not open can be an ordinary case: the display
    // walk below skips such a name, and SetDualViewFromClone goes on to its second display.
    if (open(&data) != STATUS_SUCCESS)
      throw TalenError(destination, LFN("pfnKTOpenAdapterFromGDIDisplayName Failed."), TALEN_LEVEL_WARNING,
                       ERROR_GEN_FAILURE);
    adapter.Opened(data.hAdapter);
    *pAdapterLuid = data.AdapterLuid;
    *puiVidPnSourceID = data.VidPnSourceId;
    return ERROR_SUCCESS;
  });
}

// Finds the name by comparison: the adapter and source behind hDC are looked up once, then
// compared with those of each display in turn. pwcDeviceName must have room for
// kTalenDeviceNameChars characters, however short the name is.
DWORD CWDDM::GetDeviceNameFromHDCWide(HDC hDC, PWSTR pwcDeviceName, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetDeviceNameFromHDCWide"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, WDM("GetDeviceNameFromHDCWide", "HDC is NULL"), ERROR_INVALID_HANDLE);
    Require(pwcDeviceName != nullptr, destination, WDM("GetDeviceNameFromHDCWide", "pwcDeviceName is NULL"),
            ERROR_INVALID_HANDLE);
    LUID luid{};
    UINT source = 0;
    if (GetAdapterLUIDAndVidPnSourceIDFromHDC(hDC, &luid, &source, destination) != ERROR_SUCCESS)
      Fail(destination,
           u"MODEHELPER: CWDDM::GetDeviceNameFromHDCWide CWDDM::GetAdapterLUIDAndVidPnSrcIDFromHDC Failed\n",
           ERROR_INVALID_HANDLE);
    for (DWORD index = 0;; ++index) {
      WCHAR name[kTalenDeviceNameChars] = {};
      // The walk stops at the first index without a name; the skipped displays are not reported.
      if (CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, index, TALEN_ERROR_OUTPUT_NONE) !=
          ERROR_SUCCESS)
        break;
      LUID other{};
      UINT otherSource = 0;
      // A listed display whose adapter cannot be opened is passed over, and the walk goes on with
      // the next index.
      if (GetAdapterLUIDAndVidPnSourceIDFromDeviceName(name, &other, &otherSource, TALEN_ERROR_OUTPUT_NONE) !=
          ERROR_SUCCESS)
        continue;
      // Both parts are needed. Two displays on one adapter have the same LUID and are told apart
      // by the source, while source 0 can exist on several adapters.
      if (other.LowPart == luid.LowPart && other.HighPart == luid.HighPart && otherSource == source) {
        // Copies the whole array, so the caller's buffer also gets the zeros after the name.
        std::memcpy(pwcDeviceName, name, sizeof(name));
        return ERROR_SUCCESS;
      }
    }
    // Reached only when the walk has run out of names without a match.
    Fail(destination, WDM("GetDeviceNameFromHDCWide", "Failed to find Display Device name for HDC"),
         ERROR_GEN_FAILURE);
  });
}

// Goes from the context to the display name and from the name to the index, since the first lookup
// gives a name only. Each call walks the displays again, so the index reflects the present list.
DWORD CWDDM::GetDeviceIndexFromHDC(HDC hDC, DWORD* pdwDisplayDeviceIndex, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetDeviceIndexFromHDC"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, WDM("GetDeviceIndexFromHDC", "HDC is NULL"), ERROR_INVALID_HANDLE);
    Require(pdwDisplayDeviceIndex != nullptr, destination, WDM("GetDeviceIndexFromHDC", "pdwDisplayDeviceIndex is NULL"),
            ERROR_INVALID_HANDLE);
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(GetDeviceNameFromHDCWide(hDC, name, destination), destination,
          WDM("GetDeviceIndexFromHDC", "CWDDM::GetDeviceNameFromHDCWide Failed"));
    Check(CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(pdwDisplayDeviceIndex, name, destination),
          destination, WDM("GetDeviceIndexFromHDC", "CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR Failed"));
    return ERROR_SUCCESS;
  });
}
