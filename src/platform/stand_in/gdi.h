#pragma once
// Stand-in for the GDI subset this program prints with: printer device contexts on the virtual
// printers of the installed description (vlm_stand_in::current()), one document of pages per DC,
// and StretchDIBits drawing into a real page bitmap. A finished document's pages become PNG files
// with a JSON record beside them.
//
// The device: the paper is dmPaperSize's paper of the printer (dmPaperWidth x dmPaperLength when
// dmPaperSize is DMPAPER_USER and both are positive; the printer's default paper when the number
// is unknown, or the first paper with a usable size), in the DEVMODE's orientation (landscape
// turns the paper, its resolution and the margins: the portrait top margin becomes the left one),
// at the DEVMODE's resolution (dmPrintQuality > 0 with DM_PRINTQUALITY, and dmYResolution > 0 with
// DM_YRESOLUTION; otherwise the printer's dpi). Sizes in device pixels are the tenths of a
// millimetre times the dpi / 254, rounded. Drawing is clipped to the printable area, whose origin
// is device (0, 0).
//
// Output: Description::output_dir, else default_output_dir(); one folder per printer; per job
// "<time>-<pid>-<n>.png" (further pages "-p2.png"...) and "<time>-<pid>-<n>.json". With DOCINFOW
// lpszOutput the page goes to that file and the record beside it (".json" appended). An aborted job
// writes nothing. Pages are written in the background after EndDoc (see flush_page_output); a page
// that cannot be written is missing from printed_jobs().
//
// Injected results (VirtualPrinter::results of the DC's printer, read when the DC is made;
// value = the call's result):
//   "CreateDCW"      0: no DC (null); -1: INVALID_HANDLE_VALUE; nothing is made either way
//   "StartDocW", "StartPage", "EndPage", "EndDoc", "AbortDoc", "StretchDIBits",
//   "SetStretchBltMode"
//                    the call does nothing and returns the value
//   "DeleteDC"       returns the value; the DC is still released (so leak counts stay exact)
//   "GetDeviceCaps.HORZRES" (and .VERTRES, .LOGPIXELSX, .LOGPIXELSY, .PHYSICALWIDTH,
//   .PHYSICALHEIGHT, .PHYSICALOFFSETX, .PHYSICALOFFSETY)
//                    GetDeviceCaps answers the value for that index (the page bitmap keeps the
//                    device's real size)

#include <filesystem>
#include <vector>

#include "platform/stand_in/windows_types.h"

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#endif

constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int PHYSICALWIDTH = 110;
constexpr int PHYSICALHEIGHT = 111;
constexpr int PHYSICALOFFSETX = 112;
constexpr int PHYSICALOFFSETY = 113;

constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

constexpr int SP_ERROR = -1;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD BI_RGB = 0;

typedef struct _DOCINFOW {
  int cbSize;
  LPCWSTR lpszDocName;
  LPCWSTR lpszOutput;
  LPCWSTR lpszDatatype;
  DWORD fwType;
} DOCINFOW, *LPDOCINFOW;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;
static_assert(sizeof(BITMAPINFOHEADER) == 40);

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO;

HDC WINAPI CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* devmode);
BOOL WINAPI DeleteDC(HDC hdc);
int WINAPI GetDeviceCaps(HDC hdc, int index);
int WINAPI StartDocW(HDC hdc, const DOCINFOW* info);
int WINAPI StartPage(HDC hdc);
int WINAPI EndPage(HDC hdc);
int WINAPI EndDoc(HDC hdc);
int WINAPI AbortDoc(HDC hdc);
int WINAPI SetStretchBltMode(HDC hdc, int mode);
// Source: 32-bit BI_RGB (blue, green, red, unused), bottom-up or top-down (negative biHeight);
// nearest-pixel scaling, mirrored for a negative destination width or height.
int WINAPI StretchDIBits(HDC hdc, int x_dest, int y_dest, int dest_width, int dest_height,
                         int x_src, int y_src, int src_width, int src_height, const void* bits,
                         const BITMAPINFO* info, UINT usage, DWORD rop);

namespace vlm_stand_in {

// Device contexts made by CreateDCW and not yet deleted.
long live_device_contexts();
// Documents started by StartDocW and neither ended nor aborted.
long open_documents();

// What one finished job wrote.
struct PrintedJob {
  std::vector<std::filesystem::path> pages;  // PNG files, in page order
  std::filesystem::path record;              // the JSON record
};
// The pages of finished jobs are written in the background (EndDoc returns once the job is
// handed over, as a spooler returns once it is spooled). Waits until every finished job is out.
void flush_page_output();
// The jobs written in this process, in the order they were written (waits for them first).
std::vector<PrintedJob> printed_jobs();

// The output folder when the description names none: "printed" in the set-up program's folder
// (program_folder_name()) of $XDG_DATA_HOME (else ~/.local/share, else the temporary folder);
// with no program set up, in a folder "vlm_stand_in" there.
std::filesystem::path default_output_dir();

}  // namespace vlm_stand_in
