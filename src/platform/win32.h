#pragma once
// The one way product code reaches Windows names. On Windows these are the SDK's own declarations;
// elsewhere the stand-in in stand_in/ declares the subset this program uses, under the same names.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winspool.h>
#include <objbase.h>
#include <wincodec.h>
#else
#include "platform/stand_in/windows_types.h"
#include "platform/stand_in/spooler.h"
#include "platform/stand_in/gdi.h"
#include "platform/stand_in/com.h"
#endif

#include "platform/wide_text.h"
