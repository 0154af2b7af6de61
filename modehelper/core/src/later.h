// Operations whose own code is still to come answer as an unavailable path does: reported, 31.
#pragma once
#include "frame.h"

#define MH_LATER(prefix, method)                                                                   \
  TalenError(destination, MH_TEXT(prefix, method, "Not available in this build"), ERROR_GEN_FAILURE) \
      .Report();                                                                                   \
  return ERROR_GEN_FAILURE
