// Finding the product's controllers, installing a driver on both roads, restoring the device keys
// around it, and removing a device with its package.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "internal.h"
#include "user/user_board.h"

namespace {
const std::u16string kInf = u"C:\\Drivers\\talen.inf";
const std::u16string kDriver = u"Talen Medical Display";

// Builds a device with no service, driver key or driver list, which the tests fill in as needed.
// The location is the same for each device made here, so tests must tell them apart by hardware
// id, description or index.
UserPciDevice device(const std::u16string& hardwareId, const std::u16string& description, bool present = true) {
  UserPciDevice d;
  d.hardwareId = hardwareId;
  d.location = u"PCI bus 1, device 0, function 0";
  d.description = description;
  d.present = present;
  return d;
}

// Starts each test on a reset system with full logging, and checks afterwards that keys, device
// sets, libraries and local allocations have all been given back. Tests add simulated PCI devices,
// get a DisplayControllerInfo from one of the enumerations, and pass it on to the install or
// uninstall call. Success and failure are then read from the recorded installs and the event log.
class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    // Several tests look for messages about progress and success, which must not be filtered out
    // by the output level.
    UserTestSetDword(u"SOFTWARE\\Talen", u"TALENERROR_ERROR_OUTPUT_LEVEL_STR", 4);  // every level
  }
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestOpenDeviceSets(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
    // Some tests switch to virtual time, while the hidden wizard test relies on real time, so the
    // setting must not outlast a test.
    UserTestSetVirtualTime(false);
  }
  // Looks for the text anywhere in the first string of any event, so tests can give just the
  // stable part of a message. It does not tell which call logged it.
  static bool logged(const std::string& text) {
    for (const auto& e : UserTestEventLog())
      if (!e.strings.empty() && Narrow(e.strings[0]).find(text) != std::string::npos) return true;
    return false;
  }
  // A controller offering the product's driver from kInf, found through the INF.
  static DisplayControllerInfo offeredController() {
    // The device's own description is the generic "Standard display". It is found because one of
    // its drivers comes from kInf, and the description in the returned info is then the driver's.
    UserPciDevice d = device(u"PCI\\VEN_7A02&DEV_0100", u"Standard display");
    d.service = u"talenkm";
    d.drivers = {{kDriver, kInf, 0x0002000000010000ull}};
    UserTestAddPciDevice(d);
    DisplayControllerInfo info{};
    EXPECT_TRUE(EnumTalenDisplayControllers(0, &info, kInf.c_str()));
    return info;
  }
};

TEST_F(Drivers, VendorEnumerationSkipsVgaAndOtherVendors) {
  struct Row {
    const char16_t* hardwareId;
    const char16_t* description;
    bool present;
  };
  const Row rows[] = {
      {u"PCI\\VEN_7A01&DEV_0001", u"Talen VGA Adapter", true},      // right vendor, but VGA
      {u"PCI\\VEN_ZZZZ&DEV_0001", u"Other Adapter", true},          // wrong vendor
      {u"PCI\\VEN_7A02&DEV_0100", u"Talen Medical Display", true},  // the first candidate
      {u"PCI\\VEN_7A01&DEV_0200", u"Standard Video Controller", true},
      {u"PCI\\VEN_7A01&DEV_0300", u"Talen Spare Head", false},  // not connected
  };
  for (const auto& r : rows) {
    UserPciDevice d = device(r.hardwareId, r.description, r.present);
    // Comparing pointers is enough, because r refers to an element of rows and only the third
    // holds this very pointer. That row alone gets a service and a driver key.
    if (r.hardwareId == rows[2].hardwareId) {
      d.service = u"talenkm";
      d.driverKey = u"{4D36E968-E325-11CE-BFC1-08002BE10318}\\0001";
    }
    UserTestAddPciDevice(d);
  }
  // The version is read from the service's file in the Drivers folder, so the name must match the
  // service talenkm. The value holds one number in every 16 bits, high first: 0x0001000200030004
  // is reported as 1.2.3.4.
  UserTestAddFile(UserTestSystemDirectory() + u"\\Drivers\\talenkm.sys", 0x0001000200030004ull);

  DisplayControllerInfo info{};
  // This field belongs to the caller. The check for 77 below fails if the enumeration clears the
  // whole structure before filling it.
  info.callerWord = 77;
  ASSERT_TRUE(EnumPresentDisplayControllers(0, &info));
  EXPECT_EQ(std::u16string(info.hardwareId), u"PCI\\VEN_7A02&DEV_0100");
  EXPECT_EQ(std::u16string(info.description), u"Talen Medical Display");
  EXPECT_EQ(std::u16string(info.serviceName), u"talenkm");
  EXPECT_EQ(std::u16string(info.driverKey), u"{4D36E968-E325-11CE-BFC1-08002BE10318}\\0001");
  EXPECT_EQ(std::u16string(info.driverVersion), u"1.2.3.4");
  EXPECT_EQ(info.serviceKnown, 1u);
  // This is the position in the full device list, not among the matches: two rejected devices come
  // before this one, so match 0 has device index 2.
  EXPECT_EQ(info.deviceIndex, 2u);
  EXPECT_EQ(info.callerWord, 77u);
  // There is no second match, although the fourth row is present and has the right vendor. Its
  // "Standard Video Controller" is passed over just like the VGA adapter, and it is missing from
  // the uninstallable list below as well.
  EXPECT_FALSE(EnumPresentDisplayControllers(1, &info));
  // The absent device counts only for the uninstallable list.
  ASSERT_TRUE(EnumUninstallableDisplayControllers(1, &info));
  EXPECT_EQ(std::u16string(info.description), u"Talen Spare Head");
  // info still holds 1 from the first match, so the call must write 0 for a device without a
  // service and not leave the old value.
  EXPECT_EQ(info.serviceKnown, 0u);
  EXPECT_FALSE(EnumUninstallableDisplayControllers(2, &info));
}

TEST_F(Drivers, InfEnumerationTakesDevicesTheInfServes) {
  UserPciDevice other = device(u"PCI\\VEN_ZZZZ&DEV_0001", u"Other");
  other.drivers = {{u"Other driver", u"C:\\Drivers\\other.inf", 1}};
  UserTestAddPciDevice(other);
  UserPciDevice served = device(u"PCI\\VEN_7A02&DEV_0100", u"Standard display");
  // Both drivers come from the same INF, which shows which one is reported: the last in the list,
  // with 0x0002000100020003 read as 2.1.2.3. The vendor is not what decides here, since the first
  // device is left out because its only driver comes from another INF.
  served.drivers = {{u"Older Talen", kInf, 0x0001000000000000ull}, {kDriver, kInf, 0x0002000100020003ull}};
  UserTestAddPciDevice(served);

  DisplayControllerInfo info{};
  ASSERT_TRUE(EnumTalenDisplayControllers(0, &info, kInf.c_str()));
  EXPECT_EQ(info.deviceIndex, 1u);
  EXPECT_EQ(std::u16string(info.description), kDriver);  // the last driver listed
  EXPECT_EQ(std::u16string(info.driverVersion), u"2.1.2.3");
  EXPECT_FALSE(EnumTalenDisplayControllers(1, &info, kInf.c_str()));
  EXPECT_FALSE(EnumTalenDisplayControllers(0, &info, u"C:\\Drivers\\none.inf"));
}

TEST_F(Drivers, InstallFromVistaOnGoesThroughNewdev) {
  DisplayControllerInfo info = offeredController();
  // Drops what the enumeration recorded, so the outputs read below come from the installation.
  UserTestClearOutputs();
  EXPECT_TRUE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  auto installs = UserTestDriverInstalls();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].entry, u"DiInstallDevice");
  EXPECT_EQ(installs[0].description, kDriver);
  EXPECT_EQ(installs[0].driverPath, kInf);
  // Masking checks that both flags are set without tying the test to other flags the library may
  // add. The entry flags on the next line are compared exactly.
  EXPECT_EQ(installs[0].installFlags & (DI_QUIETINSTALL | DI_ENUMSINGLEINF), DI_QUIETINSTALL | DI_ENUMSINGLEINF);
  EXPECT_EQ(installs[0].entryFlags, DIIDFLAG_NOFINISHINSTALLUI);
  EXPECT_TRUE(logged("Installing driver for Talen Medical Display (PCI\\VEN_7A02&DEV_0100) at PCI bus 1"));
  EXPECT_TRUE(logged("Driver install suceeded"));
  // newdev comes from the system directory, never through the search order.
  bool fromSystem = false;
  for (const auto& r : UserTestLoadRequests()) fromSystem |= r == "C:\\Windows\\system32\\newdev.dll";
  EXPECT_TRUE(fromSystem);

  // The failure stays in force until it is set back to 0, which is needed before the last case so
  // that its false result has another cause.
  UserTestFailDriverInstall(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  EXPECT_TRUE(logged("DiInstallDevice failed."));
  EXPECT_TRUE(logged("Driver install failed"));
  // A driver the INF does not hold is never installed.
  UserTestFailDriverInstall(0);
  EXPECT_FALSE(InstallDriverForDevice(&info, u"C:\\Drivers\\other.inf", 0, FALSE));
  // The first install and the failed one were both recorded. The call with other.inf added
  // nothing, so it was refused before reaching the installer.
  EXPECT_EQ(UserTestDriverInstalls().size(), 2u);
}

TEST_F(Drivers, RestoreGivesEachDevicePathItsOwnValues) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  userboard::AddSharedKeyBoard(3, u"{B2}", 1);
  const std::u16string video = userboard::kShortVideoKey;
  UserTestSetString(video + u"{A1}\\Video", u"Service", u"talenkm");
  UserTestSetString(video + u"{B2}\\Video", u"Service", u"talenkm");
  const std::u16string paths[] = {video + u"{A1}\\0000", video + u"{A1}\\0001", video + u"{B2}\\0000"};
  // The three devices get 10, 11 and 12. Different values reveal a restore that mixes up paths,
  // for example one that gives {B2}\0000 the value of {A1}\0000.
  for (DWORD i = 0; i < 3; ++i) UserTestSetDword(paths[i], u"Gamma", 10 + i);
  // The new driver's INF writes its own defaults into every device key.
  UserTestOnDriverInstall([&] {
    for (const auto& p : paths) UserTestSetDword(p, u"Gamma", 99);
  });
  DisplayControllerInfo info = offeredController();
  // The request is made through the info structure and must reach each of the three device keys as
  // TalenDisablePeer2Peer = 1, next to the restored values.
  info.disablePeerToPeer = 1;
  EXPECT_TRUE(InstallDriverForDevice(&info, kInf.c_str(), 0, TRUE));
  for (DWORD i = 0; i < 3; ++i) {
    DWORD gamma = 0, p2p = 0;
    EXPECT_TRUE(UserTestGetDword(paths[i], u"Gamma", &gamma));
    EXPECT_EQ(gamma, 10 + i) << Narrow(paths[i]);
    EXPECT_TRUE(UserTestGetDword(paths[i], u"TalenDisablePeer2Peer", &p2p));
    EXPECT_EQ(p2p, 1u);
  }
  // A failed installation writes nothing back.
  UserTestFailDriverInstall(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(InstallDriverForDevice(&info, kInf.c_str(), 0, TRUE));
  DWORD gamma = 0;
  EXPECT_TRUE(UserTestGetDword(paths[0], u"Gamma", &gamma));
  EXPECT_EQ(gamma, 10u);
}

// Before Windows Vista the INF is copied into the store and the installer runs on its own thread.
class DriversBeforeVista : public Drivers {
 protected:
  void SetUp() override {
    // The base must come first, because its reset would wipe out the version, file and device set
    // up below.
    Drivers::SetUp();
    UserTestSetOsVersion(5, 1, VER_NT_WORKSTATION);
    UserTestAddFile(kInf);
    UserPciDevice d = device(u"PCI\\VEN_7A02&DEV_0100", u"Standard display");
    // The same driver is offered from the source INF and from the store copy oem0.inf. The
    // enumeration matches the first, while the installation must pick the second.
    d.drivers = {{kDriver, kInf, 1}, {kDriver, u"C:\\Windows\\inf\\oem0.inf", 1}};
    UserTestAddPciDevice(d);
    EXPECT_TRUE(EnumTalenDisplayControllers(0, &info, kInf.c_str()));
  }
  DisplayControllerInfo info{};
};

TEST_F(DriversBeforeVista, InstallerEndingFirstGivesItsResult) {
  // With virtual time the test does not have to sit through the library's real waits.
  UserTestSetVirtualTime(true);
  EXPECT_TRUE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  auto installs = UserTestDriverInstalls();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].entry, u"InstallSelectedDriver");
  EXPECT_EQ(installs[0].infPath, u"C:\\Windows\\inf\\oem0.inf");  // the copy, not the source
  EXPECT_EQ(installs[0].installFlags & (DI_QUIETINSTALL | DI_DONOTCALLCONFIGMG | DI_ENUMSINGLEINF | DI_NEEDRESTART),
            DI_QUIETINSTALL | DI_DONOTCALLCONFIGMG | DI_ENUMSINGLEINF | DI_NEEDRESTART);
  ASSERT_EQ(UserTestInfStore().size(), 1u);
  EXPECT_EQ(UserTestLiveThreads(), 0u);
  // A second install finds the copy already there, which is no failure; a failing install is one.
  UserTestFailDriverInstall(ERROR_ACCESS_DENIED);
  // The copy is already in the store by now. The log shows that the call got past that step and
  // failed in the installer with error 5, ERROR_ACCESS_DENIED.
  EXPECT_FALSE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  EXPECT_TRUE(logged("Install2KXPThread::InstallSelectedDriver failed with error 5: Access is denied."));
  // The install failure set above still holds, so a false result alone would prove little. The
  // SetupCopyOEMInf message shows that the copy step failed this time.
  UserTestFailInfCopy(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  EXPECT_TRUE(logged("installkit.DLL: SetupCopyOEMInf failed with error 5"));
  EXPECT_EQ(UserTestLiveThreads(), 0u);
}

// Real time: the closer looks once a second, and the wizard must be open before it looks again.
TEST_F(DriversBeforeVista, HiddenWizardCountsAsSuccess) {
  UserTestSetInstallWizard(u"Found New Hardware Wizard");
  // This window has the same dialog class and a similar title, but belongs to another thread.
  // Closing by class or title alone would hide it too.
  UserTestAddWindow({u"#32770", u"Hardware Wizard of another thread", true, 1});
  EXPECT_TRUE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  auto windows = UserTestWindows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_TRUE(windows[0].visible);  // not the installer's
  EXPECT_EQ(windows[1].title, u"Found New Hardware Wizard");
  EXPECT_FALSE(windows[1].visible);
  // No finished install was recorded, so the true result above comes from the hidden wizard and
  // not from the installer. The thread must be gone all the same.
  EXPECT_TRUE(UserTestDriverInstalls().empty());
  EXPECT_EQ(UserTestLiveThreads(), 0u);
}

TEST_F(DriversBeforeVista, FailedWaitIsNoSuccess) {
  UserTestSetVirtualTime(true);
  // When the wait itself fails, nothing is known about the installer. The call must answer false
  // and still leave no thread running.
  UserTestFailMultipleWaits(true);
  EXPECT_FALSE(InstallDriverForDevice(&info, kInf.c_str(), 0, FALSE));
  EXPECT_TRUE(logged("WaitForMultipleObjects failed in InstallDriverForDevice"));
  EXPECT_TRUE(logged("Driver install failed"));
  EXPECT_EQ(UserTestLiveThreads(), 0u);
}

TEST_F(Drivers, UninstallRemovesTheDeviceAndItsPackage) {
  UserTestAddFile(kInf);
  UserPciDevice d = device(u"PCI\\VEN_7A02&DEV_0100", kDriver);
  // The device's driver names oem0.inf, the name the package gets when it is added below. This
  // link is how removing the device can lead to the package in the store.
  d.drivers = {{kDriver, u"C:\\Windows\\inf\\oem0.inf", 1}};
  UserTestAddPciDevice(d);
  WCHAR name[260];
  ASSERT_TRUE(AddDriverToDriverStore(kInf.c_str(), name, 260));
  EXPECT_EQ(std::u16string(name), u"C:\\Windows\\inf\\oem0.inf");
  DisplayControllerInfo info{};
  ASSERT_TRUE(EnumPresentDisplayControllers(0, &info));
  EXPECT_TRUE(UnInstallDriverForDevice(&info));
  EXPECT_TRUE(UserTestPciDeviceRemoved(0));
  EXPECT_TRUE(UserTestInfStore().empty());
  // info still describes the removed device. A second call must notice that it no longer exists
  // and not report success again.
  EXPECT_FALSE(UnInstallDriverForDevice(&info));  // gone
}

TEST_F(Drivers, CurrentDriverPathPairsControllersByHardwareId) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  UserTestSetString(std::u16string(userboard::kShortVideoKey) + u"{A1}\\Video", u"Service", u"talenkm");
  // Called for the device it adds to the system; the returned info is not used. Its service
  // talenkm is also the one written under {A1}\Video.
  DisplayControllerInfo info = offeredController();
  (void)info;
  WCHAR path[260] = {};
  // The last argument picks the display device: 1 gives the key ending in \0001. With an INF that
  // serves no device there is no controller to start from, and the call fails.
  EXPECT_TRUE(GetRegistryPathToCurrentlyInstalledDriver(kInf.c_str(), path, 1));
  EXPECT_EQ(std::u16string(path), std::u16string(userboard::kShortVideoKey) + u"{A1}\\0001");
  EXPECT_FALSE(GetRegistryPathToCurrentlyInstalledDriver(u"C:\\Drivers\\none.inf", path, 0));
}
}  // namespace
