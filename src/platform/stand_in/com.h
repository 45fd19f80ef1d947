#pragma once
// Stand-in for the COM and Windows Imaging Component subset this program uses: apartments per
// thread, reference-counted interfaces as abstract classes, the WIC factory, decoder, frame and
// format converter (decoding is done by gdk-pixbuf: PNG, JPEG, BMP, GIF first frame, TIFF, ICO),
// the thread's error object, and FormatMessageW with the system texts of the codes these paths
// give.
//
// Injected results (Description::results, the description-wide map; value = the HRESULT to return):
//   "CoInitializeEx"            failure: the thread's apartment stays as it was
//   "CoCreateInstance"          the factory is not made; the out pointer is null
//   "CreateDecoderFromFilename", "GetFrame", "GetSize", "CreateFormatConverter",
//   "FormatConverter.Initialize", "QueryInterface" (on the converter), "CopyPixels"
//                               the call does nothing and returns the value; an out pointer stays
//                               null, so an injected S_OK gives "success without an object"
//   "<key>.error_info"          with one of the keys above: the injected failure also leaves an
//                               error object on the thread, whose description is
//                               "Injected failure of <key>" (value 1) or empty (value 0)
//   "GetSize.width", "GetSize.height"
//                               the frame and the converter claim this size (no pixels behind it:
//                               for tests of size limits that must fail before CopyPixels)
//
// Test accessors (namespace vlm_stand_in, bottom) count what is alive, so tests can prove that
// nothing leaks.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stand_in/windows_types.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID WICPixelFormatGUID;
typedef const GUID& REFWICPixelFormatGUID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

typedef WCHAR OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
struct HINSTANCE__;
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
struct IUnknown;
typedef IUnknown* LPUNKNOWN;

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT WINCODEC_ERR_WRONGSTATE = static_cast<HRESULT>(0x88982F04);
constexpr HRESULT WINCODEC_ERR_NOTINITIALIZED = static_cast<HRESULT>(0x88982F0C);
constexpr HRESULT WINCODEC_ERR_COMPONENTNOTFOUND = static_cast<HRESULT>(0x88982F50);
constexpr HRESULT WINCODEC_ERR_BADIMAGE = static_cast<HRESULT>(0x88982F60);
constexpr HRESULT WINCODEC_ERR_FRAMEMISSING = static_cast<HRESULT>(0x88982F62);
constexpr HRESULT WINCODEC_ERR_UNSUPPORTEDOPERATION = static_cast<HRESULT>(0x88982F81);

// A Win32 error code as an HRESULT (FACILITY_WIN32).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return static_cast<HRESULT>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD GENERIC_READ = 0x80000000u;

// {00000000-0000-0000-c000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IErrorInfo = {
    0x1cf2b120, 0x547d, 0x101b, {0x8e, 0x65, 0x08, 0x00, 0x2b, 0x2b, 0xd1, 0x19}};
inline constexpr CLSID CLSID_WICImagingFactory = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
inline constexpr IID IID_IWICImagingFactory = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
inline constexpr IID IID_IWICBitmapSource = {
    0x00000120, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr IID IID_IWICBitmapFrameDecode = {
    0x3b16811b, 0x6a43, 0x4ec9, {0xa8, 0x13, 0x3d, 0x93, 0x0c, 0x13, 0xb9, 0x40}};
inline constexpr IID IID_IWICBitmapDecoder = {
    0x9edde9e7, 0x8dee, 0x47ea, {0x99, 0xdf, 0xe6, 0xfa, 0xf2, 0xed, 0x44, 0xbf}};
inline constexpr IID IID_IWICFormatConverter = {
    0x00000301, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
inline constexpr GUID GUID_WICPixelFormat32bppBGRA = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};

enum WICDecodeOptions { WICDecodeMetadataCacheOnDemand = 0, WICDecodeMetadataCacheOnLoad = 1 };
enum WICBitmapDitherType { WICBitmapDitherTypeNone = 0, WICBitmapDitherTypeSolid = 0 };
enum WICBitmapPaletteType { WICBitmapPaletteTypeCustom = 0, WICBitmapPaletteTypeMedianCut = 1 };

struct WICRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;

 protected:
  ~IErrorInfo() = default;
};

struct IWICPalette;

struct IWICBitmapSource : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size,
                                               BYTE* buffer) = 0;

 protected:
  ~IWICBitmapSource() = default;
};

struct IWICBitmapFrameDecode : IWICBitmapSource {
 protected:
  ~IWICBitmapFrameDecode() = default;
};

struct IWICBitmapDecoder : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) = 0;

 protected:
  ~IWICBitmapDecoder() = default;
};

struct IWICFormatConverter : IWICBitmapSource {
  virtual HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source,
                                               REFWICPixelFormatGUID format,
                                               WICBitmapDitherType dither, IWICPalette* palette,
                                               double alpha_threshold_percent,
                                               WICBitmapPaletteType palette_type) = 0;

 protected:
  ~IWICFormatConverter() = default;
};

struct IWICImagingFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateDecoderFromFilename(LPCWSTR filename, const GUID* vendor,
                                                              DWORD access,
                                                              WICDecodeOptions options,
                                                              IWICBitmapDecoder** decoder) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter** converter) = 0;

 protected:
  ~IWICImagingFactory() = default;
};

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init);
void WINAPI CoUninitialize();
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid,
                                LPVOID* object);

// The thread's error object: GetErrorInfo hands it over (S_OK) and clears it, or answers S_FALSE.
HRESULT WINAPI GetErrorInfo(ULONG reserved, IErrorInfo** info);
HRESULT WINAPI SetErrorInfo(ULONG reserved, IErrorInfo* info);

BSTR WINAPI SysAllocString(const OLECHAR* text);
void WINAPI SysFreeString(BSTR text);

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Only FROM_SYSTEM and FROM_HMODULE (ntdll's table) with IGNORE_INSERTS into a caller's buffer.
// Texts end in "\r\n" as Windows' do. Unknown codes: 0 and ERROR_MR_MID_NOT_FOUND.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                            LPWSTR buffer, DWORD size, va_list* arguments);

namespace vlm_stand_in {

enum class Apartment { None, SingleThreaded, MultiThreaded };

// The calling thread's apartment.
Apartment current_apartment();
// Successful CoInitializeEx calls not yet matched by CoUninitialize, over all threads.
long com_initialisations();
// WIC objects (factory, decoder, frame, converter) and error objects alive, over all threads.
long live_com_objects();
// Times a file's pixels were decoded, over all threads: a load that stops at the frame's size
// leaves it unchanged.
long pixel_decodes();
// Times a file's header was read by the stand-in (once for each decoder made).
long header_reads_made();

// Records, between start and stop, the calls that give something up, in the order they happen:
// "AbortDoc", "DeleteDC", "CoUninitialize" and "destroy <kind>" for COM objects (ImagingFactory,
// BitmapDecoder, BitmapFrameDecode, FormatConverter, ErrorInfo). For tests of release order.
void start_trace();
std::vector<std::string> stop_trace();
// Used by the stand-in's calls themselves.
void trace_event(std::string_view event);

}  // namespace vlm_stand_in
