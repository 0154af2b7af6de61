// Mutated DDCR replies: the driver model behind medpanel answers controller configurations, entries
// and driver objects from the case's bytes, and the helpers that read them answer one of their
// statuses with nothing left open or allocated.
#include <cstring>

#include "fixture.h"
#include "fuzz/fuzz.h"
#include "modehelper/ddcr.h"
#include "modehelper/display_tools.h"

namespace {
using mhtest::kDebugger;

// The sizes of one configuration and one entry in the driver's model. The fixed part of a case is
// then 2 * 76 + 2 * 112 + 1 = 377 bytes, with the probe's answer in the last.
constexpr size_t kConfigBytes = 76, kEntryBytes = 112;
constexpr size_t kFixedBytes = 2 * kConfigBytes + 2 * kEntryBytes + 1;

// The model from the case: two configurations, two entries, the probe's answer, then driver objects
// as {name length, data length (two bytes), name, data}.
MedpanelDriverModel ModelFrom(const uint8_t* data, size_t size) {
  MedpanelDriverModel m = MedpanelTestDriverModel();
  // A case shorter than the fixed part is filled up with zeros, so the copies below have enough
  // bytes however far the input was cut.
  std::vector<uint8_t> fixed(data, data + std::min(size, kFixedBytes));
  fixed.resize(kFixedBytes, 0);
  std::memcpy(m.controllerConfig, fixed.data(), 2 * kConfigBytes);
  std::memcpy(m.controllerEntry, fixed.data() + 2 * kConfigBytes, 2 * kEntryBytes);
  m.probeResult = fixed[kFixedBytes - 1] % 3;
  m.objects.clear();
  // Needs a full three-byte header to go on and moves at least those three bytes each time, so it
  // ends for any input. At most 16 objects are taken.
  for (size_t at = kFixedBytes; at + 3 <= size && m.objects.size() < 16;) {
    // The data length keeps 11 bits, up to 2047, so a case can go past the 1024 bytes the reader
    // has room for.
    const size_t nameLength = data[at], dataLength = data[at + 1] | (data[at + 2] & 0x7) << 8;
    at += 3;
    // Both ends are limited to the case, so a length that promises too much gives a shorter
    // object.
    const size_t nameEnd = std::min(size, at + nameLength), dataEnd = std::min(size, nameEnd + dataLength);
    m.objects.push_back({std::string(data + at, data + nameEnd), std::vector<BYTE>(data + nameEnd, data + dataEnd)});
    at = dataEnd;
  }
  return m;
}

fuzz::Seed Seed(const char* name, BYTE probe, std::vector<std::pair<std::string, std::vector<BYTE>>> objects) {
  std::vector<uint8_t> b(kFixedBytes, 0);
  b[40] = 0x24;  // the first configuration's display vector
  b[kFixedBytes - 1] = probe;
  std::vector<fuzz::Field> fields;
  for (const auto& [n, d] : objects) {
    // The offsets are taken before the bytes are appended, so they point at the name length and
    // the two-byte data length that follow. Marking them as sizes tells the mutator where the
    // lengths are.
    fields.push_back({b.size(), 1, fuzz::FieldKind::size});
    fields.push_back({b.size() + 1, 2, fuzz::FieldKind::size});
    b.push_back(static_cast<uint8_t>(n.size()));
    b.push_back(static_cast<uint8_t>(d.size()));
    b.push_back(static_cast<uint8_t>(d.size() >> 8));
    b.insert(b.end(), n.begin(), n.end());
    b.insert(b.end(), d.begin(), d.end());
  }
  return {name, b, fields};
}

class DdcrFuzz : public mhtest::ModehelperTest {};

TEST_F(DdcrFuzz, MutatedDriverReplies) {
  fuzz::Target t;
  t.name = "modehelper-ddcr";
  t.corpus = {Seed("older-format", 0, {{"GammaTable", {1, 2, 3}}, {"Lut", {9}}}),
              Seed("newer-format", 2, {{std::string(255, 'N'), std::vector<BYTE>(1024, 0xEE)}})};
  t.cases = 800;
  t.read = [](uint8_t* data, size_t size, fuzz::Verdict& v) {
    // Has to come before ModelFrom, which starts from the current model and would otherwise carry
    // over the previous case.
    MedpanelTestReset();
    MedpanelTestSetDriverModel(ModelFrom(data, size));
    HDC dc = nullptr;
    if (CTalenDisplayTools::CreateDCFromDeviceIndex(&dc, 0, kDebugger) != 0 || !dc) return v.Fail("no device context");
    const std::initializer_list<uint64_t> statuses = {ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_INVALID_DATA,
                                                      ERROR_OUTOFMEMORY, ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER,
                                                      ERROR_CANTREAD, ERROR_CANTWRITE, 1, 10};
    for (DWORD controller : {0u, 1u}) {
      ControllerConfig config{};
      v.Status(DdcrGetControllerConfig(controller, dc, &config), statuses, "DdcrGetControllerConfig");
      // Cleared so that the second helper does not start with the first one's answer.
      config = {};
      v.Status(Vantor::GetControllerConfigForOneHead(controller, controller, &config, TALEN_ERROR_OUTPUT_NONE),
               statuses, "GetControllerConfigForOneHead");
    }
    v.Status(Vantor::WriteObjectDataToRegistry(dc, 0, TALEN_ERROR_OUTPUT_NONE), statuses, "WriteObjectDataToRegistry");
    // Released before the case ends, because device contexts are among the things counted as left
    // open.
    DeleteDC(dc);
  };
  t.live = {{"local allocations", UserTestLiveLocalAllocations}, {"open keys", UserTestOpenKeys},
            {"device contexts", UserTestLiveDcs}, {"loaded libraries", UserTestLoadedLibraries}};
  fuzz::Report r = fuzz::Run(t);
  // Keeps a run that executed no case from passing. In the next check front() is evaluated only on
  // failure, when the list has an entry.
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
}

}  // namespace
