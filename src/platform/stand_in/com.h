#pragma once
// Stand-in declarations (filled in with the module that first needs them).

#include "platform/stand_in/windows_types.h"
