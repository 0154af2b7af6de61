// accel3d's escapes beyond device creation, answered from the simulated board, and the display events.
#include "sim/escapes_accel3d.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "eng/eng.h"
#include "win/status.h"

namespace sim {
namespace {

// Answers accel3d's escape calls from a Board: AnswerAccel3dEscape switches on the sub-function,
// reads request dwords through word() and builds replies through Reply(). Requests begin with a
// 16-byte header, so request word 0 sits at byte 16, while a reply has no header and begins with
// its own size. Display-event registrations live outside the board, in one process-wide table
// keyed by host and guarded by its mutex. Register fills that table, FireDisplayEvent calls the
// callbacks found in it, and ForgetDisplayEvents drops a host's entry.
constexpr ULONG kHeaderBytes = 16;

// The addresses come out of the request as 4-byte words, so the callback, areas and context rely
// on 32-bit pointers.
struct Registration {
  void(APIENTRY* callback)(PVOID);
  ULONG mask;
  BYTE* area1;
  BYTE* area2;
  PVOID context;
};

// The mutex covers the map and the vectors inside it; references into byHost are used only while
// it is held.
struct Registrations {
  std::mutex mutex;
  std::map<const Accel3dHost*, std::vector<Registration>> byHost;
};

Registrations& registrations() {
  static Registrations r;
  return r;
}

// Copies exactly four bytes whatever T is, so T has to be a 4-byte type. A word past the end of
// the input reads as zero instead of failing, so callers that must tell the two apart check inSize
// first. Index 3 covers bytes 28 to 31 and needs an inSize of at least 32.
template <typename T>
T word(const void* in, ULONG inSize, ULONG index) {
  T v{};
  if ((index + 1) * 4 + kHeaderBytes <= inSize) std::memcpy(&v, static_cast<const BYTE*>(in) + kHeaderBytes + index * 4, 4);
  return v;
}

// A reply of `bytes`, its first word its size, when the caller's buffer holds it.
ULONG* Reply(PVOID out, ULONG outSize, ULONG bytes) {
  if (!out || outSize < bytes) return nullptr;
  // Clearing the whole reply lets each escape set just the words it knows; the rest read as zero.
  std::memset(out, 0, bytes);
  auto* w = static_cast<ULONG*>(out);
  w[0] = bytes;
  return w;
}

// What the display driver writes into a main area: the heads present and the desktop's mode.
void FillMainArea(const Board& board, BYTE* area) {
  auto* w = reinterpret_cast<ULONG*>(area);
  w[3] = board.displayHeight;
  // One bit per head, two at the most: a count of three still gives 0x3.
  w[11] = board.headCount > 1 ? 0x3 : 0x1;
  w[15] = board.displayWidth;
  w[16] = board.displayBpp;
  w[17] = board.displayWidth;
  w[18] = board.displayHeight;
  w[19] = board.displayWidth;  // pitch in pixels
  w[20] = board.displayModeFlags;
  w[23] = board.displayTilingWord;
  w[24] = board.displayTileParams;
}

// The record of display event 0x80000: the surface the display driver shows, when it shows one.
void FillDisplaySurfaceArea(const Board& board, BYTE* area) {
  auto* w = reinterpret_cast<ULONG*>(area);
  // The first surface word decides: when it is zero, all three go out as zero, even if the others
  // are set.
  for (ULONG i = 0; i < 3; ++i) w[1 + i] = board.displayEventSurface[0] ? board.displayEventSurface[i] : 0;
}

// The areas are filled during registration, so a client has the current state before any event
// fires. The writes go straight to the caller's memory: mask bit 0x1 needs area1 to reach word 24,
// that is 100 bytes. A refused request leaves both the areas and the table untouched.
ULONG Register(const Accel3dHost* host, const Board& board, const void* in, ULONG inSize) {
  if (inSize < kHeaderBytes + 64 || word<ULONG>(in, inSize, 0) != 64) return ERROR_INVALID_PARAMETER;
  Registration r{};
  r.callback = word<void(APIENTRY*)(PVOID)>(in, inSize, 3);
  r.area1 = word<BYTE*>(in, inSize, 5);
  r.mask = word<ULONG>(in, inSize, 6);
  r.area2 = word<BYTE*>(in, inSize, 7);
  r.context = word<PVOID>(in, inSize, 8);
  if (!r.callback || !r.area1) return ERROR_INVALID_PARAMETER;
  if (r.mask & 0x1) FillMainArea(board, r.area1);
  if (r.mask & 0x80000) FillDisplaySurfaceArea(board, r.area1);
  std::lock_guard<std::mutex> g(registrations().mutex);
  // Duplicates are not merged: a callback registered twice is called twice for an event.
  registrations().byHost[host].push_back(r);
  return 0;
}

// Matches on the callback address alone, so all of this host's registrations of that callback go,
// whatever their mask or context. Finding none still succeeds.
ULONG Unregister(const Accel3dHost* host, const void* in, ULONG inSize) {
  if (inSize < kHeaderBytes + 64 || word<ULONG>(in, inSize, 0) != 64) return ERROR_INVALID_PARAMETER;
  const auto callback = word<ULONG>(in, inSize, 3);
  std::lock_guard<std::mutex> g(registrations().mutex);
  auto& list = registrations().byHost[host];
  std::erase_if(list, [&](const Registration& r) { return reinterpret_cast<ULONG_PTR>(r.callback) == callback; });
  return 0;
}

// The two forms differ in reply size and in how they tell the GPU count: the older puts the number
// in word 1, the newer puts a more-than-one flag in word 5. Two GPUs give 2 and 1 respectively.
// Words 6 to 8 are shared.
ULONG Topology(const Board& board, PVOID out, ULONG outSize, bool newForm) {
  ULONG* w = Reply(out, outSize, newForm ? 640 : 320);
  if (!w) return ERROR_INSUFFICIENT_BUFFER;
  if (newForm) {
    w[5] = board.gpuCount > 1 ? 1 : 0;
  } else {
    w[1] = board.gpuCount;
  }
  // The display driver's own layout beyond the counts: link, link heads, super-sampling caps.
  w[6] = board.gpuCount > 1 && board.gpuLink ? 1 : 0;
  w[7] = board.linkHeadMask;
  w[8] = board.superAaCaps;
  return 0;
}

// Returns a pointer into board.profiles, null when the process has no entry. An empty profile is
// not null, and ProfileData accepts it with zero bytes copied.
const std::vector<BYTE>* ProfileOfCaller(const Board& board) {
  const auto pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()));
  auto it = board.profiles.find(pid);
  return it == board.profiles.end() ? nullptr : &it->second;
}

// 0x40015B: the size of the calling process's profile (0: none) and two words the data request
// hands back.
ULONG ProfileSize(const Board& board, ULONG inSize, PVOID out, ULONG outSize) {
  if (inSize != kHeaderBytes + 1152) return ERROR_INVALID_PARAMETER;
  ULONG* w = Reply(out, outSize, 64);
  if (!w) return ERROR_INSUFFICIENT_BUFFER;
  const std::vector<BYTE>* data = ProfileOfCaller(board);
  w[1] = data ? static_cast<ULONG>(data->size()) : 0;
  // ProfileData refuses a request whose word 2 does not carry this same value.
  w[2] = 0x5EED;
  w[3] = w[1];
  return 0;
}

// 0x40015C: the data into the caller's buffer, never more than the caller said it holds.
ULONG ProfileData(const Board& board, const void* in, ULONG inSize, PVOID out, ULONG outSize) {
  if (inSize != kHeaderBytes + 64 || word<ULONG>(in, inSize, 0) != 64) return ERROR_INVALID_PARAMETER;
  const std::vector<BYTE>* data = ProfileOfCaller(board);
  const ULONG room = word<ULONG>(in, inSize, 1);
  auto* buffer = word<BYTE*>(in, inSize, 4);
  if (!data || word<ULONG>(in, inSize, 2) != 0x5EED || !buffer) return ERROR_INVALID_PARAMETER;
  // The reply is checked before the copy, so a reply buffer that is too small leaves the caller's
  // data buffer unwritten.
  ULONG* w = Reply(out, outSize, 64);
  if (!w) return ERROR_INSUFFICIENT_BUFFER;
  // With 300 bytes of profile and room for 256, 256 are copied and reported in word 1.
  const ULONG n = data->size() < room ? static_cast<ULONG>(data->size()) : room;
  std::memcpy(buffer, data->data(), n);
  w[1] = n;
  return 0;
}

// Kind 1 gives the file name after the last backslash, kind 4 the whole path, and other kinds
// fail. A path without a backslash is returned whole for kind 1 too.
ULONG ProcessImage(const Board& board, const void* in, ULONG inSize, PVOID out, ULONG outSize) {
  ULONG* w = Reply(out, outSize, 320);
  if (!w) return ERROR_INSUFFICIENT_BUFFER;
  const ULONG kind = word<ULONG>(in, inSize, 2);
  std::string text = board.processImage;
  if (kind == 1) {
    const size_t slash = text.rfind('\\');
    if (slash != std::string::npos) text = text.substr(slash + 1);
  } else if (kind != 4) {
    return ERROR_INVALID_PARAMETER;
  }
  w[1] = 0x8;
  // The text starts at byte 64 and is cut at 255 characters, so byte 319, cleared by Reply, still
  // terminates it.
  std::memcpy(static_cast<BYTE*>(out) + 64, text.data(), text.size() < 255 ? text.size() : 255);
  return 0;
}

// What a family-6 board answers for a register no test has set.
ULONG Family6ConfigRegister(const Board& board, ULONG index) {
  if (board.familyCode != 6) return 0;
  for (const auto& [reg, value] : kFamily6ConfigRegisters)
    if (reg == index) return value;
  return 0;
}

}  // namespace

// The board arrives const, yet register writes and request records are stored in it, so those
// members have to be mutable. The return value is a Win32 error code, 0 for success.
ULONG AnswerAccel3dEscape(const Accel3dHost* host, const Board& board, ULONG subFunction, const void* in,
                          ULONG inSize, PVOID out, ULONG outSize) {
  switch (subFunction) {
    case 0x400405:
      return Register(host, board, in, inSize);
    case 0x400406:
      return Unregister(host, in, inSize);
    case 0x400100: {  // read one register: {1, index, 0} -> {12, 0, value}
      if (inSize < kHeaderBytes + 12 || word<ULONG>(in, inSize, 0) != 1) return ERROR_INVALID_PARAMETER;
      ULONG* w = Reply(out, outSize, 12);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      const ULONG index = word<ULONG>(in, inSize, 1);
      auto it = board.registers.find(index);
      // A value that was set or written wins over the family default.
      w[2] = it != board.registers.end() ? it->second : Family6ConfigRegister(board, index);
      return 0;
    }
    case 0x400101:  // write one register: {1, index, value}
      if (inSize < kHeaderBytes + 12 || word<ULONG>(in, inSize, 0) != 1) return ERROR_INVALID_PARAMETER;
      board.registers[word<ULONG>(in, inSize, 1)] = word<ULONG>(in, inSize, 2);
      // The registers map keeps the last value per index; this list keeps each write in order,
      // repeats included.
      board.registerWrites.push_back({word<ULONG>(in, inSize, 1), word<ULONG>(in, inSize, 2)});
      return 0;
    case 0x400102: {
      ULONG* w = Reply(out, outSize, 64);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      w[9] = board.processorCounts[0];
      w[10] = board.processorCounts[1];
      return 0;
    }
    case 0x400134:
      return Topology(board, out, outSize, false);
    case 0x400148:
      return Topology(board, out, outSize, true);
    case 0x400136:
      return ProcessImage(board, in, inSize, out, outSize);
    case 0x400145: {
      ULONG* w = Reply(out, outSize, 32);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      w[5] = 1;  // the other adapter's index
      return 0;
    }
    case 0x400154: {
      // Checked first, so a forced failure records no request.
      if (board.adapterBlockFails) return ERROR_GEN_FAILURE;
      ULONG* w = Reply(out, outSize, 7040);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      // The 80-byte id payload: {80, count, ids}.
      std::vector<ULONG> ids;
      // 80 bytes are 20 words, and size and count take two, which leaves 18 ids. A larger count is
      // cut to 18, and ids beyond the input read as zero.
      const ULONG count = inSize >= kHeaderBytes + 8 ? std::min(word<ULONG>(in, inSize, 1), 18u) : 0;
      for (ULONG i = 0; i < count; ++i) ids.push_back(word<ULONG>(in, inSize, 2 + i));
      board.adapterBlockRequests.push_back(ids);
      // 1760 words are the 7040 bytes of the reply; a longer block is cut there.
      const size_t words = std::min<size_t>(board.adapterBlock.size(), 1760);
      if (words) std::memcpy(w, board.adapterBlock.data(), words * 4);
      // The copy above may have overwritten the size word, so it is set again.
      w[0] = 7040;
      return 0;
    }
    case 0x40015B:
      return ProfileSize(board, inSize, out, outSize);
    case 0x40015C:
      return ProfileData(board, in, inSize, out, outSize);
    case 0x400137:
      if (!Reply(out, outSize, 328)) return ERROR_INSUFFICIENT_BUFFER;
      // The report is kept only when bit 0 of word 1 is set; the reply is the same either way.
      if (word<ULONG>(in, inSize, 1) & 0x1) board.mgpuReports.push_back(word<ULONG>(in, inSize, 2));
      for (ULONG i : {2u, 3u, 37u, 38u}) static_cast<ULONG*>(out)[i] = board.gpuCount > 1 ? 1 : 0;
      return 0;
    case 0x12000A: {
      ULONG* w = Reply(out, outSize, 96);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      w[14] = 60;  // refresh rate
      return 0;
    }
    case 0x400111:
      return Reply(out, outSize, 8) ? 0 : ERROR_INSUFFICIENT_BUFFER;
    case 0x40011A: {
      ULONG* w = Reply(out, outSize, 32);
      if (!w) return ERROR_INSUFFICIENT_BUFFER;
      w[2] = 1;
      return 0;
    }
    // These are accepted without effect as long as one payload word is present.
    case 0x40011E:
    case 0x40011F:
    case 0x40012D:
    case 0x40013D:
      return inSize >= kHeaderBytes + 4 ? 0 : ERROR_INVALID_PARAMETER;
    case 0x11000B:
      // This notice states 64 in its size word over its 32 bytes; only the three named words are read.
      return inSize == kHeaderBytes + 32 && word<ULONG>(in, inSize, 0) == 64 ? 0 : ERROR_INVALID_PARAMETER;
    default:
      return ERROR_NOT_SUPPORTED;
  }
}

// Matching registrations are copied under the lock and called after it is released, so a callback
// can register or unregister without deadlocking. One removed by an earlier callback in the same
// round is therefore still called.
ULONG FireDisplayEvent(const Accel3dHost* host, ULONG bits) {
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> g(registrations().mutex);
    for (const Registration& r : registrations().byHost[host]) {
      if (r.mask & bits) targets.push_back(r);
    }
  }
  for (const Registration& r : targets) {
    ULONG record[16] = {64};
    // The callback sees only the bits it asked for: firing 0x80001 at a mask of 0x1 reports 0x1.
    record[2] = bits & r.mask;
    record[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.context));
    // Each callback runs on a thread of its own, joined at once. The join keeps the record and the
    // captured references alive and makes the callbacks run one after another, in registration
    // order.
    std::thread([&] { r.callback(record); }).join();
  }
  return static_cast<ULONG>(targets.size());
}

size_t DisplayEventRegistrations(const Accel3dHost* host) {
  std::lock_guard<std::mutex> g(registrations().mutex);
  auto it = registrations().byHost.find(host);
  return it == registrations().byHost.end() ? 0 : it->second.size();
}

// The key is a bare pointer, so a later host at the same address would inherit the registrations
// if they stayed.
void ForgetDisplayEvents(const Accel3dHost* host) {
  std::lock_guard<std::mutex> g(registrations().mutex);
  registrations().byHost.erase(host);
}

}  // namespace sim
