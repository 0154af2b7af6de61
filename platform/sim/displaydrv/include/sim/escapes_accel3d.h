// The display driver stand-in's answers to accel3d's escapes beyond creation, and its display events.
#pragma once
#include "sim/board.h"
#include "win/types.h"

namespace sim {

class Accel3dHost;

// Answers one escape sub-function; ERROR_NOT_SUPPORTED for those it does not know.
ULONG AnswerAccel3dEscape(const Accel3dHost* host, const Board& board, ULONG subFunction, const void* in,
                          ULONG inSize, PVOID out, ULONG outSize);
// Sends `bits` to every registration of the host whose mask has one of them: the callback runs on a
// thread of the display driver's own, and this waits for it. Answers how many callbacks ran.
ULONG FireDisplayEvent(const Accel3dHost* host, ULONG bits);
size_t DisplayEventRegistrations(const Accel3dHost* host);
void ForgetDisplayEvents(const Accel3dHost* host);

}  // namespace sim
