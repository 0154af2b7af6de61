// DDCR requests through medpanel's driver model, the Vantor:: helpers and the kernel-thunk transport.
#include <cstring>

#include "fixture.h"
#include "modehelper/ddcr.h"
#include "modehelper/display_tools.h"

namespace {
using mhtest::kDebugger;

// Each test changes the driver model, makes a request through dc_, and then examines the recorded
// TalenDDCR calls byte by byte. The request header takes 16 bytes: total size, code, and two more
// words. Payload removes it, so offsets in the tests count from the first byte after it.
class Ddcr : public mhtest::ModehelperTest {
 protected:
  void SetUp() override {
    ModehelperTest::SetUp();
    // A fatal failure here keeps the test body from running, so the tests can use dc_ without
    // checking it.
    ASSERT_EQ(CTalenDisplayTools::CreateDCFromDeviceIndex(&dc_, 0, kDebugger), 0u);
  }
  void TearDown() override {
    // The device context is released while the fixture's board still exists, so this comes before
    // the base class.
    DeleteDC(dc_);
    ModehelperTest::TearDown();
  }
  // Changes the current model in place. What an earlier call set stays unless MedpanelTestReset
  // runs between them.
  static void SetModel(const std::function<void(MedpanelDriverModel&)>& change) {
    MedpanelDriverModel m = MedpanelTestDriverModel();
    change(m);
    MedpanelTestSetDriverModel(m);
  }
  static ControllerConfig Config(DWORD controller) {
    ControllerConfig c{};
    c.size = sizeof(c);
    c.controller = controller;
    return c;
  }
  // The payload of the n-th request with this code, after its header.
  static std::vector<BYTE> Payload(DWORD code, size_t n = 0) {
    // n counts down only on requests with this code, because && skips the decrement for the
    // others. If there is no such request the result is empty.
    for (auto& c : Calls("TalenDDCR"))
      if (Word(c.data, 4) == code && n-- == 0) return std::vector<BYTE>(c.data.begin() + 16, c.data.end());
    return {};
  }
  HDC dc_ = nullptr;
};

TEST_F(Ddcr, PacketIsTheHeaderAndThePayload) {
  const BYTE payload[5] = {1, 2, 3, 4, 5};
  BYTE reply[8] = {};
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 9, payload, 5, 8, reply), 0u);
  auto calls = Calls("TalenDDCR");
  ASSERT_EQ(calls.size(), 1u);
  // 21 is the 16-byte header plus 5 bytes of payload, and 8 is the room for the reply.
  EXPECT_EQ(calls[0].args, (std::vector<DWORD>{21, 8}));
  // The words are little-endian: the total size 21, the code 0x110077, the argument 9 and a zero
  // word, followed by the payload unchanged.
  EXPECT_EQ(calls[0].data, (std::vector<BYTE>{21, 0, 0, 0, 0x77, 0, 0x11, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(UserTestLoadRequests().back(), "C:\\Windows\\system32\\medpanel.dll");

  // Sizes that name no data are refused before anything is sent.
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 0, payload, 0, 8, reply), 6u);
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 0, payload, 5, 0, reply), 6u);
  // A length without a pointer gives 87, while the two calls above, with a pointer but a length of
  // 0, give 6.
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 0, nullptr, 5, 0, nullptr), 87u);
  // Adding the 16-byte header to 0xFFFFFFF8 wraps to 8 in 32 bits, so the length has to be refused
  // before the sum is used.
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 0, payload, 0xFFFFFFF8u, 0, nullptr), 87u);
  EXPECT_EQ(Calls("TalenDDCR").size(), 1u);

  UserTestHideLibrary("medpanel", true);
  EXPECT_EQ(SendDdcrPacket(dc_, 0x110077, 0, nullptr, 0, 0, nullptr), 126u);
}

// Only a probe answer of 2 selects the newer requests; 0, 1 and 3 all lead to the older ones. The
// probe is sent again for every get and set, which is why 0x110020 appears twice.
TEST_F(Ddcr, FormatProbePicksTheRequests) {
  for (DWORD probe : {0u, 1u, 2u, 3u}) {
    MedpanelTestReset();
    SetModel([&](MedpanelDriverModel& m) { m.probeResult = probe; });
    ControllerConfig a = Config(0), b = Config(1);
    EXPECT_EQ(DdcrGetControllerConfig(1, dc_, &a), 0u) << probe;
    EXPECT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 0u) << probe;
    bool newer = probe == 2;
    EXPECT_EQ(DdcrCodes(),
              (std::vector<DWORD>{0x110020, newer ? 0x120011u : 0x120002u, 0x110020, newer ? 0x120013u : 0x120003u}))
        << probe;
    // The probe's payload names the older get request, 0x120002, as the code it asks about.
    EXPECT_EQ(Payload(0x110020), (std::vector<BYTE>{16, 0, 0, 0, 2, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Ddcr, OlderFormatIsTheDriversRecord) {
  // Every word of the record holds its own index, so a field shows which word it was read from:
  // controller is word 1 and displayValue is word 12.
  SetModel([](MedpanelDriverModel& m) {
    for (DWORD i = 0; i < 19; ++i) std::memcpy(m.controllerConfig[1] + 4 * i, &(i), 4);
  });
  ControllerConfig c{};
  ASSERT_EQ(DdcrGetControllerConfig(1, dc_, &c), 0u);
  EXPECT_EQ(c.controller, 1u);
  EXPECT_EQ(c.displayValue, 12u);
  EXPECT_EQ(Calls("TalenDDCR").back().args, (std::vector<DWORD>{16, 76}));

  ControllerConfig a = Config(0), b = Config(1);
  a.driverWords[0] = 0xA;
  ASSERT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 0u);
  auto payload = Payload(0x120003);
  // Two records of 76 bytes, one after the other. The second starts at 76, so its controller is at
  // 76 + 4.
  ASSERT_EQ(payload.size(), 152u);
  EXPECT_EQ(Word(payload, 16), 0xAu);
  EXPECT_EQ(Word(payload, 76 + 4), 1u);
}

TEST_F(Ddcr, NewerFormatCarriesItsWordsAndTheDisplayValue) {
  SetModel([](MedpanelDriverModel& m) {
    m.probeResult = 2;
    // Each word holds 0x1000 plus its own offset, so a carried value reveals its source.
    // Configuration offset 8, for example, must read 0x1028, from entry offset 40.
    for (DWORD off = 4; off < 112; off += 4) {
      DWORD v = 0x1000 + off;
      std::memcpy(m.controllerEntry[0] + off, &v, 4);
    }
    DWORD mask = 0x28;  // display bits 3 and 5
    std::memcpy(m.controllerEntry[0] + 56, &mask, 4);
    m.displayValues[3] = 0x77;
  });
  ControllerConfig c{};
  ASSERT_EQ(DdcrGetControllerConfig(0, dc_, &c), 0u);
  const std::pair<size_t, size_t> carried[] = {{4, 4},   {8, 40},  {12, 44}, {16, 16}, {20, 20},
                                               {24, 24}, {28, 32}, {32, 28}, {36, 36}, {44, 60}};
  for (auto [config, entry] : carried) {
    DWORD got;
    std::memcpy(&got, reinterpret_cast<BYTE*>(&c) + config, 4);
    EXPECT_EQ(got, 0x1000 + entry) << "config offset " << config;
  }
  // The size is that of the configuration and not of the 112-byte entry it was read from.
  EXPECT_EQ(c.size, 76u);
  EXPECT_EQ(c.displayVectorMask, 0x28u);
  // The mask 0x28 has bits 3 and 5. The query goes out for the lowest, 3, and so finds the 0x77
  // stored there.
  EXPECT_EQ(c.displayValue, 0x77u);
  EXPECT_EQ(c.displaySetRequest, 0u);
  EXPECT_EQ(c.flags, 0u);
  EXPECT_EQ(Payload(0x130014), (std::vector<BYTE>{16, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Word(Calls("TalenDDCR").back().data, 8), 3u) << "the lowest display bit";

  // An empty mask sends no display query.
  MedpanelTestReset();
  SetModel([](MedpanelDriverModel& m) { m.probeResult = 2; });
  // c still holds 0x77 from the first half, so the 0 expected below also shows that the old value
  // was replaced.
  ASSERT_EQ(DdcrGetControllerConfig(0, dc_, &c), 0u);
  EXPECT_EQ(DdcrCodes(), (std::vector<DWORD>{0x110020, 0x120011}));
  EXPECT_EQ(c.displayValue, 0u);
}

struct EntryRow {
  DWORD pair0, pair1, word44, flags;
  DWORD validity, entryFlags;
};

// The validity word starts at 0x13. Bit 0x08 is added when both pair values are set, and 0x04 when
// word 44 is. So {1, 1, 5} gives 0x13 + 8 + 4 = 0x1F, and a pair with only one value set adds
// nothing. Of the flags only the two lowest bits pass: 0xFF becomes 3.
TEST_F(Ddcr, NewerSetBuildsTheEntries) {
  const EntryRow rows[] = {
      {1, 1, 0, 0, 0x1B, 0}, {1, 0, 0, 0, 0x13, 0}, {0, 1, 0, 0, 0x13, 0},
      {1, 1, 5, 0, 0x1F, 0}, {0, 0, 5, 0, 0x17, 0}, {0, 0, 0, 0xFF, 0x13, 3},
  };
  for (const auto& row : rows) {
    MedpanelTestReset();
    SetModel([](MedpanelDriverModel& m) { m.probeResult = 2; });
    // Controller 1 is given first on purpose: the entries must keep the order of the arguments and
    // not be sorted by controller.
    ControllerConfig a = Config(1), b = Config(0);
    a.valuePair[0] = row.pair0;
    a.valuePair[1] = row.pair1;
    a.driverWord44 = row.word44;
    a.flags = row.flags;
    ASSERT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 0u);
    auto call = Calls("TalenDDCR").back();
    // The request is the 16-byte header plus 228 bytes: a count, then two entries of 112. The
    // entries start at 4 and 116.
    EXPECT_EQ(call.args, (std::vector<DWORD>{244, 16}));
    auto p = Payload(0x120013);
    ASSERT_EQ(p.size(), 228u);
    EXPECT_EQ(Word(p, 0), 2u);
    EXPECT_EQ(Word(p, 4), 112u);
    EXPECT_EQ(Word(p, 4 + 4), 1u);
    EXPECT_EQ(Word(p, 4 + 8), row.entryFlags);
    EXPECT_EQ(Word(p, 4 + 12), row.validity) << row.pair0 << row.pair1 << row.word44;
    EXPECT_EQ(Word(p, 4 + 40), row.pair0);
    EXPECT_EQ(Word(p, 116 + 4), 0u);
    EXPECT_EQ(Word(p, 116 + 12), 0x13u);
  }
}

// Only b asks for a display set. Its mask 0x40 is bit 6, so 0x55 must arrive at display value 6
// before the configuration is sent.
TEST_F(Ddcr, DisplaySetRunsBeforeTheConfigurationAndCanStopIt) {
  SetModel([](MedpanelDriverModel& m) { m.probeResult = 2; });
  ControllerConfig a = Config(0), b = Config(1);
  b.displaySetRequest = DDCR_DISPLAY_SET_REQUESTED;
  b.displayVectorMask = 0x40;
  b.displayValue = 0x55;
  b.valuePair[0] = b.valuePair[1] = 1;
  ASSERT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 0u);
  EXPECT_EQ(DdcrCodes(), (std::vector<DWORD>{0x110020, 0x130015, 0x120013}));
  EXPECT_EQ(Payload(0x130015), (std::vector<BYTE>{16, 0, 0, 0, 3, 0, 0, 0, 0x55, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(MedpanelTestDriverModel().displayValues[6], 0x55u);
  auto p = Payload(0x120013);
  EXPECT_EQ(Word(p, 116 + 8), 1u) << "flag bit 0 after the display set";
  // The pair of b is 1 and 1, which would give 0x1B without a display set.
  EXPECT_EQ(Word(p, 116 + 12), 0u) << "validity cleared";

  MedpanelTestReset();
  SetModel([](MedpanelDriverModel& m) {
    m.probeResult = 2;
    m.results[0x130015] = 5;
  });
  // The failure of the display set is returned as it is, and no configuration request follows.
  EXPECT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 5u);
  EXPECT_EQ(DdcrCodes(), (std::vector<DWORD>{0x110020, 0x130015}));

  // Both configurations now name controller 0. That is refused with 6 before even the probe is
  // sent.
  b.controller = 0;
  MedpanelTestReset();
  EXPECT_EQ(DdcrSetControllerConfig(&a, &b, dc_), 6u);
  EXPECT_TRUE(Calls("TalenDDCR").empty());
}

struct VectorRow {
  DWORD mask;
  DWORD expected;
  DWORD first, second;
};

// The two lowest loaded bits are returned as masks: 0x24 gives 4 and 32, and 0x181 gives 1 and
// 0x80 with its third bit ignored. Bit 8 is still found and bit 9 no longer is. With fewer than
// two the result is 31, though a single vector found is still stored.
TEST_F(Ddcr, DisplayVectorsWithALoad) {
  const VectorRow rows[] = {
      {0x24, 0, 4, 32}, {0x3, 0, 1, 2}, {0x181, 0, 1, 0x80}, {0x100, 31, 0x100, 0}, {0x200, 31, 0, 0}, {0, 31, 0, 0},
  };
  for (const auto& row : rows) {
    SetModel([&](MedpanelDriverModel& m) { m.vectorMask = row.mask; });
    // Starts at 7 so that the zeros in the failing rows are known to be written by the method.
    DWORD v[2] = {7, 7};
    EXPECT_EQ(Vantor::GetAdapterDisplayVectorList(v, dc_, kDebugger), row.expected) << row.mask;
    EXPECT_EQ(v[0], row.first) << row.mask;
    EXPECT_EQ(v[1], row.second) << row.mask;
  }
  EXPECT_TRUE(
      Reported(u"MODEHELPER: Vantor::GetAdapterDisplayVectorList: Failed to find two displays vectors with "
               u"load\n"));
  SetModel([](MedpanelDriverModel& m) {
    m.vectorMask = 0x24;
    m.results[0x110002] = 5;
  });
  DWORD v[2];
  EXPECT_EQ(Vantor::GetAdapterDisplayVectorList(v, dc_, kDebugger), 5u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Vantor::GetAdapterDisplayVectorList: Get Info Failed\n"));
  EXPECT_EQ(Vantor::GetAdapterDisplayVectorList(v, nullptr, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Vantor::GetAdapterDisplayVectorList: hDC is NULL\n"));
}

TEST_F(Ddcr, OtherDisplayVector) {
  SetModel([](MedpanelDriverModel& m) { m.vectorMask = 0x24; });
  DWORD other = 0;
  EXPECT_EQ(Vantor::GetOtherDisplayVector(&other, dc_, 4, kDebugger), 0u);
  EXPECT_EQ(other, 32u);
  EXPECT_EQ(Vantor::GetOtherDisplayVector(&other, dc_, 32, kDebugger), 0u);
  EXPECT_EQ(other, 4u);
  // 8 is neither of the two loaded vectors, so there is no "other" one to return.
  EXPECT_EQ(Vantor::GetOtherDisplayVector(&other, dc_, 8, kDebugger), 13u);
  EXPECT_TRUE(
      Reported(u"MODEHELPER: Vantor::GetOtherDisplayVector: Known Display Vector doesn't match either vector "
               u"return from driver \n"));
}

// Results 1, 5 and 10 all become 31, so a caller of this helper sees success only for a plain 0.
TEST_F(Ddcr, OneHeadsConfigurationNeedsAPlainSuccess) {
  for (DWORD result : {0u, 1u, 10u, 5u}) {
    SetModel([&](MedpanelDriverModel& m) {
      // The model is carried from one round to the next, so the result forced in the round before
      // has to go first.
      m.results.clear();
      if (result) m.results[0x120002] = result;
      m.controllerConfig[0][40] = 0x24;
    });
    ControllerConfig c{};
    // Head 1 picks the device context and controller 0 the record, so the request goes to DISPLAY2
    // while the mask comes from record 0.
    EXPECT_EQ(Vantor::GetControllerConfigForOneHead(1, 0, &c, kDebugger), result ? 31u : 0u) << result;
    if (!result) {
      EXPECT_EQ(c.displayVectorMask, 0x24u);
    }
  }
  EXPECT_EQ(Calls("TalenDDCR").back().display, u"\\\\.\\DISPLAY2");
  EXPECT_TRUE(Reported(u"MODEHELPER: Vantor::GetControllerConfigForOneHead: DdcrGetControllerConfig Failed\n"));
}

TEST_F(Ddcr, DriverObjectsBecomeBinaryValues) {
  SetModel([](MedpanelDriverModel& m) { m.objects = {{"GammaTable", {1, 2, 3}}, {"Lut", {9}}}; });
  ASSERT_EQ(Vantor::WriteObjectDataToRegistry(dc_, 0, kDebugger), 0u);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"GammaTable", &type, &data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<BYTE>{1, 2, 3}));
  ASSERT_TRUE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"Lut", &type, &data));
  // Two objects take three requests, since the third is the one that reports the end.
  EXPECT_EQ(DdcrCodes(), (std::vector<DWORD>{0x110005, 0x110005, 0x110005}));

  // The first write fails: the second is still written, and the result says so.
  MedpanelTestReset();
  // Only the first write fails, with 5. The method answers with its own 1013 and not with that 5.
  MedpanelTestSetResult("TalenRegSetValueEx", 5, 1);
  SetModel([](MedpanelDriverModel& m) { m.objects = {{"A", {1}}, {"B", {2}}}; });
  EXPECT_EQ(Vantor::WriteObjectDataToRegistry(dc_, 0, kDebugger), 1013u);
  EXPECT_FALSE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"A", &type, &data));
  EXPECT_TRUE(UserTestGetValue(mhtest::ShortDeviceKey(0), u"B", &type, &data));
}

struct ObjectEndRow {
  const char* what;
  std::string name;
  size_t dataSize;
  DWORD end;
  DWORD failing;  // a result forced on the request, or 0
  DWORD expected;
};

// The limits are checked on both sides: 1024 bytes of data pass and 1025 do not, and a name of 256
// characters leaves no room for its NUL. The first and last rows show that a reply ending the list
// with 0 or with 3 counts as a normal end.
TEST_F(Ddcr, DriverObjectLoopEnds) {
  const ObjectEndRow rows[] = {
      {"empty reply", "A", 1, 0, 0, 0},
      {"a failing request", "A", 1, 3, 5, 1012},
      {"a name without its NUL", std::string(256, 'N'), 1, 3, 0, 1012},
      {"data past its 1024 bytes", "A", 1025, 3, 0, 1012},
      {"data of 1024 bytes", "A", 1024, 3, 0, 0},
  };
  for (const auto& row : rows) {
    MedpanelTestReset();
    SetModel([&](MedpanelDriverModel& m) {
      m.objects = {{row.name, std::vector<BYTE>(row.dataSize, 0xEE)}};
      m.objectsEnd = row.end;
      if (row.failing) m.results[0x110005] = row.failing;
    });
    EXPECT_EQ(Vantor::WriteObjectDataToRegistry(dc_, 0, kDebugger), row.expected) << row.what;
  }
  EXPECT_EQ(Vantor::WriteObjectDataToRegistry(nullptr, 0, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Vantor::WriteObjectDataToRegistry: hDC Is NULL\n"));
}

// The limit lies between the two halves. With 10001 objects the last allowed request still brings
// one, and the method gives up with 1012. With 10000 that request finds the end, so only the
// failed writes remain to be reported, as 1013.
TEST_F(Ddcr, DriverThatNeverStopsIsCutOff) {
  SetModel([](MedpanelDriverModel& m) { m.objects.assign(10001, {"A", {1}}); });
  // Writes fail fast without a device key (Windows 2000), so the loop itself is what runs.
  UserTestSetOsVersion(5, 0, VER_NT_WORKSTATION);
  EXPECT_EQ(Vantor::WriteObjectDataToRegistry(dc_, 0, TALEN_ERROR_OUTPUT_NONE), 1012u);
  EXPECT_EQ(Calls("TalenDDCR").size(), 10001u);
  SetModel([](MedpanelDriverModel& m) { m.objects.assign(10000, {"A", {1}}); });
  EXPECT_EQ(Vantor::WriteObjectDataToRegistry(dc_, 0, TALEN_ERROR_OUTPUT_NONE), 1013u) << "every write failed";
}

// The kernel-thunk transport: the private block as the driver sees it.
class KernelThunk : public Ddcr {
 protected:
  void SetUp() override {
    Ddcr::SetUp();
    UserTestSetVidPnSource(0, 7);
    // Stands in for the driver and relies on the block's layout: 128 bytes of header with the
    // result at 72, the input size at 128, the input at 132, then the output size and the output.
    // Fixed parts come to 136 bytes, the smallest block it accepts.
    UserTestSetKmtEscapeHandler([](const std::u16string&, BYTE* data, UINT size) -> NTSTATUS {
      if (size < 136) return STATUS_INVALID_PARAMETER;
      DWORD inSize, outSize, result = 42;
      std::memcpy(&inSize, data + 128, 4);
      std::memcpy(&outSize, data + 132 + inSize, 4);
      std::memcpy(data + 72, &result, 4);
      std::memset(data + 136 + inSize, 0xC3, outSize);
      return STATUS_SUCCESS;
    });
  }
};

TEST_F(KernelThunk, DdcrRequestEscapeBlock) {
  DdcrHeader request{16, 0x120011, 1, 0};
  BYTE reply[8] = {};
  // 42 is what the handler put at offset 72, so a successful escape returns the driver's own
  // result.
  ASSERT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 8, reply), 42u);
  EXPECT_EQ(request.reserved, 7u) << "the source id goes into the caller's header";
  EXPECT_EQ(reply[0], 0xC3);
  EXPECT_EQ(reply[7], 0xC3);
  auto escapes = UserTestKmtEscapes();
  ASSERT_EQ(escapes.size(), 1u);
  const auto& e = escapes[0];
  EXPECT_EQ(e.type, 0u);
  EXPECT_EQ(e.device, 0u);
  EXPECT_EQ(e.flags, 0u);
  ASSERT_EQ(e.data.size(), 16u + 8 + 136);
  EXPECT_EQ(Word(e.data, 0), 128u);
  EXPECT_EQ(Word(e.data, 4), 0x10000u);
  EXPECT_EQ(Word(e.data, 8), 0x2000000u);
  EXPECT_EQ(Word(e.data, 80), 7u);
  EXPECT_EQ(Word(e.data, 128), 16u);
  EXPECT_EQ(Word(e.data, 132 + 4), 0x120011u);
  // Offset 132 + 12 is the request's last word, so the source id is in the copy sent to the driver
  // as well. The output size follows the 16 input bytes, at 148.
  EXPECT_EQ(Word(e.data, 132 + 12), 7u);
  EXPECT_EQ(Word(e.data, 148), 8u);
  EXPECT_EQ(UserTestLoadRequests().back(), "C:\\Windows\\system32\\gdi32.dll");
}

TEST_F(KernelThunk, EscapeCodeWordByRequestGroup) {
  // Codes from 0x11 to 0x13 in the upper half get one word, and their neighbours 0x10 and 0x14 get
  // the other.
  const std::pair<DWORD, DWORD> rows[] = {{0x120011, 0x2000000}, {0x110002, 0x2000000}, {0x13FFFF, 0x2000000},
                                          {0x150001, 0x3000000}, {0x100000, 0x3000000}, {0x140000, 0x3000000}};
  for (auto [code, word] : rows) {
    DdcrHeader request{16, code, 0, 0};
    ZynTalenDDCR_WDDM(dc_, 16, &request, 0, nullptr);
    EXPECT_EQ(Word(UserTestKmtEscapes().back().data, 8), word) << std::hex << code;
  }
}

TEST_F(KernelThunk, BadRequestsAreRefusedBeforeAnyEscape) {
  BYTE small[12] = {12, 0, 0, 0};
  DdcrHeader request{16, 0x120011, 0, 0};
  // The source id is stored in the request at offset 12, so a request of 12 bytes has no place for
  // it and is refused.
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 12, small, 0, nullptr), 87u);
  EXPECT_EQ(small[8], 0) << "word 12 lies outside a 12-byte request";
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, nullptr, 0, nullptr), 87u);
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 8, nullptr), 87u);
  // 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so the block would come out at 136 bytes. The next call
  // wraps in the same way through its two sizes together.
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 0xFFFFFFF0u, &request), 87u);
  EXPECT_EQ(ZynTalenExtEscape_WDDM(dc_, 1, 0xFFFFFF80u, &request, 0x100, &request), 87u);
  EXPECT_TRUE(UserTestKmtEscapes().empty());

  // Without this export no adapter can be opened, and both transports answer 6.
  UserTestHideExport("gdi32", "D3DKMTOpenAdapterFromHdc");
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 0, nullptr), 6u);
  EXPECT_EQ(ZynTalenExtEscape_WDDM(dc_, 1, 0, nullptr, 0, nullptr), 6u);
  EXPECT_TRUE(UserTestKmtEscapes().empty());
}

TEST_F(KernelThunk, FailedEscapeIsNoSuccess) {
  UserTestSetKmtEscapeHandler([](const std::u16string&, BYTE*, UINT) { return STATUS_INVALID_PARAMETER; });
  DdcrHeader request{16, 0x120011, 0, 0};
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 0, nullptr), static_cast<DWORD>(STATUS_INVALID_PARAMETER));
  UserTestFailOpenAdapter(true);
  EXPECT_EQ(ZynTalenDDCR_WDDM(dc_, 16, &request, 0, nullptr), static_cast<DWORD>(STATUS_INVALID_PARAMETER));
  // Still one escape after two calls: when the adapter cannot be opened, the escape is not
  // attempted.
  EXPECT_EQ(UserTestKmtEscapes().size(), 1u);
}

TEST_F(KernelThunk, DriverEscapeCarriesInputAndOutput) {
  const BYTE input[3] = {0xA1, 0xA2, 0xA3};
  BYTE output[5] = {};
  // The result is 0 although the handler stores 42 at offset 72, so this path does not return that
  // word as the DDCR one does.
  ASSERT_EQ(ZynTalenExtEscape_WDDM(dc_, 0x12, 3, input, 5, output), 0u);
  auto e = UserTestKmtEscapes().back();
  ASSERT_EQ(e.data.size(), 3u + 5 + 136);
  EXPECT_EQ(Word(e.data, 8), 0x8001200u) << "(code | 0x80000) << 8";
  EXPECT_EQ(Word(e.data, 80), 7u);
  EXPECT_EQ(Word(e.data, 128), 3u);
  EXPECT_EQ(e.data[132], 0xA1);
  EXPECT_EQ(e.data[134], 0xA3);
  // The output size follows the input directly, at 132 + 3, without padding to a word boundary.
  EXPECT_EQ(Word(e.data, 135), 5u);
  EXPECT_EQ(output[0], 0xC3);
  EXPECT_EQ(output[4], 0xC3);
}
}  // namespace
