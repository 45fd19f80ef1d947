/*
 * Imitates on other systems the COM, WIC, BSTR, error-info and message calls the program makes on
 * Windows, decoding with gdk-pixbuf and a direct PNG reader. Once the thread has entered an
 * apartment, CoCreateInstance gives a factory. Its decoders open a file and read its header once,
 * their frames decode pixels anew on every copy, and a converter turns a frame's RGBA into BGRA.
 * Many calls first consult the current description's results table, whose value replaces the
 * call's result and may leave an error object for GetErrorInfo. Per-thread apartment and error
 * state, plus process-wide counters and a trace, record what happened.
 */
#include "platform/stand_in/com.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/stand_in/png_read.h"
#include "platform/stand_in/virtual_printers.h"
#include "platform/wide_text.h"

namespace {

using vlm_stand_in::Apartment;

// The apartment this thread entered, and how many successful CoInitializeEx calls still await a
// CoUninitialize; the kind returns to None when the count reaches zero.
struct ThreadApartment {
  Apartment kind = Apartment::None;
  long count = 0;
};

thread_local ThreadApartment apartment;
// The error object SetErrorInfo left on this thread; the slot holds one reference, which
// GetErrorInfo hands to its caller.
thread_local IErrorInfo* thread_error = nullptr;
// Process-wide counts, read through the accessors at the end of the file: unmatched
// initialisations on all threads, objects alive, pixel decodes and header reads.
std::atomic<long> initialisations{0};
std::atomic<long> live_objects{0};
std::atomic<long> decodes{0};
std::atomic<long> header_reads{0};

// A value present under the key, zero included, overrides that call; the results map comes from
// the current printer description.
std::optional<std::int64_t> injected(std::string_view key) {
  const auto description = vlm_stand_in::current();
  const auto it = description->results.find(key);
  if (it == description->results.end()) return std::nullopt;
  return it->second;
}

// Every object of the stand-in: one reference when made, destroyed by the last Release.
template <class Interface>
class ComObject : public Interface {
 public:
  // Construction and destruction move the live-object count, so a missing Release shows as a count
  // above zero.
  explicit ComObject(const char* kind) : kind_(kind) { ++live_objects; }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() { --live_objects; }

  // The count is atomic, so references taken and given up on different threads stay exact.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Each destruction is traced with the object's kind, and the object deletes itself only when the
  // last reference goes.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      vlm_stand_in::trace_event(std::string("destroy ") + kind_);
      delete this;
    }
    return left;
  }

 protected:
  // Answers for the interfaces listed; E_NOINTERFACE otherwise.
  HRESULT answer(REFIID riid, void** object, std::initializer_list<const IID*> ids) {
    // The out parameter is cleared before matching, so a failed query leaves it null.
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (const IID* id : ids) {
      if (IsEqualGUID(riid, *id)) {
        // A match adds the reference the caller then owns; one pointer serves every listed IID
        // because each is Interface itself or one of its bases.
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

 private:
  const char* kind_;
  // The creator holds the first reference and gives it up with Release.
  std::atomic<ULONG> refs_{1};
};

class ErrorObject final : public ComObject<IErrorInfo> {
 public:
  // Holds a fixed description; GetDescription allocates a new BSTR on each call, which the caller
  // frees with SysFreeString.
  explicit ErrorObject(std::u16string description)
      : ComObject("ErrorInfo"), description_(std::move(description)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answer(riid, object, {&IID_IUnknown, &IID_IErrorInfo});
  }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) override {
    if (description == nullptr) return E_POINTER;
    *description = SysAllocString(description_.c_str());
    return S_OK;
  }

 private:
  std::u16string description_;
};

// The result of an injected call: the value, and the error object it leaves when asked to.
std::optional<HRESULT> injected_call(std::string_view key) {
  const auto value = injected(key);
  if (!value) return std::nullopt;
  // A companion key "<key>.error_info" also sets an error object on the thread: a nonzero value
  // gives the description "Injected failure of <key>", and zero gives an empty one.
  const std::string error_key = std::string(key) + ".error_info";
  if (const auto error = injected(error_key)) {
    std::u16string text;
    if (*error != 0) {
      const auto wide =
          vlm_print_server::platform::to_wide("Injected failure of " + std::string(key));
      text.assign(wide.begin(), wide.end());
    }
    auto* info = new ErrorObject(std::move(text));
    SetErrorInfo(0, info);
    // SetErrorInfo took its own reference, so the creator's is released here, leaving the thread's
    // slot as the object's only owner.
    info->Release();
  }
  // The value is returned, even when it is a success code, without doing any of the call's work.
  return static_cast<HRESULT>(*value);
}

// The file a decoder reads, opened once when the decoder is made (the system's decoders hold
// their stream as long as they live), shared by the decoder and its frame.
struct OpenFile {
  int fd = -1;
  std::string path;
  // Made only after a successful open, so the destructor always has a descriptor to close. Frames
  // copy the shared pointer, which keeps the file open after their decoder is released.
  OpenFile(int d, std::string p) : fd(d), path(std::move(p)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd); }
};

// What a failed open or read of a file would have given on Windows, from its errno.
DWORD win32_error_from_errno(int err) {
  // Unlisted values become ERROR_OPEN_FAILED, including the 0 that decode passes for an unmapped
  // gdk-pixbuf file error.
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_OPEN_FAILED;
  }
}

// The decoded picture as gdk-pixbuf gives it: RGB or RGBA rows, straight alpha, held only while
// it is copied out. PNG files are read by libpng directly into the same layout (no zero-filled
// buffer, no adler32 pass).
struct DecodedImage {
  // Set only for a gdk-pixbuf picture, whose pixels it keeps owning until the destructor unrefs
  // it; own holds a PNG reader's pixels instead, and pixels points into whichever of the two owns
  // them.
  GdkPixbuf* pixbuf = nullptr;
  std::unique_ptr<std::uint8_t[]> own;
  const guchar* pixels = nullptr;
  int channels = 0;
  bool alpha = false;
  int stride = 0;
  UINT width = 0;
  UINT height = 0;
  DecodedImage(const DecodedImage&) = delete;
  DecodedImage& operator=(const DecodedImage&) = delete;
  explicit DecodedImage(GdkPixbuf* p)
      : pixbuf(p),
        pixels(gdk_pixbuf_read_pixels(p)),
        channels(gdk_pixbuf_get_n_channels(p)),
        alpha(gdk_pixbuf_get_has_alpha(p)),
        stride(gdk_pixbuf_get_rowstride(p)),
        width(static_cast<UINT>(gdk_pixbuf_get_width(p))),
        height(static_cast<UINT>(gdk_pixbuf_get_height(p))) {}
  explicit DecodedImage(vlm_stand_in::PngPixels&& png)
      : own(std::move(png.pixels)),
        pixels(own.get()),
        channels(png.channels),
        alpha(png.channels == 4),
        stride(static_cast<int>(png.stride)),
        width(static_cast<UINT>(png.width)),
        height(static_cast<UINT>(png.height)) {}
  ~DecodedImage() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }
};

// A PNG only ever goes through the direct reader: gdk-pixbuf's loader would inflate every text
// chunk the file carries.
HRESULT decode(const OpenFile& file, bool png, std::shared_ptr<const DecodedImage>& out) {
  // Counted on every call, so the counter shows each copy decoding again rather than reusing a
  // picture.
  ++decodes;
  if (png) {
    auto pixels = vlm_stand_in::read_png(file.fd);
    if (!pixels) return WINCODEC_ERR_BADIMAGE;
    out = std::make_shared<const DecodedImage>(std::move(*pixels));
    return S_OK;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.path.c_str(), &error);
  if (pixbuf == nullptr) {
    // Decode failures default to a bad image; gdk-pixbuf's out-of-memory error becomes
    // E_OUTOFMEMORY.
    HRESULT hr = WINCODEC_ERR_BADIMAGE;
    if (error != nullptr && error->domain == GDK_PIXBUF_ERROR &&
        error->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)
      hr = E_OUTOFMEMORY;
    // gdk-pixbuf opens the path itself: a failure there is the open's own.
    if (error != nullptr && error->domain == G_FILE_ERROR) {
      static constexpr std::pair<GFileError, int> kErrnos[] = {{G_FILE_ERROR_NOENT, ENOENT},
                                                               {G_FILE_ERROR_ACCES, EACCES},
                                                               {G_FILE_ERROR_MFILE, EMFILE},
                                                               {G_FILE_ERROR_NFILE, ENFILE},
                                                               {G_FILE_ERROR_NOMEM, ENOMEM}};
      // File errors go through errno to the Win32 code an open would give: G_FILE_ERROR_NOENT
      // becomes ENOENT, then ERROR_FILE_NOT_FOUND; an unlisted code leaves 0.
      int err = 0;
      for (const auto& [code, value] : kErrnos)
        if (error->code == code) err = value;
      hr = HRESULT_FROM_WIN32(win32_error_from_errno(err));
    }
    if (error != nullptr) g_error_free(error);
    return hr;
  }
  out = std::make_shared<const DecodedImage>(pixbuf);
  return S_OK;
}

// The size a frame or converter reports: the image's, unless a test makes it claim another.
void claimed_size(UINT& width, UINT& height) {
  // Each dimension can be overridden on its own; without either key, both stay as given.
  if (const auto w = injected("GetSize.width")) width = static_cast<UINT>(*w);
  if (const auto h = injected("GetSize.height")) height = static_cast<UINT>(*h);
}

HRESULT check_copy(UINT width, UINT height, const WICRect* rect, UINT stride, UINT buffer_size,
                   const BYTE* buffer, WICRect& area) {
  if (buffer == nullptr) return E_INVALIDARG;
  area = rect != nullptr ? *rect : WICRect{0, 0, static_cast<INT>(width), static_cast<INT>(height)};
  // A null rect means the whole image. The sums are taken in 64 bits, so a large X plus Width
  // cannot wrap past the check.
  if (area.X < 0 || area.Y < 0 || area.Width < 0 || area.Height < 0 ||
      static_cast<std::uint64_t>(area.X) + static_cast<std::uint64_t>(area.Width) > width ||
      static_cast<std::uint64_t>(area.Y) + static_cast<std::uint64_t>(area.Height) > height)
    return E_INVALIDARG;
  // Every output pixel is four bytes, and the stride must hold at least one row.
  const std::uint64_t row = static_cast<std::uint64_t>(area.Width) * 4;
  if (stride < row) return E_INVALIDARG;
  // The last row needs no padding, so the buffer must hold stride times (Height - 1) plus one row:
  // a 10 by 3 area with stride 48 needs 48*2 + 40 = 136 bytes. An area of zero height skips this
  // check.
  if (area.Height > 0 &&
      static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(area.Height - 1) + row >
          buffer_size)
    return E_INVALIDARG;
  return S_OK;
}

// The image a decoder was made for: its file, whether it is a PNG (read by the direct reader)
// and the size its header gives, read once when the decoder is made.
struct ImageFile {
  // Shared with every frame made from the decoder, so the file stays open while any of them lives;
  // size is filled for every format, not only PNG.
  std::shared_ptr<const OpenFile> file;
  bool png = false;
  vlm_stand_in::PngSize size;
};

// A frame knows its file and size only. As the system's codecs stream rows, its pixels are
// decoded when they are asked for, each time, and nothing of them is kept: the converter's
// request for the whole picture in BGRA is decoded straight into the caller's buffer (PNG), or
// from gdk-pixbuf's picture, which is freed as soon as it is copied.
class Frame final : public ComObject<IWICBitmapFrameDecode> {
 public:
  // The size comes from the header read when the decoder was made; no pixels are decoded to learn
  // it.
  explicit Frame(ImageFile image)
      : ComObject("BitmapFrameDecode"),
        image_(std::move(image)),
        width_(static_cast<UINT>(image_.size.width)),
        height_(static_cast<UINT>(image_.size.height)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answer(riid, object, {&IID_IUnknown, &IID_IWICBitmapSource, &IID_IWICBitmapFrameDecode});
  }
  HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override {
    // An injected result is returned before the pointers are checked or written.
    if (const auto result = injected_call("GetSize")) return *result;
    if (width == nullptr || height == nullptr) return E_INVALIDARG;
    *width = width_;
    *height = height_;
    // A size claimed through the results table replaces the header's in what this reports, while
    // the frame keeps the header's size for its own checks.
    claimed_size(*width, *height);
    return S_OK;
  }
  // The frame's own format: 32-bit RGBA, straight alpha.
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size,
                                       BYTE* buffer) override {
    WICRect area{};
    if (const HRESULT hr = check_request(rect, stride, buffer_size, buffer, area); FAILED(hr))
      return hr;
    std::shared_ptr<const DecodedImage> image;
    // Each call makes a fresh decode; the picture is freed when image goes out of scope after the
    // copy.
    if (const HRESULT hr = decoded(image); FAILED(hr)) return hr;
    copy_rgba(*image, area, stride, buffer);
    return S_OK;
  }

  // The whole picture in BGRA, for the converter.
  HRESULT copy_whole_bgra(UINT stride, UINT buffer_size, BYTE* buffer) {
    WICRect area{};
    if (const HRESULT hr = check_request(nullptr, stride, buffer_size, buffer, area); FAILED(hr))
      return hr;
    // A PNG's whole picture is decoded straight into the caller's buffer at the caller's stride,
    // with no intermediate copy, and it still counts as a decode.
    if (image_.png) {
      ++decodes;
      return vlm_stand_in::read_png_bgra(image_.file->fd, buffer, stride, static_cast<int>(width_),
                                         static_cast<int>(height_))
                 ? S_OK
                 : WINCODEC_ERR_BADIMAGE;
    }
    std::shared_ptr<const DecodedImage> image;
    if (const HRESULT hr = decoded(image); FAILED(hr)) return hr;
    copy_rgba(*image, area, stride, buffer);
    // Other formats are copied as RGBA, then their red and blue bytes are swapped in place.
    swap_red_blue(area, stride, buffer);
    return S_OK;
  }

  static void swap_red_blue(const WICRect& area, UINT stride, BYTE* buffer) {
    for (INT y = 0; y < area.Height; ++y) {
      BYTE* p = buffer + static_cast<std::size_t>(y) * stride;
      // Bytes 0 and 2 of every four-byte pixel trade places, while alpha at byte 3 stays.
      for (INT x = 0; x < area.Width; ++x, p += 4) std::swap(p[0], p[2]);
    }
  }

 private:
  HRESULT check_request(const WICRect* rect, UINT stride, UINT buffer_size, const BYTE* buffer,
                        WICRect& area) const {
    // If the results table makes the claimed size differ from the header's, every copy fails with
    // E_FAIL, so no copy is checked against a size the pixels lack.
    UINT width = width_, height = height_;
    claimed_size(width, height);
    if (width != width_ || height != height_) return E_FAIL;
    return check_copy(width, height, rect, stride, buffer_size, buffer, area);
  }

  HRESULT decoded(std::shared_ptr<const DecodedImage>& out) const {
    std::shared_ptr<const DecodedImage> image;
    if (const HRESULT hr = decode(*image_.file, image_.png, image); FAILED(hr)) return hr;
    // The request was checked against the header's size, so a decode of any other size is refused
    // rather than read past its rows.
    if (image->width != width_ || image->height != height_) return WINCODEC_ERR_BADIMAGE;
    out = std::move(image);
    return S_OK;
  }

  static void copy_rgba(const DecodedImage& image, const WICRect& area, UINT stride, BYTE* buffer) {
    const int channels = image.channels;
    const bool alpha = image.alpha;
    const int source_stride = image.stride;
    const guchar* pixels = image.pixels;
    for (INT y = 0; y < area.Height; ++y) {
      // The source offset is row (Y + y) times the source stride, plus X pixels of channels bytes
      // each: in a three-channel picture, X = 2 starts at byte 6 of the row.
      const guchar* src = pixels + static_cast<std::ptrdiff_t>(area.Y + y) * source_stride +
                          static_cast<std::ptrdiff_t>(area.X) * channels;
      BYTE* dst = buffer + static_cast<std::size_t>(y) * stride;
      // Four-channel pixels with alpha already have the output layout, so the row is copied whole.
      if (channels == 4 && alpha) {
        std::memcpy(dst, src, static_cast<std::size_t>(area.Width) * 4);
        continue;
      }
      for (INT x = 0; x < area.Width; ++x, dst += 4, src += channels) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        // Pictures without alpha come out opaque.
        dst[3] = alpha ? src[3] : 255;
      }
    }
  }

  ImageFile image_;
  UINT width_ = 0;
  UINT height_ = 0;
};

class Decoder final : public ComObject<IWICBitmapDecoder> {
 public:
  // Each frame it gives out gets its own copy of the image record, sharing the open file.
  explicit Decoder(ImageFile image) : ComObject("BitmapDecoder"), image_(std::move(image)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answer(riid, object, {&IID_IUnknown, &IID_IWICBitmapDecoder});
  }
  HRESULT STDMETHODCALLTYPE GetFrameCount(UINT* count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode** frame) override {
    if (frame == nullptr) return E_INVALIDARG;
    *frame = nullptr;
    // The injected result comes after the out parameter is cleared, so a failure leaves it null; a
    // new frame's single reference passes to the caller.
    if (const auto result = injected_call("GetFrame")) return *result;
    if (index != 0) return WINCODEC_ERR_FRAMEMISSING;
    *frame = new Frame(image_);
    return S_OK;
  }

 private:
  ImageFile image_;
};

class Converter final : public ComObject<IWICFormatConverter> {
 public:
  Converter() : ComObject("FormatConverter") {}
  ~Converter() override {
    // Gives up the reference Initialize took on the source.
    if (source_ != nullptr) source_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    // Cleared first, because an injected result returns before answer would clear it.
    if (object != nullptr) *object = nullptr;
    if (const auto result = injected_call("QueryInterface")) return *result;
    return answer(riid, object, {&IID_IUnknown, &IID_IWICBitmapSource, &IID_IWICFormatConverter});
  }
  HRESULT STDMETHODCALLTYPE Initialize(IWICBitmapSource* source, REFWICPixelFormatGUID format,
                                       WICBitmapDitherType, IWICPalette*, double,
                                       WICBitmapPaletteType) override {
    if (const auto result = injected_call("FormatConverter.Initialize")) return *result;
    if (source == nullptr) return E_INVALIDARG;
    // Each converter takes one source, so a second Initialize fails; the only target format is
    // 32-bit BGRA.
    if (source_ != nullptr) return WINCODEC_ERR_WRONGSTATE;
    if (!IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
      return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    // The converter keeps its own reference, so the source outlives the caller's reference.
    source->AddRef();
    source_ = source;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSize(UINT* width, UINT* height) override {
    if (source_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
    // The source answers, so a frame's claimed size passes through.
    return source_->GetSize(width, height);
  }
  HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect* rect, UINT stride, UINT buffer_size,
                                       BYTE* buffer) override {
    if (const auto result = injected_call("CopyPixels")) return *result;
    if (source_ == nullptr) return WINCODEC_ERR_NOTINITIALIZED;
    UINT width = 0, height = 0;
    // The request is checked against the source's reported size, which may be a claimed one.
    if (const HRESULT hr = source_->GetSize(&width, &height); FAILED(hr)) return hr;
    WICRect area{};
    if (const HRESULT hr = check_copy(width, height, rect, stride, buffer_size, buffer, area);
        FAILED(hr))
      return hr;
    // Only a frame of this file asked for its whole picture takes the direct BGRA path; other
    // sources and partial areas are copied as RGBA and then swapped.
    auto* frame = dynamic_cast<Frame*>(source_);
    if (frame != nullptr && area.X == 0 && area.Y == 0 && static_cast<UINT>(area.Width) == width &&
        static_cast<UINT>(area.Height) == height)
      return frame->copy_whole_bgra(stride, buffer_size, buffer);
    if (const HRESULT hr = source_->CopyPixels(&area, stride, buffer_size, buffer); FAILED(hr))
      return hr;
    // RGBA to BGRA in place; alpha stays straight.
    Frame::swap_red_blue(area, stride, buffer);
    return S_OK;
  }

 private:
  IWICBitmapSource* source_ = nullptr;
};

// The formats the system's own WIC codecs decode and gdk-pixbuf can read.
bool wic_decodes(std::string_view format) {
  // These are gdk-pixbuf's format names; any other format it recognises is reported as having no
  // codec.
  return format == "png" || format == "jpeg" || format == "bmp" || format == "gif" ||
         format == "tiff" || format == "ico";
}

// The file opened for reading as CreateFile would: its failure is the open's own error.
HRESULT open_for_reading(const std::string& path, std::shared_ptr<const OpenFile>& out) {
  // O_CLOEXEC keeps the descriptor from being inherited by processes the program starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A missing entry is split by its parent: when the parent is not an existing directory, the
    // path is missing, so /no/dir/a.png gives ERROR_PATH_NOT_FOUND, while a missing file in an
    // existing folder gives ERROR_FILE_NOT_FOUND. A failed directory check counts as a missing
    // path.
    if (err == ENOENT) {
      std::error_code ec;
      const auto parent = std::filesystem::path(path).parent_path();
      const bool parent_ok = parent.empty() || std::filesystem::is_directory(parent, ec);
      return HRESULT_FROM_WIN32(parent_ok ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    }
    return HRESULT_FROM_WIN32(win32_error_from_errno(err));
  }
  // The descriptor is owned before fstat, so failing here closes it through the OpenFile
  // destructor.
  auto file = std::make_shared<const OpenFile>(fd, path);
  // Opening a directory read-only succeeds on POSIX systems, so only its file type shows what it
  // is.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HRESULT_FROM_WIN32(win32_error_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return E_ACCESSDENIED;  // a directory cannot be opened as a file
  out = std::move(file);
  return S_OK;
}

// The header, read once: a PNG's by the direct reader (its text chunks stepped over), the others'
// by gdk-pixbuf's loader, which gives the format and the size together and stops there.
HRESULT read_header(ImageFile& image) {
  ++header_reads;
  // pread at offset 0 leaves the file position untouched. A file shorter than the eight-byte PNG
  // signature, or lacking it, goes to gdk-pixbuf.
  unsigned char signature[8];
  if (::pread(image.file->fd, signature, sizeof signature, 0) == sizeof signature &&
      std::memcmp(signature, "\x89PNG\r\n\x1a\n", sizeof signature) == 0) {
    const auto size = vlm_stand_in::read_png_size(image.file->fd);
    if (!size) return WINCODEC_ERR_BADIMAGE;
    image.png = true;
    image.size = *size;
    return S_OK;
  }
  int width = 0, height = 0;
  // gdk-pixbuf reads the header through the path, not through the open descriptor.
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(image.file->path.c_str(), &width, &height);
  // A file gdk-pixbuf cannot recognise is reported as having no codec.
  if (format == nullptr) return WINCODEC_ERR_COMPONENTNOTFOUND;
  gchar* name = gdk_pixbuf_format_get_name(format);
  const bool known = name != nullptr && wic_decodes(name);
  g_free(name);
  if (!known) return WINCODEC_ERR_COMPONENTNOTFOUND;
  // A format with a zero or negative size is a bad image.
  if (width <= 0 || height <= 0) return WINCODEC_ERR_BADIMAGE;
  image.size = vlm_stand_in::PngSize{width, height};
  return S_OK;
}

class Factory final : public ComObject<IWICImagingFactory> {
 public:
  Factory() : ComObject("ImagingFactory") {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return answer(riid, object, {&IID_IUnknown, &IID_IWICImagingFactory});
  }
  HRESULT STDMETHODCALLTYPE CreateDecoderFromFilename(LPCWSTR filename, const GUID*, DWORD access,
                                                      WICDecodeOptions,
                                                      IWICBitmapDecoder** decoder) override {
    // The steps run in order: clear the out parameter, check for an injected result, check the
    // arguments (read access is required), open, read the header, make the decoder. Any failure
    // leaves *decoder null, and the opened file closes with its last shared pointer.
    if (decoder == nullptr) return E_INVALIDARG;
    *decoder = nullptr;
    if (const auto result = injected_call("CreateDecoderFromFilename")) return *result;
    if (filename == nullptr || (access & GENERIC_READ) == 0) return E_INVALIDARG;
    const std::string path = vlm_print_server::platform::from_wide(filename);
    ImageFile image;
    if (const HRESULT hr = open_for_reading(path, image.file); FAILED(hr)) return hr;
    if (const HRESULT hr = read_header(image); FAILED(hr)) return hr;
    *decoder = new Decoder(std::move(image));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateFormatConverter(IWICFormatConverter** converter) override {
    if (converter == nullptr) return E_INVALIDARG;
    *converter = nullptr;
    // The new converter's single reference passes to the caller, who must Initialize it before
    // use.
    if (const auto result = injected_call("CreateFormatConverter")) return *result;
    *converter = new Converter();
    return S_OK;
  }
};

// The length prefix a BSTR carries just before its characters: its byte count without the
// terminator.
struct BstrHeader {
  std::uint32_t bytes;
};

// Message texts by code, each ending in a carriage return and a line feed.
const std::map<DWORD, std::u16string_view>& system_messages() {
  static const std::map<DWORD, std::u16string_view> table = {
      {0x00000000, u"The operation completed successfully.\r\n"},
      {0x00000001, u"Incorrect function.\r\n"},
      {0x00000002, u"The system cannot find the file specified.\r\n"},
      {0x00000003, u"The system cannot find the path specified.\r\n"},
      {0x00000004, u"The system cannot open the file.\r\n"},
      {0x00000005, u"Access is denied.\r\n"},
      {0x00000006, u"The handle is invalid.\r\n"},
      {0x00000008, u"Not enough memory resources are available to process this command.\r\n"},
      {0x0000000E, u"Not enough memory resources are available to complete this operation.\r\n"},
      {0x00000057, u"The parameter is incorrect.\r\n"},
      {0x0000006E, u"The system cannot open the device or file specified.\r\n"},
      {0x0000007A, u"The data area passed to a system call is too small.\r\n"},
      {0x00000709, u"The printer name is invalid.\r\n"},
      {0x80004001, u"Not implemented\r\n"},
      {0x80004002, u"No such interface supported\r\n"},
      {0x80004003, u"Invalid pointer\r\n"},
      {0x80004005, u"Unspecified error\r\n"},
      {0x8000FFFF, u"Catastrophic failure\r\n"},
      {0x80010106, u"Cannot change thread mode after it is set.\r\n"},
      {0x80040110, u"Class does not support aggregation (or class object is remote)\r\n"},
      {0x80040154, u"Class not registered\r\n"},
      {0x800401F0, u"CoInitialize has not been called.\r\n"},
      {0x88982F04, u"The codec is in the wrong state.\r\n"},
      {0x88982F0C, u"The codec is not initialized.\r\n"},
      {0x88982F50, u"The component cannot be found.\r\n"},
      {0x88982F60, u"The image is unrecognized.\r\n"},
      {0x88982F62, u"The requested frame is not present in the image.\r\n"},
      {0x88982F81, u"The operation is not supported.\r\n"},
  };
  return table;
}

// Consulted only when the caller names the module handle GetModuleHandleW gives for ntdll.
const std::map<DWORD, std::u16string_view>& ntdll_messages() {
  static const std::map<DWORD, std::u16string_view> table = {
      {0xC0000017,
       u"{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is "
       u"available to complete the specified operation.\r\n"},
      {0xC0000022,
       u"{Access Denied}\r\nA process has requested access to an object, but has not "
       u"been granted those access rights.\r\n"},
      {0xC0000034, u"Object Name not found.\r\n"},
  };
  return table;
}

// A fixed non-null handle that is only compared in this file, never dereferenced.
HINSTANCE__* const kNtdll = reinterpret_cast<HINSTANCE__*>(static_cast<std::uintptr_t>(0x7ff00000));

}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD co_init) {
  if (reserved != nullptr) return E_INVALIDARG;
  // Only a failing injected value is honoured; a success value falls through to the normal
  // behaviour.
  if (const auto result = injected("CoInitializeEx"); result && FAILED(*result))
    return static_cast<HRESULT>(*result);
  // The apartment-threaded bit picks a single-threaded apartment; without it, the thread joins the
  // multithreaded one.
  const Apartment wanted = (co_init & COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded
                                                                     : Apartment::MultiThreaded;
  // A thread cannot switch kind while initialised: single-threaded then multithreaded gives
  // RPC_E_CHANGED_MODE and counts nothing, so no CoUninitialize is owed for it.
  if (apartment.kind != Apartment::None && apartment.kind != wanted) return RPC_E_CHANGED_MODE;
  const bool first = apartment.kind == Apartment::None;
  apartment.kind = wanted;
  ++apartment.count;
  ++initialisations;
  // Repeats succeed with S_FALSE: two single-threaded calls give S_OK then S_FALSE and a count of
  // 2, which needs two CoUninitialize calls.
  return first ? S_OK : S_FALSE;
}

void WINAPI CoUninitialize() {
  // A CoUninitialize without a matching initialisation does nothing.
  if (apartment.count == 0) return;
  vlm_stand_in::trace_event("CoUninitialize");
  --initialisations;
  if (--apartment.count == 0) apartment.kind = Apartment::None;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD, REFIID iid,
                                LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // The injected result comes before the apartment check, so it applies even on an uninitialised
  // thread.
  if (const auto result = injected_call("CoCreateInstance")) return *result;
  if (apartment.kind == Apartment::None) return CO_E_NOTINITIALIZED;
  if (!IsEqualGUID(clsid, CLSID_WICImagingFactory)) return REGDB_E_CLASSNOTREG;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // The factory starts with one reference: QueryInterface adds the caller's and Release drops the
  // creator's. A failed query therefore destroys the factory, and a success leaves the caller as
  // sole owner.
  auto* factory = new Factory();
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}

HRESULT WINAPI GetErrorInfo(ULONG, IErrorInfo** info) {
  if (info == nullptr) return E_INVALIDARG;
  *info = thread_error;
  // The thread's reference passes to the caller and the slot is emptied, so a second call gets
  // S_FALSE and null.
  thread_error = nullptr;
  return *info != nullptr ? S_OK : S_FALSE;
}

HRESULT WINAPI SetErrorInfo(ULONG, IErrorInfo* info) {
  // The new reference is added before the old one is released, so setting the same object again
  // does not destroy it.
  if (info != nullptr) info->AddRef();
  if (thread_error != nullptr) thread_error->Release();
  thread_error = info;
  return S_OK;
}

BSTR WINAPI SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  // One block holds the prefix, the characters and a terminator: u"Hi" takes 4 + 3*2 = 10 bytes
  // with the prefix set to 4. The returned pointer sits just past the prefix.
  void* block = std::malloc(sizeof(BstrHeader) + (n + 1) * sizeof(OLECHAR));
  if (block == nullptr) return nullptr;
  static_cast<BstrHeader*>(block)->bytes = static_cast<std::uint32_t>(n * sizeof(OLECHAR));
  auto* chars = reinterpret_cast<OLECHAR*>(static_cast<char*>(block) + sizeof(BstrHeader));
  std::memcpy(chars, text, (n + 1) * sizeof(OLECHAR));
  return chars;
}

void WINAPI SysFreeString(BSTR text) {
  if (text == nullptr) return;
  // Steps back over the prefix to free the block SysAllocString allocated.
  std::free(reinterpret_cast<char*>(text) - sizeof(BstrHeader));
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR module_name) {
  // The name is matched without regard to ASCII case, with or without its .dll suffix.
  std::string name = vlm_print_server::platform::from_wide(module_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "ntdll.dll" || name == "ntdll") return kNtdll;
  SetLastError(126);  // ERROR_MOD_NOT_FOUND
  return nullptr;
}

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD, LPWSTR buffer,
                            DWORD size, va_list*) {
  // Only a caller's buffer filled from the built-in tables is supported; allocation and formatting
  // from a string are refused.
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0 || (flags & FORMAT_MESSAGE_FROM_STRING) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<std::u16string_view> text;
  // The module table comes first; the system table is searched when that gives nothing and the
  // system flag is set.
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 && source == kNtdll) {
    const auto& table = ntdll_messages();
    if (const auto it = table.find(message_id); it != table.end()) text = it->second;
  }
  if (!text && (flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    const auto& table = system_messages();
    DWORD key = message_id;
    if ((key & 0xFFFF0000u) == 0x80070000u) key &= 0xFFFFu;  // a Win32 code as an HRESULT
    // For example, 0x80070005 is looked up as 5, giving "Access is denied."
    if (const auto it = table.find(key); it != table.end()) text = it->second;
  }
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The size counts wide characters and must leave room for the terminator; the count returned
  // excludes it.
  if (text->size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text->data(), text->size() * sizeof(WCHAR));
  buffer[text->size()] = 0;
  return static_cast<DWORD>(text->size());
}

namespace vlm_stand_in {

namespace {
// The mutex guards the events; on is atomic, so trace_event can skip the lock while tracing is
// off.
struct Trace {
  std::mutex mutex;
  std::atomic<bool> on{false};
  std::vector<std::string> events;
};
Trace& the_trace() {
  static Trace t;
  return t;
}
}  // namespace

void start_trace() {
  auto& t = the_trace();
  std::lock_guard lock(t.mutex);
  t.events.clear();
  t.on = true;
}

std::vector<std::string> stop_trace() {
  auto& t = the_trace();
  std::lock_guard lock(t.mutex);
  t.on = false;
  // The events are moved out to the caller; the next start_trace clears whatever the moved-from
  // vector still holds.
  return std::move(t.events);
}

void trace_event(std::string_view event) {
  auto& t = the_trace();
  // A check without the lock is repeated under it, so an event racing stop_trace is not added
  // after tracing has stopped.
  if (!t.on) return;
  std::lock_guard lock(t.mutex);
  if (t.on) t.events.emplace_back(event);
}

// Reports the calling thread's apartment, while the counters below are process-wide.
Apartment current_apartment() { return apartment.kind; }
long com_initialisations() { return initialisations.load(); }
long live_com_objects() { return live_objects.load(); }
long pixel_decodes() { return decodes.load(); }
long header_reads_made() { return header_reads.load(); }

}  // namespace vlm_stand_in
