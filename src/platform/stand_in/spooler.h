#pragma once
// The stand-in print spooler: the winspool calls this program makes, under their Windows names and
// with their documented behaviour, answered from the installed virtual printer description
// (virtual_printers.h).
//
// What each call does here:
// - EnumPrintersW: level 2 only, Name NULL only (the local machine). PRINTER_ENUM_LOCAL lists the
//   printers without "connection", PRINTER_ENUM_CONNECTIONS those with it, in description order.
//   A call without room (NULL buffer or cbBuf too small) fails with ERROR_INSUFFICIENT_BUFFER and
//   sets *pcbNeeded; with no printers it succeeds with 0 needed. The buffer is filled with the
//   entries first and the texts they point to after them. An unnamed printer gives an entry whose
//   pPrinterName is NULL.
// - OpenPrinterW: opens the first printer whose name equals the given one exactly; an unknown
//   name fails with ERROR_INVALID_PRINTER_NAME. Handles stay valid after a new description is
//   installed (each keeps the description it was opened on).
// - DocumentPropertiesW: mode 0 answers the size of the printer's DEVMODE (220 + driver_extra).
//   DM_OUT_BUFFER writes the printer's default DEVMODE, exactly that many bytes. DM_IN_BUFFER |
//   DM_OUT_BUFFER merges the fields named in the input's dmFields into the default and corrects
//   what the driver does not support: an unknown paper number gives the default paper (with its
//   width and length), a known one its own width and length, DMPAPER_USER keeps the input's
//   dmPaperWidth/dmPaperLength (when both are positive); an orientation other than portrait or
//   landscape, or a quality the printer does not offer, gives the default. The input's private
//   bytes are kept when its dmDriverExtra matches the driver's. Answers IDOK (1), or -1 for a
//   bad handle, a missing buffer or a DEVMODE too short to read.
// - DeviceCapabilitiesW: DC_PAPERS (WORD paper numbers), DC_PAPERSIZE (POINT width x length in
//   tenths of a millimetre), DC_PAPERNAMES (64-unit name slots, zero-padded; a paper without a
//   name gives an all-zero slot). Answers the paper count; -1 for an unknown printer or another
//   capability. With pOutput NULL only the count is answered.
//
// Injected results (VirtualPrinter::results, by key; the value replaces the call's answer):
// - "OpenPrinterW": the call fails; the value is the last error.
// - "ClosePrinter": the handle is closed, yet the call answers FALSE; the value is the last error.
// - "DocumentPropertiesW.size": the size query answers the value. The driver then never reads or
//   writes more than that many bytes of a DEVMODE (when it is positive and below the real size).
// - "DocumentPropertiesW.fill": the DM_OUT_BUFFER call answers the value; when negative it writes
//   nothing.
// - "DocumentPropertiesW.merge": the DM_IN_BUFFER | DM_OUT_BUFFER call answers the value; when
//   negative the buffers are left as they were.
// - "DC_PAPERS", "DC_PAPERSIZE", "DC_PAPERNAMES": every call for that capability answers the value;
//   with a suffix ".count" only calls without an output buffer, ".fill" only calls with one (the
//   suffixed key wins). A value of 0 or more writes that many entries at most; a negative one
//   writes nothing.
// Injected results of the description (Description::results):
// - "EnumPrintersW": every enumeration fails with the value as the last error and 0 needed (a
//   spooler that cannot be reached).
// - "EnumPrintersW.printer_added": after the next size query a printer ("Printer Added Meanwhile",
//   driver "Generic Driver") joins the installed description, as if it was installed between the
//   two calls; the description then no longer carries this key.

#include <cstddef>

#include "platform/stand_in/windows_types.h"

constexpr DWORD PRINTER_ENUM_DEFAULT = 0x00000001;
constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;

typedef struct _PRINTER_INFO_2W {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  LPDEVMODEW pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  PSECURITY_DESCRIPTOR pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
} PRINTER_INFO_2W, *PPRINTER_INFO_2W, *LPPRINTER_INFO_2W;

constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;
constexpr DWORD PRINTER_ATTRIBUTE_NETWORK = 0x00000010;

typedef struct _PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  LPDEVMODEW pDevMode;
  ACCESS_MASK DesiredAccess;
} PRINTER_DEFAULTSW, *PPRINTER_DEFAULTSW, *LPPRINTER_DEFAULTSW;

constexpr LONG IDOK = 1;

// DeviceCapabilitiesW capabilities.
constexpr WORD DC_PAPERS = 2;
constexpr WORD DC_PAPERSIZE = 3;
constexpr WORD DC_PAPERNAMES = 16;

BOOL WINAPI EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                          LPDWORD pcbNeeded, LPDWORD pcReturned);
BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW pDefault);
BOOL WINAPI ClosePrinter(HANDLE hPrinter);
LONG WINAPI DocumentPropertiesW(HWND hWnd, HANDLE hPrinter, LPWSTR pDeviceName,
                                PDEVMODEW pDevModeOutput, PDEVMODEW pDevModeInput, DWORD fMode);
int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR pPort, WORD fwCapability, LPWSTR pOutput,
                               const DEVMODEW* pDevMode);

namespace vlm_stand_in {

// What the stand-in holds for its callers right now; tests use it to show that nothing leaks.
struct ResourceCounts {
  std::size_t open_printers = 0;  // handles from OpenPrinterW not yet closed
  std::size_t local_blocks = 0;   // LocalAlloc blocks not yet freed (the enumeration buffers)
};
ResourceCounts resource_counts();

}  // namespace vlm_stand_in
