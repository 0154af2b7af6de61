// The record dispatch slot 9 fills: the device core's 396-byte caps request.
#pragma once
#include "core/hal_info.h"

using HwlHalInfo = HalCapsRequest;
