// Image loading through the imaging component, and the copy of its pixels.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/com_ref.h"
#include "windows_print/gdi_renderer.h"
#include "windows_print/image_header.h"

#ifdef _WIN32
#include <oleauto.h>
#endif

namespace vlm_print_server::windows_print::gdi_renderer {
namespace {

// The identifiers of the imaging component's factory and the interfaces the load asks for.
constexpr GUID kWicImagingFactoryClsid = {
    0xcacaf262, 0x9370, 0x4615, {0xa1, 0x3b, 0x9f, 0x55, 0x39, 0xda, 0x4c, 0x0a}};
constexpr GUID kWicImagingFactoryIid = {
    0xec5ec8a9, 0xc395, 0x4314, {0x9c, 0x77, 0x54, 0xd7, 0xa9, 0x35, 0xff, 0x70}};
constexpr GUID kWicBitmapSourceIid = {
    0x00000120, 0xa8f2, 0x4877, {0xba, 0x0a, 0xfd, 0x2b, 0x66, 0x45, 0xfb, 0x94}};
constexpr GUID kWicPixelFormat32bppBgra = {
    0x6fddc324, 0x4e03, 0x4bfe, {0xb1, 0x85, 0x3d, 0x77, 0x76, 0x8d, 0xc9, 0x0f}};

constexpr HRESULT kChangedMode = static_cast<HRESULT>(0x80010106);  // RPC_E_CHANGED_MODE
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);      // E_POINTER
constexpr DWORD kNtStatusBit = 0x10000000;                          // FACILITY_NT_BIT

using platform::ComRef;

// The COM initialisation of a load until the image takes it over.
class ComInitialisation {
 public:
  explicit ComInitialisation(bool owned) : owned_(owned) {}
  ComInitialisation(const ComInitialisation&) = delete;
  ComInitialisation& operator=(const ComInitialisation&) = delete;
  ~ComInitialisation() {
    if (owned_) CoUninitialize();
  }
  bool release() { return std::exchange(owned_, false); }

 private:
  bool owned_;
};

std::string message_from_table(DWORD code) {
  WCHAR buffer[2048];
  DWORD length = 0;
  if ((code & kNtStatusBit) != 0) {
    const auto ntdll = platform::to_wide("ntdll.dll");
    HMODULE module = GetModuleHandleW(ntdll.c_str());
    if (module != nullptr)
      length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                              code & ~kNtStatusBit, 0, buffer, 2048, nullptr);
  } else {
    length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, buffer, 2048, nullptr);
  }
  return platform::from_wide(platform::WideStringView(buffer, length));
}

std::string with_code(std::string message, HRESULT code) {
  while (!message.empty() &&
         std::string_view(" \t\n\v\f\r").find(message.back()) != std::string_view::npos)
    message.pop_back();
  const std::string hex = fmt::format("0x{:08X}", static_cast<std::uint32_t>(code));
  return message.empty() ? hex : message + " (" + hex + ")";
}

}  // namespace

std::string system_error_text(HRESULT code) {
  return with_code(message_from_table(static_cast<DWORD>(code)), code);
}

std::string windows_error_text(HRESULT code) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    std::string description;
    BSTR text = nullptr;
    if (SUCCEEDED(info->GetDescription(&text))) description = platform::from_wide(text);
    SysFreeString(text);
    info->Release();
    return with_code(std::move(description), code);
  }
  return system_error_text(code);
}

WicImage::WicImage(IWICBitmapSource* source, std::uint32_t width, std::uint32_t height,
                   bool owns_com_initialisation)
    : source_(source),
      width_(width),
      height_(height),
      owns_com_initialisation_(owns_com_initialisation) {}

WicImage::WicImage(WicImage&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      decode_memory_(other.decode_memory_),
      owns_com_initialisation_(std::exchange(other.owns_com_initialisation_, false)) {}

WicImage& WicImage::operator=(WicImage&& other) noexcept {
  if (this != &other) {
    release();
    source_ = std::exchange(other.source_, nullptr);
    width_ = other.width_;
    height_ = other.height_;
    decode_memory_ = other.decode_memory_;
    owns_com_initialisation_ = std::exchange(other.owns_com_initialisation_, false);
  }
  return *this;
}

WicImage::~WicImage() { release(); }

void WicImage::release() {
  // The source first: COM must still be initialised while it is released.
  if (source_ != nullptr) std::exchange(source_, nullptr)->Release();
  if (std::exchange(owns_com_initialisation_, false)) CoUninitialize();
}

std::expected<WicImage, std::string> load_image_wic(std::string_view path) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread already in a single-threaded apartment (the window shell's main thread) loads in
  // that apartment: the imaging factory works in both, and the image never leaves the thread.
  // That initialisation is not ours, so the image does not end it.
  if (FAILED(init) && init != kChangedMode)
    return std::unexpected("Failed to initialize COM: " + windows_error_text(init));
  ComInitialisation com(SUCCEEDED(init));

  ComRef<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(kWicImagingFactoryClsid, nullptr, CLSCTX_INPROC_SERVER,
                                kWicImagingFactoryIid, factory.out_void());
  if (FAILED(hr)) return std::unexpected("Failed to create WIC factory: " + windows_error_text(hr));
  if (factory.get() == nullptr)
    return std::unexpected("Failed to create WIC factory: " + system_error_text(S_OK));

  // Read here, before the system's decoder sees the file, so that every platform refuses alike.
  const auto header = image_header::read_image_header(path);
  if (!header) return std::unexpected(header.error());

  ComRef<IWICBitmapDecoder> decoder;
  {
    const platform::WideString wide_path = platform::to_wide(path);
    hr = factory->CreateDecoderFromFilename(wide_path.c_str(), nullptr, GENERIC_READ,
                                            WICDecodeMetadataCacheOnDemand, decoder.out());
  }
  if (FAILED(hr))
    return std::unexpected(
        fmt::format("Failed to create decoder for '{}': {}", path, windows_error_text(hr)));
  if (decoder.get() == nullptr)
    return std::unexpected(
        fmt::format("Failed to create decoder for '{}': {}", path, system_error_text(S_OK)));

  ComRef<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.out());
  if (FAILED(hr)) return std::unexpected("Failed to get frame 0: " + windows_error_text(hr));
  if (frame.get() == nullptr)
    return std::unexpected("Failed to get frame 0: " + system_error_text(S_OK));

  UINT width = 0, height = 0;
  hr = frame->GetSize(&width, &height);
  if (FAILED(hr))
    return std::unexpected("Failed to get image dimensions: " + windows_error_text(hr));
  // The decoders read no pixel before CopyPixels, so this refusal comes before any memory.
  if (static_cast<std::uint64_t>(width) * height > MAX_IMAGE_PIXELS)
    return std::unexpected(
        fmt::format("Image too large: {}x{} pixels, at most {}", width, height, MAX_IMAGE_PIXELS));

  ComRef<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.out());
  if (FAILED(hr))
    return std::unexpected("Failed to create format converter: " + windows_error_text(hr));
  if (converter.get() == nullptr)
    return std::unexpected("Failed to create format converter: " + system_error_text(S_OK));

  hr = converter->Initialize(frame.get(), kWicPixelFormat32bppBgra, WICBitmapDitherTypeNone,
                             nullptr, 0.0, WICBitmapPaletteTypeMedianCut);
  if (FAILED(hr))
    return std::unexpected("Failed to initialize format converter: " + windows_error_text(hr));

  ComRef<IWICBitmapSource> source;
  hr = converter->QueryInterface(kWicBitmapSourceIid, source.out_void());
  if (FAILED(hr))
    return std::unexpected("Failed to cast converter to bitmap source: " + windows_error_text(hr));
  if (source.get() == nullptr)
    return std::unexpected("Failed to cast converter to bitmap source: " +
                           system_error_text(kPointer));

  WicImage image(source.detach(), width, height, com.release());
  image.set_decode_memory(image_header::decode_memory_bytes(*header));
  return image;
}

std::expected<std::uint64_t, std::string> image_gate_bytes(std::string_view path) {
  // From the header alone where it is one of ours: no decoder is made for it. A refused file
  // (too many scans, too many pixels) asks for nothing: the load that follows refuses it.
  auto header = image_header::read_image_header(path);
  if (!header) return std::unexpected(std::move(header.error()));
  if (header->format != image_header::ImageFormat::Unknown) {
    if (static_cast<std::uint64_t>(header->width) * header->height > MAX_IMAGE_PIXELS)
      return std::unexpected(std::string("Image too large"));
    return image_header::decode_memory_bytes(*header);
  }
  // Another format the system's decoder may know: its own size.
  auto image = load_image_wic(path);
  if (!image) return std::unexpected(std::move(image.error()));
  return std::max(static_cast<std::uint64_t>(image->width()) * 4 * image->height(),
                  image->decode_memory());
}

std::optional<PixelBuffer> PixelBuffer::allocate(std::size_t size) {
  // Not zero-filled: CopyPixels writes every byte, and calloc would clear reused memory first
  // (a pass over the whole image in every job).
  void* bytes = std::malloc(size == 0 ? 1 : size);
  if (bytes == nullptr) return std::nullopt;
  return PixelBuffer(static_cast<std::uint8_t*>(bytes), size);
}

std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image) {
  return copy_bgra_pixels(image, pixel_memory_gate());
}

std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image,
                                                         PixelMemoryGate& gate) {
  auto pass = gate.enter(std::max(static_cast<std::uint64_t>(image.width()) * 4 * image.height(),
                                  image.decode_memory()));
  auto buffer = copy_bgra_pixels(image, pass);
  if (buffer) buffer->hold(std::move(pass));
  return buffer;
}

std::expected<PixelBuffer, std::string> copy_bgra_pixels(const WicImage& image,
                                                         const PixelMemoryGate::Pass& pass) {
  const std::uint64_t stride = static_cast<std::uint64_t>(image.width()) * 4;
  const std::uint64_t size = stride * image.height();
  // CopyPixels takes 32-bit sizes.
  if (size > std::numeric_limits<UINT>::max())
    return std::unexpected(
        fmt::format("Failed to copy pixel data: {}x{} pixels need {} bytes, 4 GiB or more",
                    image.width(), image.height(), size));
  // The job's pass was taken before it ran and is held until it ends: the decoding into the
  // buffer is counted too, with what the decoder holds beside it.
  const std::uint64_t need = std::max(size, image.decode_memory());
  if (pass.bytes() < std::min(need, pass.gate_capacity()))
    return std::unexpected(fmt::format(
        "Failed to copy pixel data: {}x{} pixels need {} bytes, the job was let in with {}",
        image.width(), image.height(), need, pass.bytes()));
  auto buffer = PixelBuffer::allocate(static_cast<std::size_t>(size));
  if (!buffer)
    return std::unexpected(
        fmt::format("Failed to copy pixel data: not enough memory for {} bytes", size));
  const HRESULT hr = image.source()->CopyPixels(nullptr, static_cast<UINT>(stride),
                                                static_cast<UINT>(size), buffer->data());
  if (FAILED(hr)) return std::unexpected("Failed to copy pixel data: " + windows_error_text(hr));
  return std::move(*buffer);
}

}  // namespace vlm_print_server::windows_print::gdi_renderer
