#pragma once
// The machine's local IPv4 address, as the user tells it to the kiosks: the first address of the
// first network adapter (in the system's adapter order) that carries a default route.

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace vlm_print_server::util {

// What the lookup reads from the system.
struct NetworkAdapter {
  std::string id;                 // the adapter's name or index, as the routes name it
  std::vector<std::string> ipv4;  // its unicast IPv4 addresses in dotted form, in order
};
struct NetworkSnapshot {
  std::vector<std::string> default_route_adapters;  // ids of adapters with a route to 0.0.0.0
  std::vector<NetworkAdapter> adapters;             // the system's order for IPv4
};
// Reads the snapshot, or fails with the lookup's error text.
using NetworkSource = std::function<std::expected<NetworkSnapshot, std::string>()>;

inline constexpr const char* NO_LOCAL_ADDRESS =
    "The Local IP Address wasn't available in the network interfaces list/table";

// The routing table and the adapters of this machine.
std::expected<NetworkSnapshot, std::string> system_network_snapshot();

// The IPv4 addresses of the adapters that carry a default route, adapter by adapter.
std::expected<std::vector<std::string>, std::string> local_ipv4_addresses(
    const NetworkSource& source);

// The first of them, or "127.0.0.1" (with a warning) when there is none. Never fails.
std::string get_local_ip();
std::string get_local_ip(const NetworkSource& source);

}  // namespace vlm_print_server::util
