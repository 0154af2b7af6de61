// What the hardware-layer tests share: a bare device record's deleter and a registry the settings
// reader can be handed.
#pragma once
#include <cstring>
#include <map>
#include <string>

#include "core/device_record.h"
#include "win/types.h"

struct HwlDeviceFreer {
  void operator()(DeviceRecord* d) const { ::operator delete(d); }
};

// Registry values by name, as the settings reader's callback answers them.
inline std::map<std::string, std::string> g_registry;
inline BOOL ReadRegistry(void*, PCSTR key, char* text, ULONG chars) {
  auto it = g_registry.find(key);
  if (it == g_registry.end()) return FALSE;
  std::strncpy(text, it->second.c_str(), chars - 1);
  text[chars - 1] = 0;
  return TRUE;
}
