// Colour formats: the registry values under both heads' device keys, the forced mode set that makes
// the driver read them, and the saved values a change is undone from.
#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/talen_registry.h"
#include "modehelper/xpdm.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// Changes a board's colour format through registry values and, unless only the registry is asked
// for, a mode set, with a rollback on failure. SetColorFormatWrapper takes a snapshot, calls
// SetColorFormat and, if that fails, hands the snapshot to ResetColorFormat, which turns it into a
// format number and goes through SetColorFormat again. ForceModeSet is a separate path that writes
// just the palette mode switch before setting a mode. Both paths try to remove the switch at the
// end. The display indices come from m_pHeadData, so both of its entries must be set beforehand.
#define MCF(method, text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", method, text)

// Returns the error of the change even when the rollback worked. A null pUseDual10In24Bit keeps
// that registry value out of both the change and the rollback.
DWORD Cmodehelper_DLL::SetColorFormatWrapper(DWORD format, const DWORD* pUseDual10In24Bit, DWORD destination) {
  return Frame(destination, MCF("SetColorFormatWrapper", "Exception Encountered!"), [&]() -> DWORD {
    // The highest format is 3, so the 4 that ResetColorFormat uses for other depths is refused
    // here.
    Require(format <= TALEN_COLOR_FORMAT_30BIT_DESKTOP, destination,
            MCF("SetColorFormatWrapper", "eColorFormat is Invalid"));
    const DWORD pair[2] = {m_pHeadData[0]->record.displayIndex, m_pHeadData[1]->record.displayIndex};
    // The snapshot has to precede the first write; if it fails, nothing has changed yet and no
    // rollback is needed. Its registry values come from head 0's key alone, yet a rollback writes
    // them to both heads.
    ColorFormatResetData saved{};
    Check(RetrieveCurrentColorFormatData(&saved, pair[0], pUseDual10In24Bit != nullptr, destination), destination,
          MCF("SetColorFormatWrapper", "RetrieveCurrentColorFormatData Failed"));
    // Only format 3 writes 1 for the 30-bit desktop, so going from format 3 to 2 clears it. The
    // static palette value is 0 whatever the format.
    DWORD rc = SetColorFormat(pair, format, 0, format == TALEN_COLOR_FORMAT_30BIT_DESKTOP ? 1 : 0, 0,
                              pUseDual10In24Bit, destination);
    if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
    // The rollback sets a mode too (registryOnly 0). Either way rc from the first attempt is
    // reported, so the caller learns why the change failed, not why the rollback did.
    if (ResetColorFormat(&saved, 0, destination) != ERROR_SUCCESS)
      Fail(destination, MCF("SetColorFormatWrapper", "SetColorFormat & ResetColorFormat Failed"), rc);
    Fail(destination, MCF("SetColorFormatWrapper", "SetColorFormat Failed"), rc);
  });
}

// registryOnly has three cases: 0 writes the values and sets the mode, 1 writes the values with
// the switch at 0, and another value skips the mode set but still lets the switch be 1.
DWORD Cmodehelper_DLL::SetColorFormat(const DWORD* dwDisplayDeviceIndex, DWORD format, LONG registryOnly,
                                      DWORD enable30BitDesktop, DWORD staticPaletteMode,
                                      const DWORD* pUseDual10In24Bit, DWORD destination) {
  const DWORD* pair = dwDisplayDeviceIndex;
  // The result is kept rather than returned at once, so that the switch removal below also runs
  // after a failure, for instance when just the first head was written.
  DWORD rc = Frame(destination, MCF("SetColorFormat", "Exception Encountered!"), [&]() -> DWORD {
    Require(pair != nullptr, destination, MCF("SetColorFormat", "dwDisplayDeviceIndex is NULL"), ERROR_GEN_FAILURE);
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    // Asked before the first write, so an error here leaves the format values as they were.
    if (DWORD rc = GetQeltDriverType(&type, destination); rc != ERROR_SUCCESS) return rc;
    // With registryOnly 0, format 3 or 2 gives 1 and format 1 or 0 gives 0; with registryOnly 1
    // the result is 0 for every format.
    const DWORD paletteSwitch =
        registryOnly != 1 && format != TALEN_COLOR_FORMAT_8BPP && format != TALEN_COLOR_FORMAT_16BPP ? 1 : 0;
    for (int h = 0; h < 2; ++h)
      Check(WriteColorFormatRegistryValues(pair[h], enable30BitDesktop, staticPaletteMode, paletteSwitch,
                                           pUseDual10In24Bit, destination),
            destination, MCF("SetColorFormat", "WriteColorFormatRegistryValues Failed"));
    // The mode set must follow the registry writes, because the driver reads the values at its
    // next mode set; in the other order it would still see the old ones.
    if (registryOnly == 0) {
      if (type == QELT_DRIVER_XPDM)
        Check(CXPDM::SetColorFormat(pair, format, destination), destination,
              MCF("SetColorFormat", "CXPDM::SetColorFormat Failed"));
      else if (type == QELT_DRIVER_WDDM)
        Fail(destination, MCF("SetColorFormat", "CWDDM::SetColorFormat Failed"), ERROR_GEN_FAILURE);
      else
        Fail(destination, MCF("SetColorFormat", "Unknown Driver Type"), ERROR_GEN_FAILURE);
    }
    // Reached after a registry-only change as well, but not after a failed step.
    CTalenDisplayTools::RefreshModeListsOfPair(pair, destination);
    return ERROR_SUCCESS;
  });
  // The switch value exists only while a change is under way, whatever its outcome.
  if (pair)
    for (int h = 0; h < 2; ++h)
      if (ClearAndDeleteRegistryDWORD(pair[h], TALEN_REG_PALETTE_MODE_SWITCH_STR, destination) != ERROR_SUCCESS)
        mh::Warn(destination, u"MODEHELPER: Warning: Cmodehelper_DLL::SetColorFormat: ClearAndDeleteRegistryDWORD failed "
                          u"to remove mode Switch Key\n");
  // A switch value that could not be removed causes a warning and does not alter this result.
  return rc;
}

// Writes one display's key, so callers repeat it for the other head. Values already written stay
// when a later write fails; undoing them is the caller's task.
DWORD Cmodehelper_DLL::WriteColorFormatRegistryValues(DWORD index, DWORD enable30BitDesktop, DWORD staticPaletteMode,
                                                      DWORD paletteModeSwitch, const DWORD* pUseDual10In24Bit,
                                                      DWORD destination) {
  return Frame(destination, MCF("WriteColorFormatRegistryValues", "Exception Encountered!"), [&]() -> DWORD {
    Check(CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR, enable30BitDesktop,
                                           destination),
          destination,
          MCF("WriteColorFormatRegistryValues",
              "CTalenRegistry::SetRegistryDWORD Failed (TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR)"));
    Check(CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_STATIC_PALETTE_MODE_STR, staticPaletteMode, destination),
          destination,
          MCF("WriteColorFormatRegistryValues",
              "CTalenRegistry::SetRegistryDWORD Failed (TALEN_REG_STATIC_PALETTE_MODE_STR)"));
    // Written even when it is 0. SetColorFormat deletes it after the change.
    Check(CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_PALETTE_MODE_SWITCH_STR, paletteModeSwitch, destination),
          destination,
          MCF("WriteColorFormatRegistryValues",
              "CTalenRegistry::SetRegistryDWORD Failed (TALEN_REG_PALETTE_MODE_SWITCH_STR)"));
    // Null leaves the stored value alone, which is different from a pointer to 0, which writes 0.
    if (pUseDual10In24Bit)
      Check(CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_USE_DUAL10_IN_24BIT_STR, *pUseDual10In24Bit,
                                             destination),
            destination,
            MCF("WriteColorFormatRegistryValues",
                "CTalenRegistry::SetRegistryDWORD Failed (TALEN_REG_USE_DUAL10_IN_24BIT_STR)"));
    return ERROR_SUCCESS;
  });
}

// The registry values are read from the key of index, but the depth comes from the first attached
// head, which may be the other one.
DWORD Cmodehelper_DLL::RetrieveCurrentColorFormatData(ColorFormatResetData* pResetData, DWORD index, BOOL dual10,
                                                      DWORD destination) {
  return Frame(destination, MCF("RetrieveCurrentColorFormatData", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MCF("RetrieveCurrentColorFormatData", "pResetData is NULL"));
    const DWORD head0 = m_pHeadData[0]->record.displayIndex, head1 = m_pHeadData[1]->record.displayIndex;
    Require(index == head0 || index == head1, destination,
            MCF("RetrieveCurrentColorFormatData", "dwDisplayDeviceIndex isn't one of the heads of this board"));
    *pResetData = {0, 0, 32, 0, 0};
    // Kept as passed, and ResetColorFormat compares it with 1, so callers must pass exactly 1 to
    // have the value restored.
    pResetData->dual10Saved = dual10;
    struct Read {
      PCWSTR name;
      DWORD* field;
      PCWSTR failed;
    };
    const Read reads[] = {
        {TALEN_REG_USE_DUAL10_IN_24BIT_STR, &pResetData->useDual10In24Bit,
         MCF("RetrieveCurrentColorFormatData",
             "CTalenRegistry::GetRegistryValue Failed (TALEN_REG_USE_DUAL10_IN_24BIT_STR)")},
        {TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR, &pResetData->enable30BitDesktop,
         MCF("RetrieveCurrentColorFormatData",
             "CTalenRegistry::GetRegistryValue Failed (TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR)")},
        {TALEN_REG_STATIC_PALETTE_MODE_STR, &pResetData->staticPaletteMode,
         MCF("RetrieveCurrentColorFormatData",
             "CTalenRegistry::GetRegistryValue Failed (TALEN_REG_STATIC_PALETTE_MODE_STR)")},
    };
    for (const auto& r : reads) {
      DWORD value = 0;
      BOOL exists = FALSE;
      Check(CTalenRegistry::GetRegistryValue(index, r.name, &value, &exists, destination), destination, r.failed);
      // A missing value keeps the 0 set above, so a later restore writes 0 instead of removing the
      // value.
      if (exists) *r.field = value;
    }
    // Head 0 is asked first, and a head whose query fails counts as detached. With neither
    // attached the depth stays 32.
    for (DWORD head : {head0, head1}) {
      BOOL attached = FALSE;
      if (CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&attached, head, destination) != ERROR_SUCCESS ||
          !attached)
        continue;
      DEVMODEW mode{};
      if (CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, head, ENUM_CURRENT_SETTINGS,
                                                                      destination) == ERROR_SUCCESS)
        pResetData->bitsPerPel = mode.dmBitsPerPel;
      // Ends the search at the first attached head even if its mode could not be read; the depth
      // is then 32 and the other head is not asked.
      break;
    }
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::ResetColorFormat(const ColorFormatResetData* pResetData, LONG registryOnly,
                                        DWORD destination) {
  return Frame(destination, MCF("ResetColorFormat", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MCF("ResetColorFormat", "pResetData is NULL"));
    DWORD format = 0;
    // Tested before the depth because a 30-bit desktop also has 32 bits per pixel: depth 32 gives
    // format 3 with the flag set and format 2 without it.
    if (pResetData->enable30BitDesktop) {
      format = TALEN_COLOR_FORMAT_30BIT_DESKTOP;
    } else if (pResetData->bitsPerPel == 32) {
      format = TALEN_COLOR_FORMAT_32BPP;
    } else if (pResetData->bitsPerPel == 16) {
      format = TALEN_COLOR_FORMAT_16BPP;
    } else if (pResetData->bitsPerPel == 8) {
      format = TALEN_COLOR_FORMAT_8BPP;
    } else {
      // Only the registry values can be put back; no mode is set for such a depth.
      Require(registryOnly != 0, destination,
              MCF("ResetColorFormat", "Passed in BPP is invalid and we are trying to set the mode"));
      // Lies outside TalenColorFormat. For depth 24 and registryOnly 1, SetColorFormat uses it
      // only to work out the switch, which comes to 0, and sets no mode.
      format = 4;
    }
    const DWORD pair[2] = {m_pHeadData[0]->record.displayIndex, m_pHeadData[1]->record.displayIndex};
    // A null pointer for an unsaved dual-10 value makes the write skip it, so the 0 or stale
    // number in the record never reaches the registry.
    Check(SetColorFormat(pair, format, registryOnly, pResetData->enable30BitDesktop, pResetData->staticPaletteMode,
                         pResetData->dual10Saved == 1 ? &pResetData->useDual10In24Bit : nullptr, destination),
          destination, MCF("ResetColorFormat", "SetColorFormat Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::ForceModeSet(DWORD format, DWORD destination) {
  // Read outside the frame because the cleanup loop needs the pair after the frame has ended.
  const DWORD pair[2] = {m_pHeadData[0]->record.displayIndex, m_pHeadData[1]->record.displayIndex};
  DWORD rc = Frame(destination, MCF("ForceModeSet", "Exception Encountered!"), [&]() -> DWORD {
    // The switch is 1 for any format here, whereas SetColorFormat writes 0 for 8 and 16 bits per
    // pixel. The other colour values are left untouched.
    for (DWORD index : pair)
      Check(CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_PALETTE_MODE_SWITCH_STR, 1, destination), destination,
            MCF("ForceModeSet", "CTalenRegistry::SetRegistryDWORD Failed (TALEN_REG_PALETTE_MODE_SWITCH_STR)"));
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    if (DWORD rc = GetQeltDriverType(&type, destination); rc != ERROR_SUCCESS) return rc;
    // The format matters only on this branch; the WDDM call receives just the pair.
    if (type == QELT_DRIVER_XPDM)
      Check(CXPDM::SetColorFormat(pair, format, destination), destination,
            MCF("ForceModeSet", "CXPDM::SetColorFormat Failed"));
    else if (type == QELT_DRIVER_WDDM)
      Check(CWDDM::ForceModeSet(pair, destination), destination, MCF("ForceModeSet", "CWDDM::ForceModeSet Failed"));
    else
      Fail(destination, MCF("ForceModeSet", "Unknown Driver Type"), ERROR_GEN_FAILURE);
    CTalenDisplayTools::RefreshModeListsOfPair(pair, destination);
    return ERROR_SUCCESS;
  });
  // Runs after a failure too, since one head may already hold the switch. Writing 0 before the
  // delete means that a value that cannot be deleted no longer reads 1.
  for (DWORD index : pair) {
    if (CTalenRegistry::SetRegistryDWORD(index, TALEN_REG_PALETTE_MODE_SWITCH_STR, 0, destination) != ERROR_SUCCESS)
      mh::Warn(destination, u"MODEHELPER: Warning: Cmodehelper_DLL::ForceModeSet: SetRegistryDWORD Mode Switch Key\n");
    if (CTalenRegistry::DeleteRegistryValue(index, TALEN_REG_PALETTE_MODE_SWITCH_STR, destination) != ERROR_SUCCESS)
      mh::Warn(destination, u"MODEHELPER: Warning: Cmodehelper_DLL::ForceModeSet: DeleteRegistryValue Mode Switch Key\n");
  }
  return rc;
}

// Each step's failure is only a warning; an exception counts the step as failed.
DWORD Cmodehelper_DLL::ClearAndDeleteRegistryDWORD(DWORD index, PCWSTR valueName, DWORD destination) {
  auto step = [&](auto op, PCWSTR warning) -> bool {
    try {
      if (op() != ERROR_SUCCESS) mh::Warn(destination, warning);
      return true;
    } catch (...) {
      return false;
    }
  };
  const bool cleared = step([&] { return CTalenRegistry::SetRegistryDWORD(index, valueName, 0, destination); },
                            u"MODEHELPER: Warning: Cmodehelper_DLL::ClearAndDeleteRegistryDWORD: SetRegistryDWORD failed "
                            u"to Set Key to clear value\n");
  // Tried even when the clearing step threw, because both results are computed before they are
  // combined.
  const bool deleted = step([&] { return CTalenRegistry::DeleteRegistryValue(index, valueName, destination); },
                            u"MODEHELPER: Warning: Cmodehelper_DLL::ClearAndDeleteRegistryDWORD: DeleteRegistryValue "
                            u"failed\n");
  // Failure needs an exception in both steps. If the write throws and the delete merely returns an
  // error code, the result is false || true, hence ERROR_SUCCESS.
  return cleared || deleted ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}
