// Image bombs against a running print service on this machine: N clients send at once an image
// that claims 30000 x 30000 pixels in a few bytes (a 1-bit PNG of zero rows, a 35-byte GIF, a
// JPEG and a BMP with huge headers, in turn), or, with --images large, a real image of 49 million
// pixels each (just under the bound: PNG and JPEG in turn). Prints each answer's status, time and
// message, and the service's resident memory and its peak (VmHWM) before and after. Figures only.
// With --images form it sends the largest body the service takes as a URL-encoded form, "img="
// and bytes that are not UTF-8 (0xFF); with --images form-encoded, "img=" and "%41" over and
// over; one client each is what one peer address may send at once.
//
//   image_bomb_bench --port P [--clients N] [--images bombs|large|form|form-encoded] [--pid PID]
//
// The peak is the process's since its start: run the service afresh for each figure, e.g.
//   build/default/tests/vlm-print-service --port 48391 --address 127.0.0.1 --output /tmp/pages

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/http_client.h"
#include "support/image_bombs.h"
#include "support/images.h"
#include "support/png_image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 64;

int usage() {
  std::fprintf(stderr,
               "usage: image_bomb_bench --port P [--clients N<=%d] "
               "[--images bombs|large|form|form-encoded] "
               "[--pid PID]\n",
               kMaxClients);
  return 2;
}

// VmRSS and VmHWM of the process, in kB.
std::pair<long, long> resident_and_peak(long pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  long rss = -1, hwm = -1;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

void print_memory(const char* when, long pid) {
  const auto [rss, hwm] = resident_and_peak(pid);
  std::printf("%-8s RSS %8.1f MB   peak (VmHWM) %8.1f MB\n", when, rss / 1024.0, hwm / 1024.0);
  std::fflush(stdout);
}

void put_chunk(std::string& png, const char* type, const std::string& data) {
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  png += typed;
  be32(static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A whole 1-bit PNG of width x height zero pixels: every row is there, deflated to almost
// nothing (30000 x 30000 gives about 110 KB).
std::string zero_png_1bit(std::uint32_t width, std::uint32_t height) {
  std::string png = vlm_test::bomb_png(width, height);
  png.resize(8 + 25);  // signature and IHDR: the rows follow
  z_stream z{};
  deflateInit(&z, 9);
  const std::string row((width + 7) / 8 + 1, '\0');  // filter byte 0, then zeros
  std::string out(1 << 20, '\0');
  std::string idat;
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Image {
  std::string name;
  std::string format;
  std::string bytes;
};

std::vector<Image> bombs() {
  return {{"1-bit PNG 30000x30000", "png", zero_png_1bit(30000, 30000)},
          {"GIF 30000x30000", "gif", vlm_test::bomb_gif(30000, 30000)},
          {"JPEG 30000x30000", "jpg", vlm_test::bomb_jpeg(30000, 30000)},
          {"BMP 30000x30000", "bmp", vlm_test::bomb_bmp(30000, 30000)}};
}

// 7000 x 7000 = 49 million pixels: just under the bound, decoded for real.
std::vector<Image> large() {
  const fs::path jpeg = fs::temp_directory_path() / fmt::format("vlm-bomb-bench-{}.jpg", getpid());
  vlm_test::write_image(jpeg, "jpeg", 7000, 7000, [](int x, int y) {
    return vlm_test::Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
  });
  Image jpg{"JPEG 7000x7000", "jpg", file_bytes(jpeg)};
  fs::remove(jpeg);
  return {{"PNG 7000x7000", "png", vlm_test::make_plain_png(7000, 7000)}, std::move(jpg)};
}

// The largest body the service reads, 209,780,734 bytes, as a form.
constexpr std::size_t kLargestBody = 209'780'734;

std::vector<Image> forms(const std::string& kind) {
  std::string body = "img=";
  if (kind == "form") {
    body.resize(kLargestBody, '\xFF');
    return {{"form, 0xFF bytes", "", std::move(body)}};
  }
  while (body.size() + 3 <= kLargestBody) body += "%41";
  return {{"form, %41 over and over", "", std::move(body)}};
}

struct Answer {
  unsigned status = 0;
  double seconds = 0;
  std::string message;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  int clients = 8;
  std::string images = "bombs";
  std::optional<long> pid;
  if (!vlm_bench::read_options(
          argc, argv,
          {{"--port", [&](const std::string& v) { port = std::stoul(v); }},
           {"--clients", [&](const std::string& v) { clients = std::stoi(v); }},
           {"--images", [&](const std::string& v) { images = v; }},
           {"--pid", [&](const std::string& v) { pid = std::stol(v); }}}) ||
      port == 0 || port > 65535 || clients < 1 || clients > kMaxClients ||
      (images != "bombs" && images != "large" && images != "form" && images != "form-encoded"))
    return usage();
  if (!pid) pid = vlm_bench::listening_pid(port);
  if (!pid) {
    std::fprintf(stderr, "no process of this user listens on port %u\n", port);
    return 1;
  }

  const bool form = images.starts_with("form");
  const std::vector<Image> kinds = images == "bombs"   ? bombs()
                                   : images == "large" ? large()
                                                       : forms(images);
  std::vector<std::string> bodies;
  for (int i = 0; i < clients; ++i) {
    const Image& image = kinds[static_cast<std::size_t>(i) % kinds.size()];
    bodies.push_back(form ? image.bytes
                          : fmt::format(R"({{"image":"{}","format":"{}"}})",
                                        vlm_test::base64_encode(image.bytes), image.format));
  }
  std::printf("%d clients at once, images:", clients);
  for (const auto& image : kinds)
    std::printf(" %s (%zu bytes);", image.name.c_str(), image.bytes.size());
  std::printf("\n");
  print_memory("before", *pid);

  std::vector<Answer> answers(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      vlm_test::HttpConnection client(static_cast<std::uint16_t>(port));
      client.give_up_after(std::chrono::minutes(5));
      const auto response = client.request("POST", "/", bodies[static_cast<std::size_t>(i)]);
      Answer& answer = answers[static_cast<std::size_t>(i)];
      answer.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!response) {
        answer.message = "(no answer: the connection ended)";
        return;
      }
      answer.status = response->status;
      try {
        answer.message = nlohmann::json::parse(response->body).value("message", "");
      } catch (const std::exception&) {
        answer.message = response->body;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < clients; ++i) {
    const Answer& a = answers[static_cast<std::size_t>(i)];
    std::printf("  %-22s %3u after %6.2f s  %s\n",
                kinds[static_cast<std::size_t>(i) % kinds.size()].name.c_str(), a.status, a.seconds,
                a.message.substr(0, 110).c_str());
  }
  if (!fs::exists(fmt::format("/proc/{}", *pid))) {
    std::printf("after    the service has ended\n");
    return 0;
  }
  print_memory("after", *pid);
  return 0;
}
