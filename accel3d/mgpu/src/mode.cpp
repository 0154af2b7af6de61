// The multi-GPU mode choice per process, the reset and stop of multi-GPU rendering, and the report
// of the active mode to the display driver.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/cmdbuf.h"
#include "core/surf_create.h"
#include "d3d/d3d_context.h"
#include "mgpu/afr.h"
#include "mgpu/app.h"
#include "mgpu/mode.h"
#include "mgpu/rules.h"

namespace {
// The split mode an automatic choice ends on when neither alternate frames nor a single GPU is
// picked for the application.
constexpr ULONG kSplitDefault = 2;
// Has to agree with the constant of the same name in mask_stack.cpp: the mode choice tests for two
// full groups, and vMgpuBuildFrameMasks then divides the GPUs by its own value.
constexpr ULONG kFrameGroupSize = 2;
constexpr BOOL kSwAfrExclusion = TRUE;
constexpr ULONG kDesktopCompositorId = 122;


// A choice in two halves that can be on together. An automatic choice holds MGPU_MODE_AUTOMATIC in
// both halves until lMgpuChooseMode resolves it.
struct Pair {
  ULONG split, afr;
  bool off() const { return split == 0 && afr == 0; }
};

Pair Decode(ULONG value) {
  switch (value) {
    case 1: return {0, 1};
    case 2: case 3: case 4: return {value, 0};
    // Values 10 to 12 combine a split mode with alternate frames: 11 becomes split 3 with afr 1.
    case 10: case 11: case 12: return {value - 8, 1};
    case MGPU_MODE_AUTOMATIC: return {MGPU_MODE_AUTOMATIC, MGPU_MODE_AUTOMATIC};
    default: return {0, 0};
  }
}

ULONG ulSet(const DeviceRecord* device, ULONG word) { return ulSettingOf(device, word); }
ULONG ulClamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- the two application tables of alternate-frame rendering ----
enum class Size : BYTE { fixed, primary, unchanged };
// One set of values shared by several application ids. The size kind tells where the upper
// thresholds come from: w and h for fixed, the current primary for primary. With unchanged, w and
// h are ignored and the thresholds already in the state stay.
struct NormalRow {
  std::initializer_list<ULONG> ids;
  Size size;
  ULONG w, h;
  ULONG flags;
  bool deferredP2P;
};
// The search stops at the first row that holds the id, so an id must not be added to a second row.
const NormalRow kNormalAfr[] = {
    {{15, 44, 101, 105, 129, 146, 152}, Size::fixed, 512, 512, 0, false},
    {{28, 62, 80, 93, 100}, Size::primary, 0, 0, 0, false},
    {{29, 30, 34, 99, 107, 108, 113, 127, 141, 150}, Size::fixed, 256, 256, 0, false},
    {{39}, Size::fixed, 64, 64, 5, false},
    {{43, 76, 102}, Size::fixed, 128, 128, 0, false},
    {{55, 112}, Size::fixed, 512, 256, 0, false},
    {{88, 89, 149}, Size::fixed, 1024, 1024, 0, false},
    {{92}, Size::fixed, 512, 256, 2, false},
    {{95}, Size::fixed, 256, 256, 2, false},
    {{97}, Size::fixed, 1024, 768, 0, false},
    {{98, 124}, Size::fixed, 640, 480, 0, false},
    {{114}, Size::fixed, 256, 256, 4, false},
    {{118}, Size::fixed, 128, 128, 2, false},
    {{87, 138}, Size::unchanged, 0, 0, 2, false},
    {{140}, Size::fixed, 2048, 2048, 4, false},
    {{121, 132, 229, 306}, Size::unchanged, 0, 0, 4, false},
    {{189}, Size::fixed, 256, 512, 0, false},
    {{198, 199, 200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 257, 365}, Size::fixed, 1024, 1024, 6, false},
    {{217}, Size::unchanged, 0, 0, 0, true},
    {{218}, Size::fixed, 512, 512, 4, false},
};

// The counterpart of NormalRow for compatible alternate frames. A row whose values are all zero or
// false still counts, because a match sets ulAppSettingsMark, which ends up in the reported
// reason.
struct CompatRow {
  std::initializer_list<ULONG> ids;
  ULONG compatFlags;  // ORed into ulCompatAfrFlags
  bool copySkip;
  bool tinyThresholds;  // thresholds on, 1 x 1
  bool bufferLimits;
  ULONG vbUpper, vbLower, ibUpper, ibLower;
};
// The first match wins here too. The four limits are read only in rows with bufferLimits set, and
// there a 0 is written like any other value.
const CompatRow kCompatAfr[] = {
    {{116, 124, 160, 163, 164, 168, 183, 192, 197, 224, 303, 319, 320, 321, 330, 332}, 0, false, false, false, 0, 0, 0, 0},
    {{158, 220, 267, 269, 273, 280, 281, 283, 287, 294, 295, 301, 324, 326, 338, 339, 351, 363}, 1, false, false, false, 0, 0, 0, 0},
    {{169}, 0, true, true, false, 0, 0, 0, 0},
    {{46, 159, 166, 228, 253, 335, 347}, 0, true, false, false, 0, 0, 0, 0},
    {{187, 193}, 0, false, true, false, 0, 0, 0, 0},
    {{196}, 0, true, false, true, 0, 0, 4096, 0},
    {{234}, 0, true, false, true, 0x2400000, 0, 0x300000, 0},
    {{262}, 0, false, false, true, 0x10000, 0, 0, 0},
    {{282, 291, 299, 309}, 1, true, false, false, 0, 0, 0, 0},
    {{305}, 0, false, false, true, 4096, 0, 8192, 0},
    {{308}, 0, false, false, true, 0x300000, 0, 0xFFFF, 0},
    {{325}, 0, false, false, true, 0, 0, 0xD000, 0},
    {{349}, 1, false, false, true, 1536000, 1536000, 0, 0},
};

bool bIn(std::initializer_list<ULONG> ids, ULONG id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

const SurfRecord* pPrimary(const DeviceRecord* device) { return device->pSurfCurrentPrimary; }

// Returns false when the row needs the primary and the device knows none: the mode is then off.
bool bApplyNormalAfr(DeviceRecord* device, ULONG id) {
  MgpuState& m = device->Mgpu;
  for (const NormalRow& row : kNormalAfr) {
    if (!bIn(row.ids, id)) continue;
    if (row.size == Size::primary) {
      const SurfRecord* primary = pPrimary(device);
      if (!primary) {
        // A false return makes lMgpuChooseMode drop the whole choice, so the thresholds are
        // switched off with it.
        m.ulAfrThresholdsOn = 0;
        return false;
      }
      m.ulAfrUpperW = primary->ulWidth;
      m.ulAfrUpperH = primary->ulHeight;
    } else if (row.size == Size::fixed) {
      m.ulAfrUpperW = row.w;
      m.ulAfrUpperH = row.h;
    }
    // Being listed is what turns the thresholds on, also for rows that leave the sizes unchanged.
    m.ulAfrThresholdsOn = 1;
    m.ulMgpuAppFlags |= row.flags;
    m.ulAppSettingsMark = 1;
    if (row.deferredP2P) m.ulDeferredBufferP2P = 1;
    return true;
  }
  // An application without a row runs alternate frames without thresholds; that is no failure.
  m.ulAfrThresholdsOn = 0;
  return true;
}

// Must run after bAfrSetup has loaded ulCompatAfrFlags from the settings, because a matching row
// adds its flags to them. Unlike bApplyNormalAfr it cannot turn the mode off.
void vApplyCompatAfr(DeviceRecord* device, ULONG id) {
  MgpuState& m = device->Mgpu;
  m.ulAppSettingsMark = 0;
  for (const CompatRow& row : kCompatAfr) {
    if (!bIn(row.ids, id)) continue;
    m.ulAppSettingsMark = 1;
    m.ulCompatAfrFlags |= row.compatFlags;
    if (row.copySkip) m.ulAfrCopySkip = 1;
    if (row.tinyThresholds) {
      m.ulAfrThresholdsOn = 1;
      m.ulAfrUpperW = m.ulAfrUpperH = 1;
    }
    if (row.bufferLimits && device->pSettings) {
      // This 1 lasts only while SET_GemelNonLocalStaticVB is 2, since vCommitResources later
      // overwrites it with any other value of that setting.
      m.ulNonLocalStaticVb = 1;
      // The limits go into the device's settings record itself, replacing the values there, and
      // vMgpuResetState does not put the old ones back.
      ULONG* w = device->pSettings->aulWord;
      w[SET_GemelNonLocalStaticVBUpperThreshold] = row.vbUpper;
      w[SET_GemelNonLocalStaticVBLowerThreshold] = row.vbLower;
      w[SET_GemelNonLocalStaticIBUpperThreshold] = row.ibUpper;
      w[SET_GemelNonLocalStaticIBLowerThreshold] = row.ibLower;
    }
    return;
  }
}

// The alternate-frame set-up of the choice; false when the mode must go off.
bool bAfrSetup(DeviceRecord* device, ULONG appId, bool link) {
  MgpuState& m = device->Mgpu;
  m.ulAfrAppId = appId;
  // Both queue lengths are kept between 2 and 10: a setting of 0 becomes 2 and one of 25 becomes
  // 10.
  device->Present.ulFlipQueueLenImmediate = ulClamp(ulSet(device, SET_GemelAFRFlipQueueSize), 2, 10);
  device->Present.ulFlipQueueLenVsync = ulClamp(ulSet(device, SET_GemelAFRFlipQueueSizeVsync), 2, 10);
  // The software skip is set up only without a link and with SET_GemelSCCF at zero.
  if (link || ulSet(device, SET_GemelSCCF)) {
    m.ulAfrSkipMode = 0;
  } else {
    m.ulSwAfrSkip = 1;
    const ULONG skip = ulSet(device, SET_GemelAFRSkip);
    // Skip modes 0 to 2 are taken as they are; 3 and above count as 0.
    m.ulAfrSkipMode = skip >= 3 ? 0 : skip;
    vSwAfrSkipInit(0, device);
  }
  // The setting can switch compatible mode on but not off, so the choice lMgpuChooseMode made for
  // an unlisted application stands.
  if (ulSet(device, SET_GemelCompatibleAFR)) m.ulCompatAfr = 1;
  if (m.ulCompatAfr) m.ulCompatAfrFlags = ulSet(device, SET_GemelCompatibleAFRFlags);
  // Thresholds given by the settings come before both application tables, neither of which is then
  // searched.
  if (ulSet(device, SET_GemelDualRenderAFR)) {
    m.ulAfrThresholdsOn = 1;
    m.ulAfrUpperW = ulSet(device, SET_GemelAFRUpperThreshold_W);
    m.ulAfrUpperH = ulSet(device, SET_GemelAFRUpperThreshold_H);
    m.ulAfrLowerW = ulSet(device, SET_GemelAFRLowerThreshold_W);
    m.ulAfrLowerH = ulSet(device, SET_GemelAFRLowerThreshold_H);
    return true;
  }
  // Compatible mode uses its own table unless the settings ask for the normal profiles. Only the
  // normal table can fail, when its row needs a primary that is not there.
  if (!m.ulCompatAfr || ulSet(device, SET_GemelUseProfilesWithCompatAFR)) return bApplyNormalAfr(device, appId);
  vApplyCompatAfr(device, appId);
  return true;
}

// The head bit is also the head's index (1: the second head), as the flip path uses it.
bool bLinkServesHead(const DeviceRecord* device, ULONG headBit) {
  if (!device->ulLinkUsable) return false;
  // A topology that names no heads is taken as a link on the first head only.
  const ULONG mask = device->Topology.ulLinkHeadMask ? device->Topology.ulLinkHeadMask : 0x1;
  // Only the low bit of headBit counts: 1 tests bit 1 of the mask, while 0 and 2 both test bit 0.
  return (mask & (1u << (headBit & 1))) != 0;
}

// Runs after bAfrSetup and once the mode is committed: it refines values the application tables
// set, and the report at its end reads the mode from the device.
void vCommitResources(DeviceRecord* device) {
  MgpuState& m = device->Mgpu;
  m.ulSurfHeapFlags = ulSet(device, SET_GemelSurfHeaps);
  m.ulP2PFlags = ulSet(device, SET_GemelP2PEnable);
  // A setting of 0 keeps what the application table chose, 1 turns it on, and any other value
  // turns it off.
  if (const ULONG deferred = ulSet(device, SET_GemelDeferredVBIBP2P)) m.ulDeferredBufferP2P = deferred == 1 ? 1 : 0;
  // Here 2 is the value that leaves the earlier choice alone, while 0 is a real choice and is
  // stored.
  if (const ULONG staticVb = ulSet(device, SET_GemelNonLocalStaticVB); staticVb != 2) m.ulNonLocalStaticVb = staticVb;
  if (device->aulAdapterWords[0] & (1u << 21)) m.ulP2PFlags |= 0x30;
  // Tested after the adapter bit has had its chance to add 0x30, so both sources of 0x10 lead to
  // the same surface-heap flags and to no skip mode.
  if (m.ulP2PFlags & 0x10) m.ulSurfHeapFlags = 3;
  if (m.ulP2PFlags & (0x10 | 0x4000)) m.ulAfrSkipMode = 0;
  m.ulP2PBufAlign = ulSet(device, SET_Gemel2StepP2PBufAlign);
  m.ulP2PBufMinH = ulSet(device, SET_Gemel2StepP2PBufMin_H);
  m.ulP2PStBufMinH = ulSet(device, SET_Gemel2StepP2PSTBufMin_H);
  m.lP2PBufMinHNeg = -static_cast<LONG>(m.ulP2PBufMinH);
  m.lP2PStBufMinHNeg = -static_cast<LONG>(m.ulP2PStBufMinH);
  // The device keeps no maximum surface width of its own: the primary's stands for it.
  const ULONG width = std::max<ULONG>(pPrimary(device) ? pPrimary(device)->ulWidth : 0, 4096);
  // An alignment of 0 becomes 1, since the rounding below divides by it.
  const ULONG align = ulSet(device, SET_MaxSurfPitchAlign) ? ulSet(device, SET_MaxSurfPitchAlign) : 1;
  // Sixteen bytes a pixel, rounded up to the alignment: a width of 5000 with an alignment of 256
  // gives 80000, rounded to 80128.
  const ULONG bytes = (width * 16 + align - 1) / align * align;
  // Multi-GPU rendering goes on without the staging memory. What was created is released, and both
  // 0x30 bits are cleared so that the flags do not promise it.
  if (!bMgpuStagingCreate(device, m.ulP2PBufAlign, bytes)) {
    vMgpuStagingFree(device);
    m.ulP2PFlags &= ~0x30u;
  }
  m.ulHostBltUseSurf = ulSet(device, SET_GemelVBHostBltUseSurfHostBlt);
  // The driver-wide visual-confirmation colours; the choice sets the first two.
  m.pulLogoColour = AfrSlotColours;
  // These colours are shared by the whole driver, so the latest choice on any device decides them.
  AfrSlotColours[0] = m.ulSwAfrSkip ? 0xFF : 0xFF0000;
  AfrSlotColours[1] = m.ulCompatAfr ? 0x9966CC : 0xFFFF00;
  lMgpuReportMode(device);
}

// Has to follow vCommitResources, which assigns ulSurfHeapFlags from the settings and would undo
// these changes. It is also called with the mode off, where it can only clear bits.
void vHeapBits(DeviceRecord* device, ULONG appId, bool on) {
  MgpuState& m = device->Mgpu;
  if (bAppIdOnList(appId, APP_HeapListOne)) {
    m.ulSurfHeapFlags &= ~1u;
    // For applications on the first list the low bit ignores the setting: it is on only with a
    // mode running and at most 256 MB of local memory (0x10000000 bytes).
    if (on && device->ullLocalMemSize <= 0x10000000ull) m.ulSurfHeapFlags |= 1;
  }
  if (bAppIdOnList(appId, APP_HeapListTwo)) m.ulSurfHeapFlags &= ~2u;
  // Split mode 3 rules out surface heaps whatever the settings and lists gave, so this test comes
  // last.
  if (m.ulSurfHeapFlags && device->Mgpu.ulHwSplitMode == 3) m.ulSurfHeapFlags = 0;
}
}  // namespace

ULONG ulMgpuReportValue(const DeviceRecord* device) {
  const bool on = bMgpuModeOn(device);
  // Without a usable link, or with passthrough forced, the kind of mode is not told: any running
  // mode is reported as no link.
  if (!device->ulLinkUsable || ulSet(device, SET_GemelForceDonglePassthrough)) {
    return on ? MGPU_REPORT_NO_LINK : MGPU_REPORT_OFF;
  }
  // Tested before the split modes, so a combined mode is reported as alternate frames.
  if (device->ulAfrMode == 1) return MGPU_REPORT_AFR;
  if (device->ulMgpuMode == 2 || device->ulMgpuMode == 3) return MGPU_REPORT_SPLIT;
  // Split mode 4 counts as super-AA only with ulSuperAaHw set; otherwise it falls through to the
  // off value although the mode runs.
  if (device->ulMgpuMode == 4 && device->Mgpu.ulSuperAaHw) return MGPU_REPORT_SUPER_AA_HW;
  return MGPU_REPORT_OFF;
}

LONG lMgpuReportMode(DeviceRecord* device) {
  ulEscMgpuState(0x1, device, ulMgpuReportValue(device), 0);
  return 0;
}

// A failure switches both modes off on the device. That is why lMgpuChooseMode asks bMgpuModeOn
// again after this call and does not rely on its own choice.
BOOL bMgpuSemaphoresInit(DeviceRecord* device) {
  if (lMgpuSyncCommand(device, 4) != 0) {
    device->ulMgpuMode = device->ulAfrMode = 0;
    return FALSE;
  }
  device->Mgpu.ulMgpuAppFlags |= MGPU_APP_SEMAPHORES;
  return TRUE;
}

// Puts the device back to one GPU. It releases nothing, so vMgpuFreeResources has to run first, or
// the clearing below would lose what the state still refers to, apart from the staging memory.
void vMgpuResetState(DeviceRecord* device) {
  device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = ulSet(device, SET_FlipQueueSize);
  device->ulMgpuMode = device->ulAfrMode = 0;
  std::memset(&device->MaskStack, 0, sizeof(device->MaskStack));
  // The cleared depth of 0 would mean one stored entry, so the empty stack needs -1.
  device->MaskStack.lDepth = -1;
  device->aulFrameMask[0] = device->aulFrameMask[1] = 1;
  device->ulFrameIndex = 0;
  // The staging memory outlives the state: only vMgpuFreeResources lets it go.
  AllocRecord staging[2] = {device->Mgpu.aStaging[0], device->Mgpu.aStaging[1]};
  std::memset(&device->Mgpu, 0, sizeof(device->Mgpu));
  device->Mgpu.aStaging[0] = staging[0];
  device->Mgpu.aStaging[1] = staging[1];
  device->Mgpu.ulHostBltUseSurf = ulSet(device, SET_VBHostBltUseSurfHostBlt);
  // The link state is loaded anew from the settings, because lMgpuChooseMode can clear it but does
  // not set it.
  device->ulLinkUsable = ulSet(device, SET_GemelLinkUsable);
  device->Mgpu.ulSuperAaHw = ulSet(device, SET_GemelSuperAAHw);
  device->Mgpu.ulNonLocalStaticVb = 2;
  device->ulGpuCount = device->ulGpusPerFrame = device->ulFrameSlots = 1;
  if (device->pSettings) device->pSettings->aulWord[SET_GemelForceEventQueryDone] = 0;
  // The stack reset sends mask 1 to the command buffer, so it waits until there is one. Without
  // one the stack stays empty, which ulMgpuMask reads as 1.
  if (device->CmdBufs.pCmdBufCur) vMgpuStackReset(device, 1);
}

void vMgpuFreeResources(DeviceRecord* device) {
  if (!device) return;
  vMgpuStagingFree(device);
  lMgpuSyncCommand(device, 5);
  // A destroy the filter or a lost mark kept back must not leave the memory behind.
  if (device->MgpuSync.SemAlloc.pvDriver) bAllocFree(&device->MgpuSync.SemAlloc, device, nullptr);
  std::memset(&device->MgpuSync, 0, sizeof(device->MgpuSync));
  device->Mgpu.ulMgpuAppFlags &= ~MGPU_APP_SEMAPHORES;
  vAfrFreeTables(device);
  vMgpuLogoFree(device);
}

void vMgpuWaitAllIdle(DeviceRecord* device) {
  // Work still in the open command buffer has to be submitted first, or the wait below could be
  // for a fence not yet on its way.
  vCmdBufKick(device);
  // Every surface's work ends at or before the newest fence.
  if (device->ulFenceCounter) ulFenceWait(device->ulFenceCounter, device, TRUE, 2);
  for (SurfRecord* s : {device->pSurfFlipPrimary, device->pSurfCurrentPrimary}) {
    if (s) ulSurfWaitIdle(s, TRUE, device);
  }
}

// The order matters: wait for the GPUs, stop the hardware layer, free the resources, then clear
// the state that names them. The report comes after the clearing, so it tells the display driver
// that the mode is off.
void vMgpuReset(DeviceRecord* device) {
  if (!device) return;
  // Read before vMgpuResetState clears the modes, so that a device with no mode on sends no
  // report.
  const bool wasOn = bMgpuModeOn(device);
  // Nothing may still render on the other GPU when the layer leaves multi-GPU state.
  vMgpuWaitAllIdle(device);
  if (auto stop = reinterpret_cast<void(APIENTRY*)(DeviceRecord*)>(device->Hwl.pfnMgpuStop)) stop(device);
  vMgpuFreeResources(device);
  vMgpuResetState(device);
  if (wasOn) lMgpuReportMode(device);
  device->Mgpu.ulStateFlags &= ~MGPU_STATE_ACTIVE;
}

// Decides in three stages: the settings give a first choice, the application's profile and lists
// narrow it, and the result is committed to the device, its masks and the hardware layer. A
// refusal sets the choice to off and usually adds a reason bit; the return value is 0 in every
// case.
LONG lMgpuChooseMode(ULONG headBit, DeviceRecord* device) {
  if (!device || !device->pSettings) return 0;
  MgpuState& m = device->Mgpu;
  const bool wasOn = bMgpuModeOn(device);
  ULONG id = ulAppProfileGet(device, nullptr);
  const AppProfile* profile = pAppProfileCurrent(nullptr, device);
  const bool hasMgpuEnable = profile && (profile->ulPresent & APP_PROFILE_MGPU_ENABLE);
  device->ulMgpuMode = device->ulAfrMode = m.ulHwSplitMode = m.ulHwAfrMode = 0;
  // c is what the device runs, hw what the hardware layer is told. They differ only when c is off
  // and the second mode setting supplies hw.
  Pair c{0, 0}, hw{0, 0};
  ULONG reason = 0;

  const bool link = bLinkServesHead(device, headBit);
  // The link is only ever ruled out here, for a head it does not serve or a zero SET_GemelDongle.
  if (!link || !ulSet(device, SET_GemelDongle)) device->ulLinkUsable = 0;

  const SurfRecord* primary = pPrimary(device);
  // A second head without a link stays on one GPU when its primary is tiny: 640 x 480 qualifies,
  // 800 x 600 does not.
  bool small = headBit == 1 && !link && primary && primary->ulWidth <= 799 && primary->ulHeight <= 599;
  // A profile with its own enable value overrides the size test in both directions.
  if (hasMgpuEnable) small = !profile->bMgpuEnable;

  const DisplayRotation rotation = RotationOf(device);
  if (rotation.ulRotation != 0 || (rotation.ulDisplayWord & 0x100) || small) {
    // When both causes apply, the small display hides the rotation reason.
    if (!small) reason |= MGPU_REASON_ROTATION;
  } else {
    c = Decode(ulSet(device, SET_GemelMode));
    // The second setting is tried only when the first decodes to off. It reaches the hardware
    // layer but leaves the device's own modes at zero.
    if (c.off() && ulSet(device, SET_GemelModeSecond)) hw = Decode(ulSet(device, SET_GemelModeSecond));
  }

  if (!c.off()) {
    ULONG t = id;
    // With profiles disabled the application is treated as id 0 from here on, in vHeapBits too.
    if (ulSet(device, SET_GemelDisableProfile)) t = id = 0;
    if (c.split == 4) {
      const BOOL aaOff = bAppAaForcingOff(device, nullptr, t);
      const BOOL ssOff = bAppSuperAaOff(device, nullptr, t);
      if (aaOff || ssOff || bAppCfaaOn(device, nullptr, t)) {
        // Split mode 4 is not possible for this application, so the choice goes back to automatic
        // and passes through the tests below like any other automatic one.
        c = {MGPU_MODE_AUTOMATIC, MGPU_MODE_AUTOMATIC};
        reason |= aaOff ? MGPU_REASON_AA_OFF : (ssOff ? MGPU_REASON_SUPER_AA_OFF : 0);
      }
      if (bAppIdOnList(t, APP_Ss2xOffList)) device->pSettings->aulWord[SET_GemelSuperAA2XSS] = 0;
    }
    // Placed after the split 4 test, so that a choice which has just become automatic is held to
    // this setting as well.
    if (c.split == MGPU_MODE_AUTOMATIC && ulSet(device, SET_SorrelAI) == 0) {
      c = {0, 0};
      reason |= MGPU_REASON_SORREL_OFF;
    }
    if (t == kDesktopCompositorId) c = {0, 0};
    if (link && bAppIdOnList(id, APP_LinkList)) c = {0, 0};
    if (c.split == MGPU_MODE_AUTOMATIC || c.afr == 1) {
      bool compatSet = false;
      if (c.split == MGPU_MODE_AUTOMATIC) {
        bool w = bAppIdOnList(id, APP_AfrList);
        // The profile's enable value replaces the one-GPU list and is not combined with it.
        bool f = hasMgpuEnable ? !profile->bMgpuEnable : bAppIdOnList(id, APP_OneGpuList);
        const bool h = bAppIdOnList(id, APP_ExclusionList);
        // Without a link, exclusion beats the alternate-frame list: clearing w and setting f makes
        // the code below choose one GPU.
        if (!link && kSwAfrExclusion && h) {
          reason |= MGPU_REASON_SW_AFR_EXCLUDED;
          w = false;
          f = true;
        } else if (!w && !f && ulSet(device, SET_GemelAllowCompatibleAFR)) {
          c = {0, 1};
          m.ulCompatAfr = 1;
          compatSet = true;
        }
        if (!compatSet) {
          // The alternate-frame list wins over the one-GPU list when both name the application.
          if (w) {
            c = {0, 1};
            // Clears a compatible mode left by an earlier choice, so that bAfrSetup uses the
            // normal table unless the settings ask otherwise.
            m.ulCompatAfr = 0;
          } else {
            c.afr = 0;
            c.split = f ? 0 : kSplitDefault;
            if (f) reason |= MGPU_REASON_ONE_GPU;
          }
        }
      }
      // Reached from an explicit alternate-frame setting and from a resolved automatic one. A
      // failed set-up turns off the split half as well.
      if (c.afr == 1 && !bAfrSetup(device, t, link)) c = {0, 0};
    }
  }

  // Commit.
  device->ulMgpuMode = c.split;
  device->ulAfrMode = c.afr;
  if (!c.off()) hw = c;
  m.ulHwSplitMode = hw.split;
  m.ulHwAfrMode = hw.afr;
  device->ulFrameIndex = m.ulAfrSlot = 0;
  // Comes after the modes are stored, because it clears them on failure. The mode is therefore
  // read back from the device below and not from c.
  if (!c.off()) bMgpuSemaphoresInit(device);

  const bool on = bMgpuModeOn(device);
  if (on) {
    // An unknown count of 0 is taken as 1, and more than two GPUs are not used.
    device->ulGpuCount = std::min<ULONG>(device->Topology.ulActiveGpuCount ? device->Topology.ulActiveGpuCount : 1, 2);
    // Combining both modes takes at least two groups of two GPUs, and split modes 2 and 3 cannot
    // be combined. Such a choice falls back to alternate frames alone, for the hardware layer as
    // well.
    if (device->ulAfrMode == 1 && device->ulMgpuMode &&
        (device->ulGpuCount < 2 * kFrameGroupSize || device->ulMgpuMode == 2 || device->ulMgpuMode == 3)) {
      device->ulMgpuMode = 0;
      m.ulHwSplitMode = 0;
      m.ulHwAfrMode = 1;
    }
    // Needs the modes and the GPU count as finally settled, and must precede the stack reset,
    // whose base is the current frame's mask. The limit of 2 matches the two stored frame masks.
    vMgpuBuildFrameMasks(device, 2);
    vMgpuStackReset(device, ulMgpuMask(device, 2));
    m.ulStateFlags |= MGPU_STATE_ACTIVE;
  } else {
    device->ulGpuCount = 1;
    device->aulFrameMask[0] = device->aulFrameMask[1] = 1;
    device->ulGpusPerFrame = device->ulFrameSlots = 1;
    m.ulStateFlags &= ~MGPU_STATE_ACTIVE;
    // The display driver still shows the previous process's mode until it hears otherwise.
    if (wasOn) lMgpuReportMode(device);
  }

  if (device->ulAfrMode == 1) {
    lMgpuSyncCommand(device, 1);
    if (m.ulCompatAfr || ulSet(device, SET_GemelLockFCWar)) m.ulMgpuAppFlags |= MGPU_APP_FLIP_LOCK_WAR;
  }

  m.aulGroupMask[0] = m.aulGroupMask[1] = 0;
  if (device->ulMgpuMode >= 2 && device->ulMgpuMode <= 4) {
    const ULONG perFrame = device->ulGpusPerFrame ? device->ulGpusPerFrame : 1;
    // With two GPUs per frame, GPU 0 puts bit 0 into group 0 and GPU 1 puts bit 1 into group 1,
    // giving masks 1 and 2.
    for (ULONG i = 0; i < device->ulGpuCount; ++i) {
      const ULONG group = i % perFrame;
      if (group < 2) m.aulGroupMask[group] |= 1u << i;
    }
  }

  // Tests the hardware pair and not the device's modes, so a second mode setting starts the layer
  // even while the device itself runs on one GPU.
  if (m.ulHwSplitMode || m.ulHwAfrMode) {
    if (auto start = reinterpret_cast<LONG(APIENTRY*)(DeviceRecord*)>(device->Hwl.pfnMgpuStart)) start(device);
  }
  if (on) vCommitResources(device);
  // Called after vCommitResources, which would overwrite its result, and also when the mode is
  // off.
  vHeapBits(device, id, on);

  // The application tables set the mark during bAfrSetup, so the reason can only be completed
  // here.
  if (m.ulAppSettingsMark) reason |= MGPU_REASON_APP_SETTINGS;
  m.ulReason = reason;
  vStatusTextDraw(device, reason);
  if (on && ulSet(device, SET_DisplayTwinrunLogo) == 1) vMgpuLogoCreate(device);
  return 0;
}

// The GPU counts are stored even without a reply; the link and super-AA fields then keep their old
// values. A reply must reach to the end of the GPU entries copied below.
void vMgpuTopologyFromReply(DeviceRecord* device, const ULONG* reply, ULONG gpuCount) {
  MgpuTopology& t = device->Topology;
  t.ulAdapterGpuCount = t.ulActiveGpuCount = gpuCount;
  if (!reply) return;
  t.ulLinkPresent = reply[TOPOLOGY_LINK_WORD] & 0x1;
  t.ulLinkHeadMask = reply[TOPOLOGY_LINK_HEADS_WORD];
  t.ulSuperAaCaps = reply[TOPOLOGY_SUPER_AA_WORD];
  std::memcpy(t.aulGpuEntry, reinterpret_cast<const BYTE*>(reply) + TOPOLOGY_GPU_ENTRY_BYTE, sizeof(t.aulGpuEntry));
}
