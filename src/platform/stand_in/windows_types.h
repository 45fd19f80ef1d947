/*
 * Gives builds outside Windows the Windows scalar and handle types, error codes, memory flags and
 * the DEVMODEW layout under their Windows names, so product code compiles against one set of
 * declarations on every platform. The empty WINAPI, CALLBACK and STDMETHODCALLTYPE macros let
 * declarations keep their Windows spelling. The static_asserts pin DEVMODEW to 220 bytes and to
 * its key field offsets, so a driver buffer (220 public bytes, then dmDriverExtra private ones) is
 * read at the same places as on Windows. GetLastError, SetLastError, LocalAlloc and LocalFree are
 * only declared here, for the program to call.
 */
#pragma once
// Stand-in for the basic Windows types, written from their documented sizes and meanings.
// Only what this program uses; each name means what it means on Windows.

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define STDMETHODCALLTYPE

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::int32_t INT;
typedef std::uint32_t UINT;
typedef std::int16_t SHORT;
typedef std::uint16_t USHORT;
// BOOL is an int, not a bool: TRUE and FALSE are 1 and 0, and any nonzero value counts as true.
typedef int BOOL;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
// WCHAR is char16_t, so a wide unit is 16 bits here as on Windows, even though wchar_t on Linux is
// 32 bits; WideString is built on it.
typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef std::int32_t HRESULT;
typedef std::size_t SIZE_T;
typedef DWORD ACCESS_MASK;
typedef void* PSECURITY_DESCRIPTOR;

// Handles are opaque pointers; HWND and HDC point to distinct incomplete structs, so the compiler
// keeps them apart from each other and from HANDLE.
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef HANDLE HLOCAL;
struct HWND__;
typedef HWND__* HWND;
struct HDC__;
typedef HDC__* HDC;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Success is a sign test: S_FALSE (1) still counts as succeeded, and any value with the top bit
// set counts as failed.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

// System error codes used by the program.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_OPEN_FAILED = 110;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD code);

// Local memory blocks (LMEM_FIXED: the handle is the block's address). The stand-in counts the
// blocks that are still allocated, so tests can show that none leaks.
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
// LPTR is 0x0040: a fixed block whose handle is its address, filled with zeros.
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success; the handle itself when it is not a live block.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// POINTL and POINT share one layout of two 32-bit LONGs; POINTL sits inside DEVMODEW, and POINT is
// the element that DC_PAPERSIZE fills in media_sizes.
struct POINTL {
  LONG x;
  LONG y;
};

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

// The documented DEVMODEW layout: 220 bytes, followed in a driver's buffer by dmDriverExtra
// private bytes.
typedef struct _devicemodeW {
  WCHAR dmDeviceName[32];
  WORD dmSpecVersion;
  WORD dmDriverVersion;
  WORD dmSize;
  WORD dmDriverExtra;
  DWORD dmFields;
  // This union overlays the printer fields (eight shorts, 16 bytes) with the display fields
  // (POINTL plus two DWORDs, also 16 bytes), so both views start at offset 76 and neither one
  // changes the struct's size.
  union {
    struct {
      short dmOrientation;
      short dmPaperSize;
      short dmPaperLength;
      short dmPaperWidth;
      short dmScale;
      short dmCopies;
      short dmDefaultSource;
      short dmPrintQuality;
    };
    struct {
      POINTL dmPosition;
      DWORD dmDisplayOrientation;
      DWORD dmDisplayFixedOutput;
    };
  };
  short dmColor;
  short dmDuplex;
  short dmYResolution;
  short dmTTOption;
  short dmCollate;
  WCHAR dmFormName[32];
  WORD dmLogPixels;
  DWORD dmBitsPerPel;
  DWORD dmPelsWidth;
  DWORD dmPelsHeight;
  union {
    DWORD dmDisplayFlags;
    DWORD dmNup;
  };
  DWORD dmDisplayFrequency;
  DWORD dmICMMethod;
  DWORD dmICMIntent;
  DWORD dmMediaType;
  DWORD dmDitherType;
  DWORD dmReserved1;
  DWORD dmReserved2;
  DWORD dmPanningWidth;
  DWORD dmPanningHeight;
} DEVMODEW, *PDEVMODEW, *LPDEVMODEW;

// A failed assert means padding or a field type drifted; e.g. dmFields at 72 is 64 bytes of device
// name plus four WORDs, and dmFormName at 102 follows five shorts that start at dmColor, 92.
static_assert(sizeof(DEVMODEW) == 220);
static_assert(offsetof(DEVMODEW, dmSize) == 68);
static_assert(offsetof(DEVMODEW, dmFields) == 72);
static_assert(offsetof(DEVMODEW, dmOrientation) == 76);
static_assert(offsetof(DEVMODEW, dmPaperSize) == 78);
static_assert(offsetof(DEVMODEW, dmPaperLength) == 80);
static_assert(offsetof(DEVMODEW, dmPaperWidth) == 82);
static_assert(offsetof(DEVMODEW, dmPrintQuality) == 90);
static_assert(offsetof(DEVMODEW, dmYResolution) == 96);
static_assert(offsetof(DEVMODEW, dmFormName) == 102);
static_assert(offsetof(DEVMODEW, dmPanningHeight) == 216);

// dmFields bits.
constexpr DWORD DM_ORIENTATION = 0x00000001;
// Each bit says that the DEVMODEW member it names carries a value; the member should only be read
// when its bit is set.
constexpr DWORD DM_PAPERSIZE = 0x00000002;
constexpr DWORD DM_PAPERLENGTH = 0x00000004;
constexpr DWORD DM_PAPERWIDTH = 0x00000008;
constexpr DWORD DM_SCALE = 0x00000010;
constexpr DWORD DM_COPIES = 0x00000100;
constexpr DWORD DM_DEFAULTSOURCE = 0x00000200;
constexpr DWORD DM_PRINTQUALITY = 0x00000400;
constexpr DWORD DM_COLOR = 0x00000800;
constexpr DWORD DM_DUPLEX = 0x00001000;
constexpr DWORD DM_YRESOLUTION = 0x00002000;
constexpr DWORD DM_FORMNAME = 0x00010000;

constexpr short DMORIENT_PORTRAIT = 1;
constexpr short DMORIENT_LANDSCAPE = 2;

// The DMRES_ values are negative so that dmPrintQuality can also hold a positive dots-per-inch
// value in the same short.
constexpr short DMRES_DRAFT = -1;
constexpr short DMRES_LOW = -2;
constexpr short DMRES_MEDIUM = -3;
constexpr short DMRES_HIGH = -4;

constexpr short DMPAPER_LETTER = 1;
constexpr short DMPAPER_A4 = 9;
// DMPAPER_USER marks a custom size given by dmPaperLength and dmPaperWidth instead of a predefined
// paper number.
constexpr short DMPAPER_USER = 256;

// DocumentPropertiesW modes.
constexpr DWORD DM_OUT_BUFFER = 2;
// The modes are bit flags and combine, e.g. DM_IN_BUFFER | DM_OUT_BUFFER is 10.
constexpr DWORD DM_IN_PROMPT = 4;
constexpr DWORD DM_IN_BUFFER = 8;
