#pragma once
// The fixed limits of the print endpoint's requests and of what its connections may hold, and
// the figures of what they hold now.

#include <chrono>
#include <cstddef>

namespace vlm_print_server::server {

// Longest request head a connection buffers.
inline constexpr std::size_t MAX_REQUEST_HEAD_SIZE = 417'792;

// The longest image text a job accepts (50 MiB decoded, in base64).
inline constexpr std::size_t MAX_IMAGE_TEXT_SIZE = 69'905'066;
// Room for everything around the image text: keys, a data-URL header, format and copies, further
// form fields or JSON members, blanks.
inline constexpr std::size_t MAX_BODY_FRAMING = 64 * 1024;
// The largest body read: a form may percent-encode every character of the image text (an encoder
// turns each "+", "/" and "=" into three bytes, and a text may consist of nothing else).
inline constexpr std::size_t MAX_REQUEST_BODY_SIZE = 3 * MAX_IMAGE_TEXT_SIZE + MAX_BODY_FRAMING;
// What all connections of one service may hold at once in request heads being read and bodies.
inline constexpr std::size_t DEFAULT_BODY_BUDGET = 512ull * 1024 * 1024;
// The last part of that budget only an address that holds little may use: a kiosk sending
// badges finds room while other addresses hold all their shares.
inline constexpr std::size_t DEFAULT_BUDGET_RESERVE = 64ull * 1024 * 1024;
inline constexpr std::size_t DEFAULT_SMALL_HOLDING = 16ull * 1024 * 1024;
// What the connections of one peer address may hold of that, and how many it may have open, so
// that one machine cannot keep the others out. The memory share is room for the largest body
// beside a few smaller requests: one kiosk may still send the largest body there is.
inline constexpr std::size_t DEFAULT_PEER_BUDGET = 208ull * 1024 * 1024;
inline constexpr unsigned DEFAULT_PEER_CONNECTIONS = 256;
static_assert(DEFAULT_PEER_BUDGET >= MAX_REQUEST_BODY_SIZE + 4 * 1024 * 1024);
static_assert(DEFAULT_BUDGET_RESERVE < DEFAULT_BODY_BUDGET &&
                  DEFAULT_BODY_BUDGET - DEFAULT_BUDGET_RESERVE >= DEFAULT_PEER_BUDGET,
              "the largest body fits beside the reserve");
static_assert(DEFAULT_SMALL_HOLDING <= DEFAULT_BUDGET_RESERVE);

// Connections open at once, refused ones still being drained included, and how many of those
// may drain at once: each holds a descriptor, and the jobs need descriptors of their own. The
// last eighth of the connections is kept for addresses with few connections open.
inline constexpr unsigned MOST_CONNECTIONS = 8192;
inline constexpr unsigned DESCRIPTORS_KEPT = 512;  // for job files, the log, the runtime
inline constexpr unsigned SMALL_PEER_CONNECTIONS = 8;
inline constexpr unsigned DEFAULT_DRAINS = 256;

// How long a connection may keep the service waiting: for a request head, from its first byte;
// for the next byte of a body; for a request on a connection that has none under way (a new
// one, or one kept alive after an answer); for the client to take an answer.
inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds BODY_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{30'000};
// A body must also come whole within this time plus its length at this rate (its declared length;
// for a chunked body, what has come of it so far), however steadily its bytes trickle in.
inline constexpr std::chrono::milliseconds BODY_DEADLINE_BASE{30'000};
inline constexpr std::size_t BODY_MIN_RATE = 64 * 1024;  // bytes per second
// How long, and how much of, a refused connection's unread body is drained before closing.
inline constexpr std::chrono::milliseconds LINGER_TIMEOUT{1000};

// What the connections of a service hold now: request memory in all, the peer addresses with a
// connection open, and the connections open. All are back at zero once the connections have
// ended, whatever way.
struct HeldNow {
  std::size_t bytes = 0;
  std::size_t peers = 0;
  std::size_t connections = 0;
};

}  // namespace vlm_print_server::server
