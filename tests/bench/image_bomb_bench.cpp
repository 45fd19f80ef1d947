// Image bombs against a running print service on this machine: N clients send at once an image
// that claims 30000 x 30000 pixels in a few bytes (a 1-bit PNG of zero rows, a 35-byte GIF, a
// JPEG and a BMP with huge headers, in turn), or, with --images large, a real image of 49 million
// pixels each (just under the bound: PNG and JPEG in turn). Prints each answer's status, time and
// message, and the service's resident memory and its peak (VmHWM) before and after. Figures only.
// With --images form it sends the largest body the service takes as a URL-encoded form, "img="
// and bytes that are not UTF-8 (0xFF); with --images form-encoded, "img=" and "%41" over and
// over; one client each is what one peer address may send at once.
//
// Files that cost the decoder more than their pixels say:
// - --images text: 1 x 1 PNGs carrying 1,200 zTXt chunks that inflate to 8 MB each (9.4 MB),
//   and grey 7000 x 7000 progressive JPEGs repeating one small AC scan 20,000 times (1.3 MB),
//   eight of the one and two of the other by default, sent from --from (127.0.0.2) while a kiosk
//   on 127.0.0.1 prints badges one after another until every one of them is answered;
// - --images cmyk: progressive CMYK JPEGs of 7071 x 7071, whose decoder keeps 2 bytes a pixel
//   for each component beside the pixels (the figure is the peak memory).
//
//   image_bomb_bench --port P [--clients N]
//                    [--images bombs|large|text|cmyk|form|form-encoded] [--from A] [--pid PID]
//
// The peak is the process's since its start: run the service afresh for each figure, e.g.
//   build/default/tests/vlm-print-service --port 48391 --address 127.0.0.1 --output /tmp/pages
//
// With --images attack, one address (127.0.0.2) keeps N (default 40) jobs of a small PNG that
// decodes to 7000 x 7000 going for S seconds (default 30), while 127.0.0.1 sends an OPTIONS and
// then a real badge (--badge, default ../shared/bench/badge.png), one after the other: their
// latencies, and what the large jobs were answered.
//
//   image_bomb_bench --port P --images attack [--clients N] [--seconds S] [--badge PATH]

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "loopback_clients.h"
#include "support/http_client.h"
#include "support/image_bombs.h"
#include "support/images.h"
#include "support/png_image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 64;
constexpr int kMaxSeconds = 300;

int usage() {
  std::fprintf(stderr,
               "usage: image_bomb_bench --port P [--clients N<=%d] "
               "[--images bombs|large|text|cmyk|form|form-encoded|attack] [--from A] [--pid PID] "
               "[--seconds S<=%d] [--badge PATH]\n",
               kMaxClients, kMaxSeconds);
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

// A 1 x 1 PNG whose 1,200 zTXt chunks each inflate to just under libpng's limit for a chunk
// (8,000,000 bytes): one deflated text, repeated.
std::string text_chunk_png() {
  const std::string text(7'990'000, 'a');
  std::string deflated(compressBound(static_cast<uLong>(text.size())), '\0');
  uLongf length = static_cast<uLongf>(deflated.size());
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &length,
            reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 9);
  deflated.resize(length);
  std::string chunk;
  put_chunk(chunk, "zTXt", std::string("Comment\0\0", 9) + deflated);
  std::string chunks;
  for (int i = 0; i < 1200; ++i) chunks += chunk;
  return vlm_test::with_chunks(vlm_test::grey_png(1, 1), chunks, "");
}

std::vector<Image> costly_files() {
  return {{"PNG of zTXt chunks", "png", text_chunk_png()},
          {"JPEG of 20000 scans", "jpg", vlm_test::progressive_jpeg(7000, 7000, 1, 20000)}};
}

std::vector<Image> cmyk() {
  return {{"CMYK JPEG 7071x7071", "jpg", vlm_test::progressive_jpeg(7071, 7071, 4, 10)}};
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

void print_latencies(const char* what, std::vector<double> ms, std::size_t asked) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-8s none of %zu answered\n", what, asked);
    return;
  }
  std::printf("%-8s %zu of %zu answered: min %.1f ms, median %.1f ms, max %.1f ms\n", what,
              ms.size(), asked, ms.front(), ms[ms.size() / 2], ms.back());
}

// The attack of one address on the pixel gate, and another address's requests meanwhile.
int run_attack(unsigned port, int clients, int seconds, const std::string& badge_path, long pid) {
  const std::string large_png = vlm_test::make_plain_png(7000, 7000);
  const std::string large_job =
      fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(large_png));
  const std::string badge = file_bytes(badge_path);
  if (badge.empty()) {
    std::fprintf(stderr, "cannot read the badge %s\n", badge_path.c_str());
    return 1;
  }
  const std::string badge_job =
      fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(badge));
  std::printf(
      "127.0.0.2 keeps %d jobs of a PNG of %zu bytes (7000x7000) going for %d s; 127.0.0.1 sends "
      "OPTIONS, then a badge (%s, %zu bytes), in turn\n",
      clients, large_png.size(), seconds, badge_path.c_str(), badge.size());
  print_memory("before", pid);

  std::atomic<bool> attacking{true};
  std::mutex mutex;
  std::map<std::string, int> large_answers;
  std::vector<std::thread> attackers;
  for (int i = 0; i < clients; ++i) {
    attackers.emplace_back([&] {
      while (attacking) {
        std::string outcome;
        try {
          vlm_test::HttpConnection attacker(static_cast<std::uint16_t>(port), "127.0.0.2");
          attacker.give_up_after(std::chrono::minutes(2));
          const auto response = attacker.request("POST", "/", large_job);
          outcome = response ? std::to_string(response->status) : "no answer";
        } catch (const std::exception& e) {
          outcome = e.what();
        }
        std::lock_guard lock(mutex);
        ++large_answers[outcome];
      }
    });
  }
  // Give the attack time to fill the gate's queue before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> options_ms, badge_ms;
  std::size_t rounds = 0;
  std::map<std::string, int> failures;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  while (Clock::now() < end) {
    ++rounds;
    try {
      vlm_test::HttpConnection kiosk(static_cast<std::uint16_t>(port), "127.0.0.1");
      kiosk.give_up_after(std::chrono::minutes(2));
      auto sent = Clock::now();
      const auto options = kiosk.request("OPTIONS", "/");
      if (options && options->status == 200)
        options_ms.push_back(ms_since(sent));
      else
        ++failures[options ? fmt::format("OPTIONS {}", options->status) : "OPTIONS no answer"];
      sent = Clock::now();
      const auto printed = kiosk.request("POST", "/", badge_job);
      if (printed && printed->status == 200)
        badge_ms.push_back(ms_since(sent));
      else
        ++failures[printed
                       ? fmt::format("badge {} {}", printed->status, printed->body.substr(0, 100))
                       : "badge no answer"];
    } catch (const std::exception& e) {
      ++failures[e.what()];
    }
  }
  print_memory("during", pid);
  attacking = false;
  for (auto& thread : attackers) thread.join();
  print_latencies("OPTIONS", options_ms, rounds);
  print_latencies("badges", badge_ms, rounds);
  for (const auto& [what, count] : failures) std::printf("  %d x %s\n", count, what.c_str());
  std::printf("large jobs answered:");
  for (const auto& [what, count] : large_answers) std::printf(" %s x%d;", what.c_str(), count);
  std::printf("\n");
  print_memory("after", pid);
  return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  int clients = 8;
  std::string images = "bombs";
  std::string from;
  std::optional<long> pid;
  int seconds = 30;
  std::string badge = "../shared/bench/badge.png";
  bool clients_given = false;
  if (!vlm_bench::read_options(
          argc, argv,
          {{"--port", [&](const std::string& v) { port = std::stoul(v); }},
           {"--clients",
            [&](const std::string& v) {
              clients = std::stoi(v);
              clients_given = true;
            }},
           {"--images", [&](const std::string& v) { images = v; }},
           {"--from", [&](const std::string& v) { from = v; }},
           {"--pid", [&](const std::string& v) { pid = std::stol(v); }},
           {"--seconds", [&](const std::string& v) { seconds = std::stoi(v); }},
           {"--badge", [&](const std::string& v) { badge = v; }}}) ||
      port == 0 || port > 65535 || clients < 1 || clients > kMaxClients ||
      (images != "bombs" && images != "large" && images != "text" && images != "cmyk" &&
       images != "form" && images != "form-encoded" && images != "attack") ||
      seconds < 1 || seconds > kMaxSeconds)
    return usage();
  if (images == "attack" && !clients_given) clients = 40;
  const bool with_kiosk = images == "text";
  if (with_kiosk && from.empty()) from = "127.0.0.2";
  if (with_kiosk && !clients_given) clients = 10;
  if (!pid) pid = vlm_bench::listening_pid(port);
  if (!pid) {
    std::fprintf(stderr, "no process of this user listens on port %u\n", port);
    return 1;
  }

  if (images == "attack") return run_attack(port, clients, seconds, badge, *pid);

  const bool form = images.starts_with("form");
  const std::vector<Image> kinds = images == "bombs"   ? bombs()
                                   : images == "large" ? large()
                                   : images == "text"  ? costly_files()
                                   : images == "cmyk"  ? cmyk()
                                                       : forms(images);
  // Text mode: the last fifth of the clients (two of ten) send the JPEG, the others the PNG.
  const auto kind_of = [&](int i) -> const Image& {
    if (images == "text") return kinds[i >= clients - std::max(1, clients / 5) ? 1 : 0];
    return kinds[static_cast<std::size_t>(i) % kinds.size()];
  };
  std::vector<std::string> bodies;
  for (int i = 0; i < clients; ++i) {
    const Image& image = kind_of(i);
    bodies.push_back(form ? image.bytes
                          : fmt::format(R"({{"image":"{}","format":"{}"}})",
                                        vlm_test::base64_encode(image.bytes), image.format));
  }
  std::printf("%d clients at once%s, images:", clients,
              from.empty() ? "" : fmt::format(" from {}", from).c_str());
  for (const auto& image : kinds)
    std::printf(" %s (%zu bytes);", image.name.c_str(), image.bytes.size());
  std::printf("\n");
  print_memory("before", *pid);

  std::vector<Answer> answers(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{answered};
      vlm_test::HttpConnection client(static_cast<std::uint16_t>(port), from);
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
  // The kiosk: one badge after another from 127.0.0.1 while any of those is unanswered (at
  // least one, at most 200).
  std::vector<double> latencies;
  int badges = 0;
  if (with_kiosk) {
    const std::string job = vlm_bench::badge_job();
    while (badges < 200 && (badges == 0 || answered.load() < clients)) {
      ++badges;
      std::string failure;
      if (auto ms = vlm_bench::print_badge(port, job, failure))
        latencies.push_back(*ms);
      else
        std::printf("  badge %d: %s\n", badges, failure.c_str());
    }
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < clients; ++i) {
    const Answer& a = answers[static_cast<std::size_t>(i)];
    std::printf("  %-22s %3u after %6.2f s  %s\n", kind_of(i).name.c_str(), a.status, a.seconds,
                a.message.substr(0, 110).c_str());
  }
  if (with_kiosk) vlm_bench::print_badge_latencies(latencies, badges);
  if (!fs::exists(fmt::format("/proc/{}", *pid))) {
    std::printf("after    the service has ended\n");
    return 0;
  }
  print_memory("after", *pid);
  return 0;
}
