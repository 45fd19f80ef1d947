/*
 * Holds each thread's last error code, zero until SetLastError sets it.
 */
#include "platform/stand_in/windows_types.h"

namespace {
thread_local DWORD last_error = 0;
}

DWORD WINAPI GetLastError() { return last_error; }
void WINAPI SetLastError(DWORD code) { last_error = code; }
