// What the video-acceleration image stand-in lets a test read: its export "VidaccelTestState"
// (caller-pops, no arguments) answers this record.
#pragma once
#include "win/types.h"

namespace sim {

struct VidaccelState {
  ULONG ulInitCalls;      // hand-overs received
  ULONG ulServicesSize;   // word 0 of the services table
  ULONG ulEntriesSize;    // word 0 of the entry table at the hand-over
  ULONG_PTR ulLockWord;   // the services' device-lock word
  ULONG ulLiveObjects;    // objects made and not yet destroyed
  ULONG ulCreates[3];     // A, B, C
  ULONG ulDestroys[3];
  ULONG ulEventSetAnswer; // what the event-set service answered for a fresh event
  ULONG ulLastEventBits;  // entry 10's bits
  PVOID pLastDevice;      // the device of the last creation
  const ULONG_PTR* pServices;  // the image's copy of the services table (50 words)
};

using PFN_VIDACCEL_TEST_STATE = VidaccelState*(CDECLCALL*)();

}  // namespace sim
