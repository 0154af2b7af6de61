#include "cmmqs_queue_classes.h"

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_pool.h"

namespace {

const CmmqsSettings* settingsOf(CmmqsDevice* device) { return device ? &device->settings : nullptr; }

}  // namespace

CmmqsIdctQueue::CmmqsIdctQueue(CmmqsDevice* owner, bool second) : CmmqsLeastEngine(CMMQS_QUEUE_IDCT) {
  device = owner;
  secondClass = second;
  if (const CmmqsSettings* s = settingsOf(owner)) {
    ringSize = s->QSidctBufferSizeBytes;
    ringLocation = s->QSidctBufferLocation;
    ibSize = s->QSidctIBBufferSizeBytes;
    ibLocation = s->QSidctIndirectBufferLocation;
  }
  lengthAlignment = 32;
  ringAlignment = 64;
  ibMode = 1;
  fenceSize = 2;
}

CmmqsAvpQueue::CmmqsAvpQueue(CmmqsDevice* owner) : CmmqsLeastEngine(CMMQS_QUEUE_AVP) {
  device = owner;
  if (const CmmqsSettings* s = settingsOf(owner)) {
    ringSize = s->QSAVPRingBufferSizeBytes;
    ringLocation = s->QSAVPRingBufferLocation;
    ibSize = s->QSAVPIBBufferSizeBytes;
    ibLocation = s->QSAVPIndirectBufferLocation;
  }
  ringAlignment = 64;
  ibMode = 1;
  fenceSize = 4;
}

CmmqsVidblkChipQueue::CmmqsVidblkChipQueue(CmmqsDevice* owner, bool second) : CmmqsLeastEngine(owner) {
  secondLine = second;
  ibMode = 1;
}

// The second-line class tries its configured location alone.
void CmmqsVidblkChipQueue::GetIbLocations(ULONG* codes) {
  CmmqsQueue::GetIbLocations(codes);
  if (secondLine) codes[1] = CMMQS_POOL_NONE;
}

void CmmqsVidblkChipQueue::GetRingLocations(ULONG* codes) {
  CmmqsQueue::GetRingLocations(codes);
  if (secondLine) codes[1] = CMMQS_POOL_NONE;
}

CmmqsDrmdmaChipQueue::CmmqsDrmdmaChipQueue(CmmqsDevice* owner, ULONG chipLine) : CmmqsLeastEngine(owner) {
  line = chipLine;
  ibMode = 1;
  fenceSize = 4;
  packetSize = 8;
  fillerSize = 1;
  syncExtra = 1;
  if (chipLine == 1) {
    packetModulus = 8;
    packetEndOffset = 0;
    headSize = 0;
    sizeFields[0] = sizeFields[1] = 0;
  } else {
    packetModulus = 32;
    packetEndOffset = 16;
    ringAlignment = 32;
    headSize = 256;
    sizeFields[0] = 16;
    sizeFields[1] = 8;
  }
}

namespace {

template <typename T, typename... Args>
bool add(CmmqsChip* chip, Args... args) {
  CmmqsDevice* device = chip->header.device;
  T* queue = pCmmqsNewQueue<T>(device ? device->memoryManager : nullptr, device, args...);
  if (!queue) return false;  // skipped; the chip goes on with the next one
  vCmmqsAppendQueue(&chip->engineQueues, queue);
  return true;
}

void markAuxiliaryEngines(CmmqsChip* chip) {
  chip->writeBackFlags |= CMMQS_AUX_ENGINES;
  chip->state |= CMMQS_AUX_ENGINES;
}

}  // namespace

bool bCmmqsCreateEngineQueues(CmmqsChip* chip) {
  if (!chip || !chip->header.device) return false;
  switch (chip->line) {
    case CmmqsChipLine::A:
      if (chip->chipClass == CmmqsChipClass::Family71B) {
        markAuxiliaryEngines(chip);
        add<CmmqsIdctQueue>(chip, true);
        add<CmmqsVidblkChipQueue>(chip, false);
        add<CmmqsAvpQueue>(chip);
      } else if (chip->chipClass == CmmqsChipClass::Family75) {
        markAuxiliaryEngines(chip);
        add<CmmqsVidblkChipQueue>(chip, false);
      } else {
        add<CmmqsIdctQueue>(chip, false);
      }
      return add<CmmqsDrmdmaChipQueue>(chip, 1u);
    case CmmqsChipLine::B:
    case CmmqsChipLine::C:
      markAuxiliaryEngines(chip);
      add<CmmqsVidblkChipQueue>(chip, true);
      return add<CmmqsDrmdmaChipQueue>(chip, chip->line == CmmqsChipLine::B ? 2u : 3u);
  }
  return false;
}
