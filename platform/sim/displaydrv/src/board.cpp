#include "sim/board.h"
