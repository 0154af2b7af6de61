// The layers' surface slots are not built for every family yet: the demonstration lays surfaces out
// linearly in the device's table copy, as the tests do.
#pragma once

struct DeviceRecord;

namespace demo {
// Puts the linear surface slots (create, finish, destroy, metadata) into the device's table.
void UseLinearSurfaceSlots(DeviceRecord* device);
}  // namespace demo
