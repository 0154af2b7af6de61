// DDCR requests through medpanel's TalenDDCR, and the controller-configuration requests built on them.
#include <cstring>

#include "frame.h"
#include "modehelper/ddcr.h"
#include "sim/medpanel.h"

namespace {
// Words carried between a ControllerConfig and a ControllerConfigEntry, by byte offset.
struct CarriedWord {
  size_t config, entry;
};
// The one table serves both directions, so a changed pair changes the read and the set alike. The
// order differs between the two records: the config word at offset 28 sits at 32 in the entry, and
// the one at 32 sits at 28. Neither column lists offset 0.
constexpr CarriedWord kCarriedWords[] = {
    {4, 4}, {8, 40}, {12, 44}, {16, 16}, {20, 20}, {24, 24}, {28, 32}, {32, 28}, {36, 36}, {40, 56}, {44, 60},
};
constexpr DWORD kCarriedFlags = 0x3;

DWORD wordAt(const void* record, size_t offset) {
  DWORD v;
  std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof(v));
  return v;
}
void putWordAt(void* record, size_t offset, DWORD v) {
  std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof(v));
}

void entryToConfig(const ControllerConfigEntry& entry, ControllerConfig* config) {
  for (const auto& w : kCarriedWords) putWordAt(config, w.config, wordAt(&entry, w.entry));
}

ControllerConfigEntry configToEntry(const ControllerConfig& config) {
  ControllerConfigEntry entry{};
  for (const auto& w : kCarriedWords) putWordAt(&entry, w.entry, wordAt(&config, w.config));
  // Set after the copy, so that no carried word can overwrite the size, the flags or the mask.
  entry.size = sizeof(ControllerConfigEntry);
  entry.flags = config.flags & kCarriedFlags;
  // Two nonzero values in valuePair give 0x1B, and a zero in either gives 0x13. A nonzero
  // driverWord44 adds 0x4, making these 0x1F and 0x17.
  entry.validityMask = (config.valuePair[0] && config.valuePair[1]) ? 0x1B : 0x13;
  if (config.driverWord44) entry.validityMask |= 0x4;
  return entry;
}

// Any other result, a failed probe included, selects the older format.
bool newerFormat(HDC hdc) { return DdcrProbeControllerConfigFormat(hdc) == DDCR_PROBE_NEWER_FORMAT; }

DWORD getNewerFormat(DWORD controller, HDC hdc, ControllerConfig* config) {
  ControllerConfigEntry entry{};
  entry.size = sizeof(entry);
  DWORD rc = SendDdcrPacket(hdc, DDCR_GET_CONTROLLER_CONFIG_ENTRY, controller, nullptr, 0, sizeof(entry), &entry);
  // On failure the config keeps the zeros and the size that DdcrGetControllerConfig gave it.
  if (!DdcrSucceeded(rc)) return rc;
  entryToConfig(entry, config);
  if (!config->displayVectorMask) return rc;
  DisplayRequestArgument argument{sizeof(DisplayRequestArgument), 3, 0, 0};
  DisplayRequestArgument reply{};
  // A failed display query becomes the result, although the config already holds the entry's
  // words.
  rc = SendDdcrPacket(hdc, DDCR_DISPLAY_QUERY, mh::LowestBit(config->displayVectorMask), &argument, sizeof(argument),
                      sizeof(reply), &reply);
  if (DdcrSucceeded(rc)) config->displayValue = reply.value;
  return rc;
}

// A display set asked for by the record runs first; its failure stops the set request.
DWORD fillEntry(const ControllerConfig& config, HDC hdc, ControllerConfigEntry* entry) {
  *entry = configToEntry(config);
  // Without a requested set, or with no display in the mask, the entry goes out as configToEntry
  // built it.
  if (config.displaySetRequest != DDCR_DISPLAY_SET_REQUESTED || !config.displayVectorMask) return ERROR_SUCCESS;
  DisplayRequestArgument argument{sizeof(DisplayRequestArgument), 3, config.displayValue, 0};
  DWORD rc = DdcrDisplayRequest(&argument, hdc, mh::LowestBit(config.displayVectorMask));
  if (!DdcrSucceeded(rc)) return rc;
  entry->flags |= 0x1;
  // Clears the mask configToEntry computed, while the carried words stay in the entry.
  entry->validityMask = 0;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CallTalenDDCR(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply) {
  mh::ScopedLibrary medpanel(mh::LoadMedpanel());
  if (!medpanel) return LastErrorOrGenFailure();
  auto ddcr = medpanel.entry<PFN_TalenDDCR>("TalenDDCR");
  if (!ddcr) return LastErrorOrGenFailure();
  // The call is over before medpanel leaves its scope, so the library stays held while its
  // function runs.
  return ddcr(hdc, requestSize, request, replySize, reply);
}

DWORD SendDdcrPacket(HDC hdc, DWORD code, DWORD argument, const void* payload, DWORD payloadSize, DWORD replySize,
                     void* reply) {
  // A buffer with a zero size is ERROR_INVALID_HANDLE, while a size without a buffer is
  // ERROR_INVALID_PARAMETER. Null with zero means no payload or no reply and passes.
  if ((payload && payloadSize == 0) || (reply && replySize == 0)) return ERROR_INVALID_HANDLE;
  if ((payloadSize && !payload) || (replySize && !reply)) return ERROR_INVALID_PARAMETER;
  // Without this bound the sum below could wrap to a small size, and the payload copy would run
  // past the block.
  if (payloadSize > 0xFFFFFFFFu - sizeof(DdcrHeader)) return ERROR_INVALID_PARAMETER;
  DWORD size = payloadSize + static_cast<DWORD>(sizeof(DdcrHeader));
  mh::ScopedLocal<BYTE> block(static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size)));
  if (!block.get()) return ERROR_OUTOFMEMORY;
  DdcrHeader header{size, code, argument, 0};
  std::memcpy(block.get(), &header, sizeof(header));
  if (payloadSize) std::memcpy(block.get() + sizeof(header), payload, payloadSize);
  return CallTalenDDCR(hdc, size, block.get(), replySize, reply);
}

DWORD DdcrProbeControllerConfigFormat(HDC hdc) {
  // The payload is itself a header, naming the request whose format is asked about. No reply is
  // taken, since the return code is the answer.
  DdcrHeader inner{sizeof(DdcrHeader), DDCR_GET_CONTROLLER_CONFIG, 0, 0};
  return SendDdcrPacket(hdc, DDCR_FORMAT_PROBE, 0, &inner, sizeof(inner), 0, nullptr);
}

DWORD DdcrGetControllerConfig(DWORD controller, HDC hdc, ControllerConfig* config) {
  if (!config) return ERROR_INVALID_PARAMETER;
  std::memset(config, 0, sizeof(*config));
  config->size = sizeof(ControllerConfig);
  if (newerFormat(hdc)) return getNewerFormat(controller, hdc, config);
  return SendDdcrPacket(hdc, DDCR_GET_CONTROLLER_CONFIG, controller, nullptr, 0, sizeof(*config), config);
}

DWORD DdcrDisplayRequest(DisplayRequestArgument* argument, HDC hdc, DWORD displayBit) {
  if (!argument) return ERROR_INVALID_PARAMETER;
  argument->size = sizeof(DisplayRequestArgument);
  return SendDdcrPacket(hdc, DDCR_DISPLAY_SET, displayBit, argument, sizeof(*argument), 0, nullptr);
}

DWORD CheckControllersDistinct(const ControllerConfig* first, const ControllerConfig* second) {
  return first->controller == second->controller ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
}

DWORD DdcrSetControllerConfig(const ControllerConfig* first, const ControllerConfig* second, HDC hdc) {
  if (!first || !second) return ERROR_INVALID_PARAMETER;
  if (DWORD rc = CheckControllersDistinct(first, second)) return rc;
  if (!newerFormat(hdc)) {
    // The older request takes both records as one payload, so they are copied side by side.
    ControllerConfig both[2] = {*first, *second};
    return SendDdcrPacket(hdc, DDCR_SET_CONTROLLER_CONFIG, 0, both, sizeof(both), 0, nullptr);
  }
  ControllerConfigSetRequest request{};
  request.count = 2;
  const ControllerConfig* configs[2] = {first, second};
  // The entries are filled in order, and filling may send a display set. If the second fails, the
  // configuration request is not sent, but a display set for the first may already have gone out.
  for (int i = 0; i < 2; ++i)
    if (DWORD rc = fillEntry(*configs[i], hdc, &request.entries[i])) return rc;
  DWORD reply[4] = {8, 0, 8, 0};  // two 8-byte items, their first words preset
  return SendDdcrPacket(hdc, DDCR_SET_CONTROLLER_CONFIG_ENTRIES, 0, &request, sizeof(request), sizeof(reply), reply);
}
