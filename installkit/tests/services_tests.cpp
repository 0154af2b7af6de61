// Services with waiting, the desktop window manager setting saved and restored, and the registry-held
// system facts and shared-file counts.
#include <gtest/gtest.h>

#include "installkit/installkit.h"
#include "internal.h"
#include "user/user_test.h"

namespace {
const std::u16string kDwmKey = u"System\\CurrentControlSet\\Services\\UxSms";
const std::u16string kSavedKey = u"Software\\Talen";
const std::u16string kSaved = u"TalenDWMSavedServiceKeyValue";

// Each test starts from a reset simulated system and a virtual clock, so waits of thirty seconds
// cost no real time. The teardown then checks the balance of handles and keys, which makes every
// test a leak test for the functions it calls, including their failing paths.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    UserTestSetVirtualTime(true);
  }
  void TearDown() override {
    UserTestSetVirtualTime(false);
    EXPECT_EQ(UserTestOpenServiceHandles(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
  }
  static bool logged(const std::string& text) {
    // Only the first string of an event is compared, and as a whole, so a message with other
    // wording or an added suffix does not count.
    for (const auto& e : UserTestEventLog())
      if (!e.strings.empty() && Narrow(e.strings[0]) == text) return true;
    return false;
  }
  static DWORD dword(const std::u16string& key, const std::u16string& name) {
    // The odd start value keeps an unread setting from passing for one of the values the tests
    // expect, such as 0, 2 or 4.
    DWORD v = 0xDEAD;
    UserTestGetDword(key, name, &v);
    return v;
  }
};

TEST_F(Services, StopWaitsAndTimesOutAfterThirtySeconds) {
  UserTestAddService(u"Slow", {SERVICE_RUNNING, 5000, 1000});
  EXPECT_EQ(DoStopService(u"Slow"), 0u);
  EXPECT_EQ(UserTestServiceState(u"Slow"), SERVICE_STOPPED);
  // Stopping a stopped service is no failure.
  EXPECT_EQ(DoStopService(u"Slow"), 0u);

  // With ~0u in the second field the service is expected not to reach the stopped state, so the
  // call has to give up by itself.
  UserTestAddService(u"Stuck", {SERVICE_RUNNING, ~0u, 1000});
  DWORD before = GetTickCount();
  EXPECT_EQ(DoStopService(u"Stuck"), ERROR_TIMEOUT);
  // The lower bound shows that the full thirty seconds were waited. The upper one leaves ten
  // seconds for the last polling step to overshoot.
  EXPECT_GE(GetTickCount() - before, 30000u);
  EXPECT_LT(GetTickCount() - before, 40000u);
  EXPECT_TRUE(logged("DoStopService: Service did not stop successfully."));

  // A service that cannot be opened gives back the system's own error, not a timeout, and logs a
  // different message.
  EXPECT_EQ(DoStopService(u"Missing"), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(logged("DoStopService: Failed to Open Requested Service."));
}

TEST_F(Services, StartWaitsThroughStopAndStartPending) {
  UserTestAddService(u"S", {SERVICE_RUNNING, 3000, 2000});
  EXPECT_EQ(DoStartService(u"S"), 0u);  // already running: nothing to do
  SERVICE_STATUS st{};
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  // The stop is sent by hand because DoStopService would wait until the service had stopped, and
  // this test needs it caught while still pending. Both handles must be closed here, or the
  // teardown's count fails.
  SC_HANDLE s = OpenServiceW(m, u"S", SERVICE_STOP);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  EXPECT_EQ(UserTestServiceState(u"S"), SERVICE_STOP_PENDING);
  // The call has to outlast the pending stop, start the service and wait again, since the next
  // line expects it to be running already.
  EXPECT_EQ(DoStartService(u"S"), 0u);
  EXPECT_EQ(UserTestServiceState(u"S"), SERVICE_RUNNING);

  // A disabled service cannot start.
  UserTestAddService(u"Off", {SERVICE_STOPPED, 0, 1000});
  // Start type 4 is the service manager's "disabled".
  UserTestSetDword(u"System\\CurrentControlSet\\Services\\Off", u"Start", 4);
  EXPECT_EQ(DoStartService(u"Off"), ERROR_SERVICE_DISABLED);
  EXPECT_TRUE(logged("DoStartService: Failed to start service."));
}

TEST_F(Services, SaveTwiceKeepsTheFirstValueAndRestoreStartsAgain) {
  UserTestAddService(u"UxSms", {SERVICE_RUNNING, 2000, 1000});
  UserTestSetDword(kDwmKey, u"Start", 2);
  EXPECT_EQ(SaveAndDisableDWMServiceSetting(), 0u);
  EXPECT_EQ(dword(kSavedKey, kSaved), 2u);
  EXPECT_EQ(dword(kDwmKey, u"Start"), 4u);
  EXPECT_EQ(UserTestServiceState(u"UxSms"), SERVICE_STOPPED);
  // By now the start type is 4. A second save that stored the current value would replace the
  // saved 2 with 4, and the original setting could not be restored.
  EXPECT_EQ(SaveAndDisableDWMServiceSetting(), 0u);
  EXPECT_EQ(dword(kSavedKey, kSaved), 2u);

  // Disabled: the checked start does nothing.
  EXPECT_EQ(StartDWMService(1), 0u);
  EXPECT_EQ(UserTestServiceState(u"UxSms"), SERVICE_STOPPED);

  // Restoring writes the saved 2 back as the start type and also brings the stopped service up
  // again.
  EXPECT_EQ(RestoreDWMServiceSetting(1), 0u);
  EXPECT_EQ(dword(kDwmKey, u"Start"), 2u);
  EXPECT_EQ(UserTestServiceState(u"UxSms"), SERVICE_RUNNING);
}

TEST_F(Services, RestoreRefusesAnInvalidSavedValue) {
  UserTestAddService(u"UxSms", {SERVICE_STOPPED, 0, 1000});
  UserTestSetDword(kDwmKey, u"Start", 4);
  // Service start types run from 0 to 4, so 7 cannot be a value that was read from a real service.
  UserTestSetDword(kSavedKey, kSaved, 7);
  // 13 is ERROR_INVALID_DATA. The refusal must also leave the start type and the service's state
  // as they were.
  EXPECT_EQ(RestoreDWMServiceSetting(1), 13u);
  EXPECT_TRUE(logged("RestoreDWMServiceSetting: Saved DWM Service Key had an invalid value."));
  EXPECT_EQ(dword(kDwmKey, u"Start"), 4u);
  EXPECT_EQ(UserTestServiceState(u"UxSms"), SERVICE_STOPPED);
}

TEST_F(Services, BelowWindows7NothingHappens) {
  // Version 6.0 lies just below Windows 7, which reports 6.1. Both calls answer success there
  // without changing anything, and not even the key for the saved value is created.
  UserTestSetOsVersion(6, 0, VER_NT_WORKSTATION);
  UserTestAddService(u"UxSms", {SERVICE_RUNNING, 0, 1000});
  UserTestSetDword(kDwmKey, u"Start", 2);
  EXPECT_EQ(SaveAndDisableDWMServiceSetting(), 0u);
  EXPECT_EQ(RestoreDWMServiceSetting(1), 0u);
  EXPECT_EQ(dword(kDwmKey, u"Start"), 2u);
  EXPECT_EQ(UserTestServiceState(u"UxSms"), SERVICE_RUNNING);
  EXPECT_FALSE(UserTestKeyExists(kSavedKey));
}

TEST_F(Services, SharedFileCountsNeverGoBelowZero) {
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";
  const char16_t file[] = u"C:\\Windows\\system32\\accel3d.dll";
  EXPECT_FALSE(FileIsShared(file));
  // Lowering a count that does not exist fails and must not create the key as a side effect.
  EXPECT_FALSE(AdjustSharedFileRefCount(file, -1));
  EXPECT_FALSE(UserTestKeyExists(key));
  EXPECT_TRUE(AdjustSharedFileRefCount(file, 3));
  EXPECT_TRUE(FileIsShared(file));
  // 3 - 5 would be -2; the count stops at 0 and the call still reports success.
  EXPECT_TRUE(AdjustSharedFileRefCount(file, -5));
  EXPECT_EQ(dword(key, file), 0u);
  EXPECT_FALSE(FileIsShared(file));
  EXPECT_FALSE(AdjustSharedFileRefCount(nullptr, 1));
}

TEST_F(Services, SigningAndDecoratedModelSettings) {
  const std::u16string setup = u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup";
  // The nines show that a later 1 was written by the call and was not there before.
  BYTE policy[4] = {9, 9, 9, 9};
  EXPECT_FALSE(GetDriverSigningPolicy(policy));
  UserTestSetDword(u"Software\\Microsoft\\Driver Signing", u"Policy", 1);
  EXPECT_TRUE(GetDriverSigningPolicy(policy));
  EXPECT_EQ(policy[0], 1);
  DWORD out = 9;
  // A missing setting is a successful answer of 0, which replaces the 9 put in beforehand.
  EXPECT_EQ(GetDisabledDecoratedModelsRequirement(&out), 1u);
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(SetDisableDecoratedModelsRequirement(TRUE));  // no key to open
  // Once the key exists the same call succeeds, so the setter opens the key but does not create
  // it.
  UserTestCreateKey(setup);
  EXPECT_TRUE(SetDisableDecoratedModelsRequirement(TRUE));
  EXPECT_EQ(GetDisabledDecoratedModelsRequirement(&out), 1u);
  EXPECT_EQ(out, 1u);
  EXPECT_TRUE(SetDisableDecoratedModelsRequirement(FALSE));
  EXPECT_EQ(dword(setup, u"DisableDecoratedModelsRequirement"), 0u);
}
}  // namespace
