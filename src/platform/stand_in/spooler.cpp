/*
 * Stands in for the spooler calls over the installed description of virtual printers: listing
 * printers into one caller buffer, opening and closing printer handles, building and merging
 * DEVMODEs, and answering paper capabilities. Open printer handles and LocalAlloc blocks each live
 * in a set under one mutex, so resource_counts can report them and ClosePrinter and LocalFree can
 * refuse pointers they did not hand out. Each call first looks up its injected result on the
 * printer or the description, which makes it fail with that error code or return that value.
 * DocumentPropertiesW starts from the driver's default image, merges the caller's DEVMODE into it,
 * then writes no more bytes than the allowed limit.
 */
#include "platform/stand_in/spooler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/stand_in/virtual_printers.h"
#include "platform/wide_text.h"

namespace vlm_stand_in {
namespace {

// What an OpenPrinterW handle points at. It keeps the description it was opened on alive.
struct OpenedPrinter {
  // Held so that `printer`, which points into this description's printers, stays valid after
  // another description is installed.
  std::shared_ptr<const Description> description;
  const VirtualPrinter* printer;
};

// The handle and block values handed out are these very pointers, so a lookup in the sets tells a
// live handle from a stale or foreign one.
struct State {
  std::mutex mutex;
  std::unordered_set<OpenedPrinter*> printers;
  std::unordered_set<void*> blocks;
};

// A function-local static, so it is built on first use and its construction is thread-safe.
State& state() {
  static State instance;
  return instance;
}

// Returns a copy taken under the lock; the copied shared_ptr keeps the description alive even if
// ClosePrinter deletes the handle meanwhile.
std::optional<OpenedPrinter> lookup(HANDLE handle) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  auto it = st.printers.find(static_cast<OpenedPrinter*>(handle));
  if (it == st.printers.end()) return std::nullopt;
  return **it;
}

// The transparent comparator lets a string_view key be looked up without building a std::string;
// nullopt means no injected result.
std::optional<std::int64_t> injected(
    const std::map<std::string, std::int64_t, std::less<>>& results, std::string_view key) {
  auto it = results.find(key);
  if (it == results.end()) return std::nullopt;
  return it->second;
}

constexpr std::size_t kDevmodeSize = sizeof(DEVMODEW);
// A DEVMODE shorter than this does not reach dmPrintQuality and cannot be merged.
constexpr std::size_t kFieldsEnd = offsetof(DEVMODEW, dmPrintQuality) + sizeof(short);
// The fields the default image claims to carry; DM_PAPERWIDTH and DM_PAPERLENGTH are added only
// when a DMPAPER_USER input is merged.
constexpr DWORD kDefaultFields = DM_ORIENTATION | DM_PAPERSIZE | DM_SCALE | DM_COPIES |
                                 DM_DEFAULTSOURCE | DM_PRINTQUALITY | DM_COLOR | DM_DUPLEX |
                                 DM_YRESOLUTION | DM_FORMNAME;

// Copies at most 31 characters and zero-fills the rest, so the 32-slot name ends in a zero; a
// 40-character name keeps its first 31.
void copy_name(WCHAR (&slot)[32], std::u16string_view text) {
  std::fill(std::begin(slot), std::end(slot), WCHAR{0});
  const auto n = std::min<std::size_t>(text.size(), 31);
  std::copy_n(text.begin(), n, slot);
}

// A null paper leaves dm untouched. Sizes are clamped into short's range, so 40000 tenths of a
// millimetre becomes 32767 and a negative one 0; a paper without a name gets an empty form name.
void set_paper(DEVMODEW& dm, const VirtualPaper* paper) {
  if (paper == nullptr) return;
  dm.dmPaperSize = static_cast<short>(paper->id);
  dm.dmPaperWidth = static_cast<short>(std::clamp<std::int32_t>(paper->width, 0, 32767));
  dm.dmPaperLength = static_cast<short>(std::clamp<std::int32_t>(paper->length, 0, 32767));
  copy_name(dm.dmFormName, paper->name.value_or(u""));
}

// The driver's full default DEVMODE: 220 public bytes, then driver_extra private bytes.
std::vector<std::byte> default_devmode(const VirtualPrinter& printer) {
  // Public bytes first, then driver_extra private bytes; both parts are filled in below.
  std::vector<std::byte> bytes(kDevmodeSize + printer.driver_extra);
  DEVMODEW dm{};
  const auto name = vlm_print_server::platform::to_wide(printer.name.value_or(""));
  copy_name(dm.dmDeviceName, std::u16string_view(name.data(), name.size()));
  dm.dmSpecVersion = 0x0401;
  dm.dmDriverVersion = 0x0100;
  dm.dmSize = kDevmodeSize;
  dm.dmDriverExtra = printer.driver_extra;
  dm.dmFields = kDefaultFields;
  dm.dmOrientation = printer.default_orientation;
  dm.dmPaperSize = static_cast<short>(printer.default_paper);
  // When the default paper is listed this also fills width, length and form name; otherwise they
  // stay zero and empty from the zeroed dm.
  set_paper(dm, printer.find_paper(printer.default_paper));
  dm.dmScale = 100;
  dm.dmCopies = 1;
  dm.dmDefaultSource = 15;  // DMBIN_FORMSOURCE
  dm.dmPrintQuality = printer.default_quality;
  dm.dmColor = 1;   // DMCOLOR_MONOCHROME
  dm.dmDuplex = 1;  // DMDUP_SIMPLEX
  dm.dmYResolution = static_cast<short>(printer.dpi_y);
  std::memcpy(bytes.data(), &dm, kDevmodeSize);
  // A recognisable pattern, so that tests can tell the driver's private bytes apart.
  for (std::size_t i = 0; i < printer.driver_extra; ++i)
    bytes[kDevmodeSize + i] = static_cast<std::byte>(0xA0 + (i & 0x3F));
  return bytes;
}

// Merges the fields the input names into the default image and corrects what this driver does
// not support. False when the input is too short to read.
bool merge(std::vector<std::byte>& image, const VirtualPrinter& printer, const DEVMODEW* input,
           std::size_t limit) {
  // Only dmSize and dmDriverExtra are read in place, by memcpy at their offsets; the rest of the
  // input is read only after the size checks pass.
  WORD in_size = 0;
  WORD in_extra = 0;
  std::memcpy(&in_size, reinterpret_cast<const std::byte*>(input) + offsetof(DEVMODEW, dmSize),
              sizeof in_size);
  std::memcpy(&in_extra,
              reinterpret_cast<const std::byte*>(input) + offsetof(DEVMODEW, dmDriverExtra),
              sizeof in_extra);
  // The limit is the caller-visible length, which DocumentPropertiesW.size can shrink, so an
  // injected short size makes the merge fail here.
  if (in_size < kFieldsEnd || in_size > kDevmodeSize || limit < kFieldsEnd) return false;
  // Copies only what both the input's dmSize and the limit cover; whatever lies beyond stays zero
  // in `in`.
  const std::size_t public_bytes = std::min<std::size_t>(in_size, limit);
  DEVMODEW in{};
  std::memcpy(&in, input, public_bytes);

  // Starts from the default image, so every field the input does not name keeps the driver's
  // default.
  DEVMODEW out;
  std::memcpy(&out, image.data(), kDevmodeSize);
  const DWORD fields = in.dmFields;
  if (fields & DM_ORIENTATION) {
    // An orientation other than portrait or landscape falls back to the printer's default.
    const bool known =
        in.dmOrientation == DMORIENT_PORTRAIT || in.dmOrientation == DMORIENT_LANDSCAPE;
    out.dmOrientation = known ? in.dmOrientation : printer.default_orientation;
  }
  if (fields & DM_PAPERSIZE) {
    // For a user paper the size is taken only when both width and length are positive; otherwise
    // the default paper's size stays beside the DMPAPER_USER number, and the form name is cleared.
    if (in.dmPaperSize == DMPAPER_USER) {
      out.dmPaperSize = DMPAPER_USER;
      if (in.dmPaperWidth > 0 && in.dmPaperLength > 0) {
        out.dmPaperWidth = in.dmPaperWidth;
        out.dmPaperLength = in.dmPaperLength;
      }
      copy_name(out.dmFormName, u"");
      out.dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
    } else if (const auto* paper = printer.find_paper(static_cast<std::uint16_t>(in.dmPaperSize))) {
      set_paper(out, paper);
    }
    // An unknown paper number keeps the default paper already in the image.
  }
  if (fields & DM_PRINTQUALITY)
    out.dmPrintQuality =
        printer.supports_quality(in.dmPrintQuality) ? in.dmPrintQuality : printer.default_quality;
  // dmCopies is read only when the copied bytes reach it; values outside 1..999, such as 0 or
  // 1000, become 1.
  if (fields & DM_COPIES && public_bytes > offsetof(DEVMODEW, dmCopies))
    out.dmCopies = (in.dmCopies >= 1 && in.dmCopies <= 999) ? in.dmCopies : 1;
  std::memcpy(image.data(), &out, kDevmodeSize);

  // The input's private bytes are the driver's own when they have the driver's size.
  if (in_size == kDevmodeSize && in_extra == printer.driver_extra && limit > kDevmodeSize) {
    // Copies no more private bytes than the limit leaves; any not copied keep the driver's
    // pattern.
    const std::size_t n = std::min<std::size_t>(in_extra, limit - kDevmodeSize);
    std::memcpy(image.data() + kDevmodeSize,
                reinterpret_cast<const std::byte*>(input) + kDevmodeSize, n);
  }
  return true;
}

// Writes the image into a caller's buffer of `limit` bytes; a short buffer gets a DEVMODE whose
// dmSize and dmDriverExtra say how much of it is there.
void write_devmode(std::vector<std::byte> image, DEVMODEW* out, std::size_t limit) {
  // When the image is cut short but still holds dmDriverExtra, both header fields are rewritten to
  // describe what is there: with 16 private bytes and a limit of kDevmodeSize + 4, dmSize becomes
  // kDevmodeSize and dmDriverExtra 4; a limit below kDevmodeSize gives dmSize = limit and
  // dmDriverExtra 0.
  const std::size_t n = std::min(limit, image.size());
  if (n < image.size() && n >= offsetof(DEVMODEW, dmDriverExtra) + sizeof(WORD)) {
    const WORD size = static_cast<WORD>(std::min(n, kDevmodeSize));
    const WORD extra = static_cast<WORD>(n - size);
    std::memcpy(image.data() + offsetof(DEVMODEW, dmSize), &size, sizeof size);
    std::memcpy(image.data() + offsetof(DEVMODEW, dmDriverExtra), &extra, sizeof extra);
  }
  std::memcpy(out, image.data(), n);
}

// has_name separates a nameless printer, which gets a null pPrinterName and costs no bytes, from
// one with an empty name, which costs one WCHAR.
struct EnumText {
  std::u16string printer_name;
  bool has_name = false;
  std::u16string port_name;
  std::u16string driver_name;
};

std::u16string wide(std::string_view text) {
  const auto w = vlm_print_server::platform::to_wide(text);
  return std::u16string(w.begin(), w.end());
}

// The printer that appears in the description between a size query and the fill when
// EnumPrintersW.printer_added is injected, with one A4 paper of 2100 by 2970 tenths of a
// millimetre.
VirtualPrinter added_printer() {
  VirtualPrinter printer;
  printer.name = "Printer Added Meanwhile";
  printer.driver_name = "Generic Driver";
  printer.papers = {{9, u"A4", 2100, 2970}};
  printer.default_paper = 9;
  return printer;
}

}  // namespace

// Counts open printer handles and live LocalAlloc blocks, read under the lock.
ResourceCounts resource_counts() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  return {st.printers.size(), st.blocks.size()};
}

}  // namespace vlm_stand_in

using namespace vlm_stand_in;

// A zero-byte request still allocates one byte, so the call returns a distinct pointer that
// LocalFree accepts; with LMEM_ZEROINIT only the requested bytes are cleared.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  void* block = std::malloc(uBytes == 0 ? 1 : uBytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (uFlags & LMEM_ZEROINIT) std::memset(block, 0, uBytes);
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.blocks.insert(block);
  return block;
}

// Null is a no-op that returns null. An unrecorded pointer is returned unchanged with
// ERROR_INVALID_HANDLE; a recorded one is unlisted under the lock, then freed outside it.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (hMem == nullptr) return nullptr;
  auto& st = state();
  {
    std::lock_guard lock(st.mutex);
    if (st.blocks.erase(hMem) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
  }
  std::free(hMem);
  return nullptr;
}

// Two-call protocol: the bytes needed for the entry array plus all strings are counted first, and
// a null or short buffer gets that count and ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI EnumPrintersW(DWORD Flags, LPWSTR Name, DWORD Level, LPBYTE pPrinterEnum, DWORD cbBuf,
                          LPDWORD pcbNeeded, LPDWORD pcReturned) {
  if (pcbNeeded == nullptr || pcReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pcbNeeded = 0;
  *pcReturned = 0;
  if (Level != 2) {
    SetLastError(ERROR_INVALID_LEVEL);
    return FALSE;
  }
  // Only the local machine, given as a null or empty name, is enumerated.
  if (Name != nullptr && *Name != 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  const auto description = current();
  if (auto code = injected(description->results, "EnumPrintersW")) {
    SetLastError(static_cast<DWORD>(*code));
    return FALSE;
  }

  std::vector<const VirtualPrinter*> listed;
  for (const auto& printer : description->printers) {
    // Connections are listed only with PRINTER_ENUM_CONNECTIONS and other printers only with
    // PRINTER_ENUM_LOCAL, so Flags with just LOCAL skips every connection.
    const bool wanted = printer.connection ? (Flags & PRINTER_ENUM_CONNECTIONS) != 0
                                           : (Flags & PRINTER_ENUM_LOCAL) != 0;
    if (wanted) listed.push_back(&printer);
  }
  std::vector<EnumText> texts;
  std::size_t needed = listed.size() * sizeof(PRINTER_INFO_2W);
  const std::u16string processor = u"winprint";
  const std::u16string datatype = u"RAW";
  for (const auto* printer : listed) {
    EnumText t;
    t.has_name = printer->name.has_value();
    if (t.has_name) t.printer_name = wide(*printer->name);
    t.port_name = printer->connection ? u"" : u"USB001";
    t.driver_name = wide(printer->driver_name);
    // Each string costs its length plus one: a printer "P1" on USB001 with driver "Generic Driver"
    // needs 3 + 7 + 15 + 9 (winprint) + 4 (RAW) = 38 WCHARs after its entry.
    needed +=
        sizeof(WCHAR) * ((t.has_name ? t.printer_name.size() + 1 : 0) + t.port_name.size() + 1 +
                         t.driver_name.size() + 1 + processor.size() + 1 + datatype.size() + 1);
    texts.push_back(std::move(t));
  }

  if (pPrinterEnum == nullptr || cbBuf < needed) {
    *pcbNeeded = static_cast<DWORD>(needed);
    // With nothing listed the call succeeds with zero bytes and zero entries, whatever the buffer.
    if (needed == 0) return TRUE;
    // The printer is added once, since the key is erased from the new description; the caller's
    // next call then needs more bytes than it was told.
    if (injected(description->results, "EnumPrintersW.printer_added")) {
      Description grown = *description;
      grown.results.erase("EnumPrintersW.printer_added");
      grown.printers.push_back(added_printer());
      install(std::move(grown));
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }

  // The entries sit at the start of the buffer, and the strings are packed right after the whole
  // array.
  auto* entries = reinterpret_cast<PRINTER_INFO_2W*>(pPrinterEnum);
  auto* cursor = reinterpret_cast<WCHAR*>(pPrinterEnum + listed.size() * sizeof(PRINTER_INFO_2W));
  // Copies the text and its terminating zero, advances the cursor, and returns where the text
  // starts.
  auto put = [&cursor](const std::u16string& text) {
    WCHAR* start = cursor;
    std::copy(text.begin(), text.end(), cursor);
    cursor += text.size();
    *cursor++ = 0;
    return start;
  };
  for (std::size_t i = 0; i < listed.size(); ++i) {
    PRINTER_INFO_2W entry{};
    entry.pPrinterName = texts[i].has_name ? put(texts[i].printer_name) : nullptr;
    entry.pPortName = put(texts[i].port_name);
    entry.pDriverName = put(texts[i].driver_name);
    entry.pPrintProcessor = put(processor);
    entry.pDatatype = put(datatype);
    entry.Attributes = listed[i]->connection ? PRINTER_ATTRIBUTE_NETWORK : PRINTER_ATTRIBUTE_LOCAL;
    entry.Priority = 1;
    entry.DefaultPriority = 1;
    std::memcpy(&entries[i], &entry, sizeof entry);
  }
  *pcbNeeded = static_cast<DWORD>(needed);
  *pcReturned = static_cast<DWORD>(listed.size());
  return TRUE;
}

// The name is converted with from_wide and resolved in the current description; the handle is a
// heap OpenedPrinter sharing that description.
BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, LPHANDLE phPrinter, LPPRINTER_DEFAULTSW) {
  if (phPrinter == nullptr || pPrinterName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phPrinter = nullptr;
  auto description = current();
  const auto* printer =
      description->find_printer(vlm_print_server::platform::from_wide(pPrinterName));
  if (printer == nullptr) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  // A printer-level injected failure returns before anything is allocated or recorded.
  if (auto code = injected(printer->results, "OpenPrinterW")) {
    SetLastError(static_cast<DWORD>(*code));
    return FALSE;
  }
  auto* opened = new OpenedPrinter{std::move(description), printer};
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.printers.insert(opened);
  *phPrinter = opened;
  return TRUE;
}

// The handle is unlisted under the lock first, so a second close of it fails with
// ERROR_INVALID_HANDLE. The injected result is read before delete, and the handle is released even
// when that result reports failure.
BOOL WINAPI ClosePrinter(HANDLE hPrinter) {
  auto* opened = static_cast<OpenedPrinter*>(hPrinter);
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    if (st.printers.erase(opened) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  const auto code = injected(opened->printer->results, "ClosePrinter");
  delete opened;
  if (code) {
    SetLastError(static_cast<DWORD>(*code));
    return FALSE;
  }
  return TRUE;
}

LONG WINAPI DocumentPropertiesW(HWND, HANDLE hPrinter, LPWSTR, PDEVMODEW pDevModeOutput,
                                PDEVMODEW pDevModeInput, DWORD fMode) {
  const auto opened = lookup(hPrinter);
  if (!opened) {
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  const VirtualPrinter& printer = *opened->printer;
  const std::size_t full = kDevmodeSize + printer.driver_extra;
  std::size_t limit = full;
  const auto size_answer = injected(printer.results, "DocumentPropertiesW.size");
  // An injected size only shrinks the limit, and only when it is positive and below the full size.
  if (size_answer && *size_answer > 0 && static_cast<std::size_t>(*size_answer) < full)
    limit = static_cast<std::size_t>(*size_answer);

  // A size query returns the injected size as it stands, even a negative or larger one, else the
  // full size.
  if (fMode == 0) return size_answer ? static_cast<LONG>(*size_answer) : static_cast<LONG>(full);
  if (fMode & DM_IN_PROMPT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
  }
  // Without DM_OUT_BUFFER nothing is read or written and the answer is IDOK.
  if (!(fMode & DM_OUT_BUFFER)) return IDOK;
  if (pDevModeOutput == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }

  auto image = default_devmode(printer);
  LONG answer = IDOK;
  if (fMode & DM_IN_BUFFER) {
    if (pDevModeInput == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
    if (auto code = injected(printer.results, "DocumentPropertiesW.merge")) {
      // A negative injected result is returned before anything is merged or written; any other
      // value becomes the answer while the merge still runs.
      if (*code < 0) return static_cast<LONG>(*code);
      answer = static_cast<LONG>(*code);
    }
    if (!merge(image, printer, pDevModeInput, limit)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return -1;
    }
  } else if (auto code = injected(printer.results, "DocumentPropertiesW.fill")) {
    if (*code < 0) return static_cast<LONG>(*code);
    answer = static_cast<LONG>(*code);
  }
  // The default image is written when no input was merged.
  write_devmode(std::move(image), pDevModeOutput, limit);
  return answer;
}

// Only DC_PAPERS, DC_PAPERSIZE and DC_PAPERNAMES are answered; the DEVMODE argument is ignored.
int WINAPI DeviceCapabilitiesW(LPCWSTR pDevice, LPCWSTR, WORD fwCapability, LPWSTR pOutput,
                               const DEVMODEW*) {
  if (pDevice == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  const auto description = current();
  const auto* printer = description->find_printer(vlm_print_server::platform::from_wide(pDevice));
  if (printer == nullptr) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return -1;
  }
  std::string key;
  switch (fwCapability) {
    case DC_PAPERS:
      key = "DC_PAPERS";
      break;
    case DC_PAPERSIZE:
      key = "DC_PAPERSIZE";
      break;
    case DC_PAPERNAMES:
      key = "DC_PAPERNAMES";
      break;
    default:
      SetLastError(ERROR_NOT_SUPPORTED);
      return -1;
  }
  const auto& papers = printer->papers;
  std::size_t count = papers.size();
  int answer = static_cast<int>(count);
  // The ".fill" key is tried when an output buffer is given, ".count" when not, then the bare key.
  // With 5 papers, DC_PAPERS.count = 3 returns 3; DC_PAPERS.fill = 3 writes and returns 3; an
  // injected 8 returns 8 but writes only 5.
  auto code = injected(printer->results, key + (pOutput ? ".fill" : ".count"));
  if (!code) code = injected(printer->results, key);
  if (code) {
    if (*code < 0) return static_cast<int>(*code);
    answer = static_cast<int>(*code);
    count = std::min<std::size_t>(count, static_cast<std::size_t>(*code));
  }
  if (pOutput == nullptr) return answer;

  // Elements are a WORD per paper number, a POINT per size in tenths of a millimetre, or a
  // 64-WCHAR slot per name.
  for (std::size_t i = 0; i < count; ++i) {
    const auto& paper = papers[i];
    switch (fwCapability) {
      case DC_PAPERS: {
        const WORD id = paper.id;
        std::memcpy(reinterpret_cast<std::byte*>(pOutput) + i * sizeof(WORD), &id, sizeof id);
        break;
      }
      case DC_PAPERSIZE: {
        const POINT size{paper.width, paper.length};
        std::memcpy(reinterpret_cast<std::byte*>(pOutput) + i * sizeof(POINT), &size, sizeof size);
        break;
      }
      case DC_PAPERNAMES: {
        // Each slot is zero-filled first; a name is cut to 64 characters, and one of 64 or more
        // leaves no zero in its slot.
        WCHAR* slot = pOutput + i * 64;
        std::fill_n(slot, 64, WCHAR{0});
        if (paper.name)
          std::copy_n(paper.name->begin(), std::min<std::size_t>(paper.name->size(), 64), slot);
        break;
      }
    }
  }
  return answer;
}
