// User-mode step: a simulated two-head board with a monitor; reads EDID fields through edidparse,
// the board's heads through installkit, and switches its desktop configuration through modehelper on
// both driver models, all loaded by name.
#include <cstdio>
#include <cstring>
#include <string>

#include "demo.h"
#include "sim/medpanel.h"
#include "user/user_board.h"

namespace {
using GetEdidBuffer = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, BYTE*);
using Field = DWORD(WINAPI*)(const BYTE*, BYTE*);
using ProductName = DWORD(WINAPI*)(const BYTE*, char*, DWORD);
using SerialNum = DWORD(WINAPI*)(const BYTE*, BYTE*);
using EnumPerAdapter = DWORD(WINAPI*)(PCWSTR, PWSTR, DWORD);
using OtherHead = BOOL(WINAPI*)(PCWSTR, PWSTR);
using GetConfig = DWORD(WINAPI*)(PCWSTR, DWORD*, DWORD);
using SetConfig = DWORD(WINAPI*)(PCWSTR, DWORD, const DEVMODEW*, const DEVMODEW*, DWORD);

// A monitor of the product: preferred 2048 x 1536 timing, its name and serial number.
std::vector<BYTE> monitorEdid() {
  // Bytes not set below stay zero. The checksum covers them too, so it has to be computed last.
  std::vector<BYTE> b(128, 0);
  const BYTE header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::memcpy(b.data(), header, 8);
  // Each letter becomes a five-bit number counted from A = 1. M, D and X give 13, 4 and 24, packed
  // as 0x3498 and stored high byte first, the order in which readEdid puts them together again.
  uint16_t id = ('M' - '@') << 10 | ('D' - '@') << 5 | ('X' - '@');
  b[8] = id >> 8;
  b[9] = id & 0xFF;
  b[10] = 0x34;
  b[11] = 0x12;
  b[16] = 12;
  b[17] = 30;
  // Version 1 and revision 3, which readEdid prints back as EDID 1.3.
  b[18] = 1;
  b[19] = 3;
  b[20] = 0x80;
  b[21] = 40;
  b[22] = 30;
  const BYTE timing[8] = {0xB0, 0x68, 0x00, 0xA0, 0x80, 0x00, 0x28, 0x60};  // 268 MHz, 2048 x 1536
  // Four 18-byte descriptors start at offset 54, so the following ones begin at 72, 90 and 108,
  // the offsets used below.
  std::memcpy(b.data() + 54, timing, 8);
  // A text descriptor has its tag at byte 3 and 13 characters from byte 5, ended by a newline and
  // padded with spaces. The text may have at most 12 characters: the serial number has exactly 12,
  // so its newline lands on the descriptor's last byte, and one more would spill into the next
  // descriptor.
  auto text = [&](int at, BYTE tag, const char* s) {
    b[at + 3] = tag;
    std::memset(b.data() + at + 5, ' ', 13);
    std::memcpy(b.data() + at + 5, s, std::strlen(s));
    b[at + 5 + std::strlen(s)] = '\n';
  };
  text(72, 0xFC, "MDX RADIANT");
  text(90, 0xFF, "SN0012345678");
  // The last descriptor gets only its tag; its body stays zero.
  b[108 + 3] = 0xFD;
  BYTE sum = 0;
  for (int i = 0; i < 127; ++i) sum = static_cast<BYTE>(sum + b[i]);
  // The last byte brings the sum of all 128 to zero modulo 256: a sum of 0x40 gives 0xC0, and a
  // sum of 0 gives 0x100, which the cast cuts to 0.
  b[127] = static_cast<BYTE>(0x100 - sum);
  return b;
}

// The same EDID is fetched twice, first with the driver's cache available and then with it
// switched off, and a third fetch with a bus number of 2 has to be refused.
int readEdid() {
  HMODULE lib = LoadLibraryW(u"edidparse.dll");
  if (!lib) {
    std::printf("   edidparse not found\n");
    return 1;
  }
  auto fetch = reinterpret_cast<GetEdidBuffer>(GetProcAddress(lib, "GetEDIDBuffer"));
  auto manufacturer = reinterpret_cast<Field>(GetProcAddress(lib, "GetManufacturerID"));
  auto version = reinterpret_cast<Field>(GetProcAddress(lib, "GetEDIDVersionAndRevisionNumber"));
  // GetProcAddress takes a pointer value that fits in the low 16 bits as an ordinal, not as the
  // address of a name.
  auto name = reinterpret_cast<ProductName>(GetProcAddress(lib, reinterpret_cast<PCSTR>(28)));  // by ordinal
  auto serial = reinterpret_cast<SerialNum>(GetProcAddress(lib, "GetSerialNum"));
  // The fetch is given no buffer size, so the caller has to provide enough room; the model monitor
  // fills 128 of these bytes.
  BYTE edid[256] = {};
  DWORD rc = fetch(0, userboard::DisplayName(1).c_str(), 0, edid);
  auto counts = MedpanelTestGetCounts();
  std::printf("   GetEDIDBuffer(\\\\.\\DISPLAY1) = %u (driver cache reads %u, I2C reads %u)\n", rc, counts.cacheReads,
              counts.i2cReads);
  // The serial number's text starts at the second byte, and a zero first byte is printed as a
  // question mark. Fifteen bytes hold that first byte, the descriptor's 13 characters and a
  // terminator.
  BYTE id[2] = {}, ver[2] = {}, sn[15] = {};
  char product[14] = {};
  manufacturer(edid, id);
  version(edid, ver);
  DWORD nameRc = name(edid, product, sizeof(product));
  serial(edid, sn);
  // The bytes are joined high byte first and then split into five-bit letters; 13 in the top group
  // added to '@' gives M.
  uint16_t m = static_cast<uint16_t>(id[0] << 8 | id[1]);
  std::printf("   manufacturer %c%c%c, EDID %u.%u, product name \"%s\" (%u), serial \"%s\"\n", '@' + (m >> 10 & 31),
              '@' + (m >> 5 & 31), '@' + (m & 31), ver[0], ver[1], product, nameRc, sn[0] ? (char*)sn + 1 : "?");
  // Without the cache the next fetch has to go over I2C, which the counters printed below make
  // visible.
  MedpanelTestSetCache(false);
  rc = fetch(1, userboard::DisplayName(1).c_str(), 0, edid);
  counts = MedpanelTestGetCounts();
  std::printf("   over I2C only: %u (I2C writes %u, reads %u, address 0x%X)\n", rc, counts.i2cWrites, counts.i2cReads,
              counts.lastReadAddress);
  DWORD bad = fetch(0, userboard::DisplayName(1).c_str(), 2, edid);
  std::printf("   bus 2 refused: %u\n", bad);
  // The function pointers are dead after this, so every call through them has to come first.
  FreeLibrary(lib);
  // By now rc belongs to the I2C fetch. The cached one is judged through nameRc, as the product
  // name was parsed from its bytes. 13 is ERROR_INVALID_DATA, the expected refusal of bus 2.
  return rc == 0 && nameRc == 0 && bad == 13 ? 0 : 1;
}

// Returns how many boards had no partner head, or 1 when the library is missing. The enumeration's
// own codes are printed but not counted.
int enumerateHeads() {
  HMODULE lib = LoadLibraryW(u"installkit.dll");
  if (!lib) {
    std::printf("   installkit not found\n");
    return 1;
  }
  auto perAdapter = reinterpret_cast<EnumPerAdapter>(GetProcAddress(lib, "EnumAllDisplaysPerAdapterW"));
  auto otherHead = reinterpret_cast<OtherHead>(GetProcAddress(lib, "GetDisplayNameForOtherHead"));
  int failures = 0;
  // Displays 1 and 3 are the first heads of the two boards.
  for (int first : {1, 3}) {
    std::u16string display = userboard::DisplayName(first);
    // A board has two heads, so index 2 asks for one past the last and shows how the enumeration
    // ends.
    for (DWORD index = 0; index < 3; ++index) {
      WCHAR name[32];
      DWORD rc = perAdapter(display.c_str(), name, index);
      std::printf("   EnumAllDisplaysPerAdapterW(%s, %u) = %u %s\n", Narrow(display).c_str(), index, rc,
                  Narrow(name).c_str());
    }
    WCHAR other[32] = {};
    BOOL found = otherHead(display.c_str(), other);
    std::printf("   other head of %s: %s\n", Narrow(display).c_str(), found ? Narrow(other).c_str() : "none");
    if (!found) ++failures;
  }
  FreeLibrary(lib);
  return failures;
}

void printHeads() {
  for (DWORD d = 0; d < 2; ++d) {
    DEVMODEW m{};
    // A head counts as shown only when it has a current mode and bit 0 of its display state is
    // set. Device numbers start at 0 while display names start at 1, so head 0 is DISPLAY1.
    bool shown = UserTestGetMode(d, ENUM_CURRENT_SETTINGS, &m) && (UserTestDisplayState(d) & 1);
    // The detached text brings its own newline because the mode line that would end it is skipped.
    std::printf("     head %u (%s): %s", d, Narrow(userboard::DisplayName(1 + d)).c_str(), shown ? "" : "detached\n");
    if (shown) std::printf("%u x %u, %u bpp, %u Hz at (%d, %d)\n", m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel,
                           m.dmDisplayFrequency, m.dmPosition.x, m.dmPosition.y);
  }
}

// Everything else, position and dmFields included, stays zero, so a request carries only a size,
// 32 bits per pixel and 60 Hz.
DEVMODEW request(DWORD w, DWORD h) {
  DEVMODEW m{};
  m.dmSize = sizeof(m);
  m.dmPelsWidth = w;
  m.dmPelsHeight = h;
  m.dmBitsPerPel = 32;
  m.dmDisplayFrequency = 60;
  return m;
}

// The driver of the XP model behind medpanel: controller c drives display vector c + 1.
void xpdmDriver() {
  MedpanelFacts facts;
  facts.driverType = 1;
  MedpanelTestSetFacts(facts);
  MedpanelDriverModel model;
  for (DWORD c = 0; c < 2; ++c) {
    // The first word is the record's own size in bytes: 19 words of 4 make 76. The words not
    // listed are zero.
    DWORD record[19] = {76, c, 1280, 1024};
    record[10] = c + 1;  // display vector
    std::memcpy(model.controllerConfig[c], record, sizeof(record));
  }
  model.vectorMask = 0x3;
  MedpanelTestSetDriverModel(model);
  for (DWORD d = 0; d < 2; ++d) {
    // The second head starts at x = 1280, right where the first one ends, so the board begins as
    // an extended desktop and configuration 4 is expected before any switch.
    UserTestSetMode(d, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, d ? 1280 : 0, 0});
    UserTestSetMode(d, ENUM_REGISTRY_SETTINGS, {1280, 1024, 32, 60, d ? 1280 : 0, 0});
    // The list holds both sizes requested later, 1024 x 768 for clone and 1280 x 1024 for dual
    // view.
    UserTestSetRawModes(d, {{800, 600, 32, 60, 0, 0}, {1024, 768, 32, 60, 0, 0}, {1280, 1024, 32, 60, 0, 0}});
  }
}

// The board of the XP driver model: its configuration as modehelper reads it, a switch to clone and back.
int configureXpdmDesktop(HMODULE lib) {
  auto getConfig = reinterpret_cast<GetConfig>(GetProcAddress(lib, "GetCurrentDesktopConfiguration"));
  auto setConfig = reinterpret_cast<SetConfig>(GetProcAddress(lib, "SetDesktopConfiguration"));
  xpdmDriver();
  const std::u16string first = userboard::DisplayName(1);
  // Zero is neither clone (2) nor dual view (4), so a query that fails and leaves the variable
  // alone cannot pass the final check. The two later queries rely on this, as their return codes
  // are not kept.
  DWORD config = 0;
  DWORD rc = getConfig(first.c_str(), &config, 8);
  std::printf("   XPDM board: GetCurrentDesktopConfiguration = %u, configuration %u\n", rc, config);
  printHeads();
  DEVMODEW clone = request(1024, 768);
  // Clone shows one picture on both heads, so a single mode is passed and the second is null; dual
  // view below passes one for each head.
  DWORD toClone = setConfig(first.c_str(), 2, &clone, nullptr, 8);
  DWORD cloneConfig = 0;
  getConfig(first.c_str(), &cloneConfig, 8);
  std::printf("   SetDesktopConfiguration(clone, 1024 x 768) = %u, configuration %u, controller sets %u\n", toClone,
              cloneConfig, MedpanelTestDriverModel().controllerSets);
  printHeads();
  DEVMODEW dual[2] = {request(1280, 1024), request(1280, 1024)};
  DWORD toDual = setConfig(first.c_str(), 4, &dual[0], &dual[1], 8);
  DWORD dualConfig = 0;
  getConfig(first.c_str(), &dualConfig, 8);
  std::printf("   SetDesktopConfiguration(dual view, 1280 x 1024 twice) = %u, configuration %u\n", toDual, dualConfig);
  printHeads();
  // The board has to go from 4 to 2 and back to 4, which leaves it in dual view for the colour
  // format step that follows.
  return rc == 0 && config == 4 && toClone == 0 && cloneConfig == 2 && toDual == 0 && dualConfig == 4 ? 0 : 1;
}

// The colour format of the XP board: a reset snapshot, the 30-bit desktop set and the saved values put
// back, with both heads' registry values shown at each step.
constexpr char16_t kBoardId[] = u"{5B1E0A2C-0000-4E11-9A31-000000000001}";
void printColourValues(const char* when) {
  std::printf("   %s:", when);
  for (int h = 0; h < 2; ++h) {
    // Each head has its own subkey under the board's ID. The ID has to match the one the board was
    // added with, or every value prints as absent.
    std::u16string key = std::u16string(userboard::kShortVideoKey) + kBoardId + (h ? u"\\0001" : u"\\0000");
    std::printf("  head %d", h);
    for (const char16_t* name : {u"TalenEnable30BitDesktop", u"TalenUseDual10In24Bit", u"TalenPaletteModeSwitch"}) {
      // A missing value and a stored zero are kept apart: the first prints as absent, the second
      // as 0.
      DWORD v = 0;
      if (UserTestGetDword(key, name, &v))
        std::printf(" %s=%u", Narrow(name).c_str() + 5, v);
      else
        std::printf(" %s absent", Narrow(name).c_str() + 5);
    }
  }
  std::printf("\n");
}

int colourFormatRoundTrip(HMODULE lib) {
  using RetrieveReset = DWORD(WINAPI*)(PCWSTR, void*, DWORD);
  using ResetConfig = DWORD(WINAPI*)(const void*, PCWSTR, DWORD);
  using SetColour = DWORD(WINAPI*)(PCWSTR, DWORD, const DWORD*, DWORD);
  using RetrieveColour = DWORD(WINAPI*)(PCWSTR, BOOL, DWORD*, DWORD);
  using ResetColour = DWORD(WINAPI*)(PCWSTR, const DWORD*, BOOL, DWORD);
  auto retrieveReset = reinterpret_cast<RetrieveReset>(GetProcAddress(lib, "RetrieveResetConfigurationData"));
  auto resetConfig = reinterpret_cast<ResetConfig>(GetProcAddress(lib, "ResetDesktopConfiguration"));
  auto setColour = reinterpret_cast<SetColour>(GetProcAddress(lib, "SetTalenColorFormat"));
  auto retrieveColour = reinterpret_cast<RetrieveColour>(GetProcAddress(lib, "RetrieveCurrentColorFormatResetData"));
  auto resetColour = reinterpret_cast<ResetColour>(GetProcAddress(lib, "TalenResetColorFormat"));
  const std::u16string first = userboard::DisplayName(1);
  // The snapshot takes 4348 bytes, or 1087 words, and no size is passed, so the array must not
  // shrink. Its first word is the driver model.
  static DWORD snapshot[4348 / 4];
  DWORD saved[5] = {};
  // Both the snapshot and the colour values have to be taken before SetTalenColorFormat changes
  // anything, as they are what the last two calls put back.
  DWORD rcSnapshot = retrieveReset(first.c_str(), snapshot, 8);
  DWORD rcSaved = retrieveColour(first.c_str(), TRUE, saved, 8);
  std::printf("   reset snapshot = %u (driver model %u); colour values saved = %u (%u bits per pixel)\n", rcSnapshot,
              snapshot[0], rcSaved, saved[2]);
  printColourValues("before");
  const DWORD dual = 1;
  DWORD rcSet = setColour(first.c_str(), 3, &dual, 8);
  std::printf("   SetTalenColorFormat(30-bit desktop, dual 10-in-24 on) = %u\n", rcSet);
  printColourValues("after ");
  DWORD rcColour = resetColour(first.c_str(), saved, FALSE, 8);
  DWORD rcReset = resetConfig(snapshot, nullptr, 8);
  std::printf("   TalenResetColorFormat = %u, ResetDesktopConfiguration = %u\n", rcColour, rcReset);
  printColourValues("restored");
  // Only the return codes decide; whether the registry values really came back is shown by the
  // printed lines.
  return rcSnapshot == 0 && rcSaved == 0 && rcSet == 0 && rcColour == 0 && rcReset == 0 ? 0 : 1;
}

// The adapter driver configuration of a WDDM board: two 80-byte sub-records after 48 bytes.
struct Sub {
  // Twenty words make the 80 bytes. Word 1 is an off flag, 12 the controllers, 13 and 14 the
  // display vectors, and 16 to 19 the width, height, depth and refresh rate.
  DWORD words[20];
};
void putSub(std::vector<BYTE>* record, int s, DWORD controller, DWORD v1, DWORD v2, DWORD w, DWORD h) {
  Sub sub{};
  // The flag is inverted: a sub-record without controllers carries 1, one with controllers 0.
  sub.words[1] = controller ? 0 : 1;  // disabled
  sub.words[12] = controller;
  sub.words[13] = v1;
  sub.words[14] = v2;
  sub.words[16] = w;
  sub.words[17] = h;
  sub.words[18] = 32;
  sub.words[19] = 60;
  // Sub-record 0 fills bytes 48 to 127 and sub-record 1 bytes 128 to 207, so the record needs 208
  // bytes and s may only be 0 or 1.
  std::memcpy(record->data() + 48 + 80 * s, &sub, sizeof(sub));
}

void printWrite(const UserVidPnInvalidation& w) {
  Sub sub[2];
  // A write carries 12 bytes before the record, so the first sub-record starts at byte 60. Copying
  // both takes 160 bytes, which requires at least 220 in the data.
  std::memcpy(sub, w.data.data() + 12 + 48, sizeof(sub));
  std::printf("     through %s:", Narrow(w.display).c_str());
  for (int s = 0; s < 2; ++s) {
    if (sub[s].words[1])
      std::printf("  sub %d off", s);
    else
      std::printf("  sub %d controllers %u, %u x %u x %u at %u Hz", s, sub[s].words[12], sub[s].words[16],
                  sub[s].words[17], sub[s].words[18], sub[s].words[19]);
  }
  std::printf("\n");
}

// A WDDM board under Windows Vista in clone: switched to dual view, the safe mode written first.
int configureWddmDesktop(HMODULE lib) {
  auto getConfig = reinterpret_cast<GetConfig>(GetProcAddress(lib, "GetCurrentDesktopConfiguration"));
  auto setConfig = reinterpret_cast<SetConfig>(GetProcAddress(lib, "SetDesktopConfiguration"));
  MedpanelFacts facts;
  facts.driverType = 2;
  MedpanelTestSetFacts(facts);
  MedpanelDriverModel model;
  model.vectorMask = 0x3;
  MedpanelTestSetDriverModel(model);
  UserTestSetOsVersion(6, 0, 1);
  std::vector<BYTE> record(208, 0);
  // The record starts with its size, 48 + 2 * 80 = 208, which still fits in one byte.
  record[0] = 208;
  // Clone is one active sub-record driven by both controllers, 3 being the bits of the two, on
  // vectors 1 and 2; the other sub-record is off.
  putSub(&record, 0, 3, 1, 2, 1024, 768);
  putSub(&record, 1, 0, 0, 0, 0, 0);
  UserTestSetAdapterConfig(record);
  UserTestSetMode(0, ENUM_CURRENT_SETTINGS, {1024, 768, 32, 60, 0, 0});
  // Head 1 is detached to match: in clone the desktop has only one display, and printHeads shows
  // it that way.
  UserTestSetDisplayState(1, 0);
  for (DWORD d = 0; d < 2; ++d)
    UserTestSetRawModes(d, {{800, 600, 32, 60, 0, 0}, {1024, 768, 32, 60, 0, 0}, {1280, 1024, 32, 60, 0, 0}});
  const std::u16string first = userboard::DisplayName(1);
  DWORD config = 0;
  DWORD rc = getConfig(first.c_str(), &config, 8);
  std::printf("   WDDM board (Vista): GetCurrentDesktopConfiguration = %u, configuration %u\n", rc, config);
  printHeads();
  // The two sizes differ, so the printed records show which head received which mode.
  DEVMODEW dual[2] = {request(1280, 1024), request(1024, 768)};
  DWORD toDual = setConfig(first.c_str(), 4, &dual[0], &dual[1], 8);
  std::printf("   SetDesktopConfiguration(dual view, 1280 x 1024 and 1024 x 768) = %u; records written:\n", toDual);
  auto writes = UserTestVidPnInvalidations();
  for (const auto& w : writes) printWrite(w);
  printHeads();
  // Two writes are required, the safe mode and then the requested one. The new configuration is
  // not queried again here.
  return rc == 0 && config == 2 && toDual == 0 && writes.size() == 2 ? 0 : 1;
}

int configureDesktops() {
  HMODULE lib = LoadLibraryW(u"modehelper.dll");
  if (!lib) {
    std::printf("   modehelper not found\n");
    return 1;
  }
  int failures = configureXpdmDesktop(lib);
  failures += colourFormatRoundTrip(lib);
  // The WDDM part needs a clean model, without the XP board's facts, modes and registry values, so
  // both simulations are reset and the board is added again. The library stays loaded across the
  // change.
  UserTestReset();
  MedpanelTestReset();
  UserTestSetVirtualTime(true);
  userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
  failures += configureWddmDesktop(lib);
  FreeLibrary(lib);
  return failures;
}

int runUserMode(const demo::Options&) {
  UserTestReset();
  MedpanelTestReset();
  UserTestSetVirtualTime(true);
  // Board 1 as the XP driver model shows it, board 2 as two PCI functions.
  userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
  // Displays 3 and 4 have an ID each, whereas the first board's two heads share one ID and differ
  // only in the subkey.
  userboard::AddPciFunctionBoard(3, u"{5B1E0A2C-0000-4E11-9A31-000000000002}",
                                 u"{5B1E0A2C-0000-4E11-9A31-000000000003}");
  MedpanelTestSetEdid(monitorEdid());
  std::printf("   model machine: 4 display devices on 2 boards, monitor EDID of 128 bytes\n");
  // C++ leaves open which of the two calls runs first, so neither may come to depend on what the
  // other has done.
  int failures = readEdid() + enumerateHeads();
  UserTestReset();
  MedpanelTestReset();
  // Only the first board returns, as the desktop switches all address DISPLAY1 and its partner.
  userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
  failures += configureDesktops();
  // Virtual time is switched off again so that it does not stay on for whatever runs after this
  // step.
  UserTestSetVirtualTime(false);
  return failures ? 1 : 0;
}
}  // namespace

DEMO_STEP(900, "usermode", runUserMode);
