/*
 * Finds the IPv4 addresses by which the machine can reach other networks. A snapshot lists the
 * adapters that hold a default route (destination 0) and the IPv4 addresses of every adapter, read
 * from the IP helper on Windows and from /proc/net/route and getifaddrs elsewhere.
 * local_ipv4_addresses keeps only the routed adapters' addresses, in the adapters' own order, and
 * get_local_ip takes the first of them. On any error, or when none is found, it logs a warning and
 * falls back to the loopback address. The snapshot comes from a parameter, so a caller can pass in
 * its own source.
 */
#include "util/local_ip.h"

#include <algorithm>

#ifdef _WIN32
// Sockets first: the IP helper declares its adapter records only after them.
#include <winsock2.h>
// (kept apart so that the order stays)
#include <ws2tcpip.h>
// (kept apart so that the order stays)
#include <iphlpapi.h>

#include <memory>

#include "platform/wide_text.h"
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#endif

#include <fmt/format.h>

#include "log/logging.h"

namespace vlm_print_server::util {

namespace {

constexpr const char* TARGET = "vlm_print_server::util";

// The system's text goes after a fixed heading line; callers pass whatever message they have.
std::string strategy_failure(const std::string& system_message) {
  return "An error occurred executing the underlying strategy error.\n" + system_message;
}

#ifdef _WIN32
// The system's message for a code, untrimmed (it ends in the system's own line break).
std::string system_message(DWORD code) {
  // ALLOCATE_BUFFER makes FormatMessageW allocate the text and store its address through the
  // buffer argument, hence the cast of &text. length counts wide characters without the
  // terminator, and a code with no message gives length 0 and an empty string.
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr)
    message =
        platform::from_wide(platform::WideStringView(reinterpret_cast<const WCHAR*>(text), length));
  if (text != nullptr) LocalFree(text);
  return message;
}

// Frees the std::malloc buffers below when their unique_ptrs go out of scope, on every early
// return as well.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
#endif

}  // namespace

std::expected<NetworkSnapshot, std::string> system_network_snapshot() {
  NetworkSnapshot snapshot;
#ifdef _WIN32
  ULONG size = 0;
  // The first call with no buffer only reports the size needed; the loop grows the buffer to each
  // reported size until the table fits, since routes can change between calls.
  DWORD rc = GetIpForwardTable(nullptr, &size, FALSE);
  std::unique_ptr<MIB_IPFORWARDTABLE, FreeDeleter> routes;
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    routes.reset(static_cast<MIB_IPFORWARDTABLE*>(std::malloc(size)));
    if (!routes) return std::unexpected(strategy_failure(system_message(ERROR_NOT_ENOUGH_MEMORY)));
    rc = GetIpForwardTable(routes.get(), &size, FALSE);
  }
  // A machine with no routes at all is reported as having no local address, not as a system
  // failure.
  if (rc == ERROR_NO_DATA || (rc == NO_ERROR && (!routes || routes->dwNumEntries == 0)))
    return std::unexpected(std::string(NO_LOCAL_ADDRESS));
  if (rc != NO_ERROR) return std::unexpected(strategy_failure(system_message(rc)));
  // Destination 0 is the default route 0.0.0.0. Its interface index, as text, is matched against
  // IfIndex below; an index listed twice is harmless because only membership is tested.
  for (DWORD i = 0; i < routes->dwNumEntries; ++i)
    if (routes->table[i].dwForwardDest == 0)
      snapshot.default_route_adapters.push_back(std::to_string(routes->table[i].dwForwardIfIndex));

  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // A 16 KB first guess. On ERROR_BUFFER_OVERFLOW the call writes the needed size into size, and
  // after four tries the last code is judged as it stands.
  size = 16 * 1024;
  std::unique_ptr<IP_ADAPTER_ADDRESSES, FreeDeleter> adapters;
  for (int attempt = 0; attempt < 4; ++attempt) {
    adapters.reset(static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size)));
    if (!adapters)
      return std::unexpected(strategy_failure(system_message(ERROR_NOT_ENOUGH_MEMORY)));
    rc = GetAdaptersAddresses(AF_INET, flags, nullptr, adapters.get(), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
  }
  if (rc == ERROR_NO_DATA) return std::unexpected(std::string(NO_LOCAL_ADDRESS));
  if (rc != NO_ERROR) return std::unexpected(strategy_failure(system_message(rc)));
  for (auto* a = adapters.get(); a != nullptr; a = a->Next) {
    NetworkAdapter adapter{std::to_string(a->IfIndex), {}};
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || sa->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
        adapter.ipv4.emplace_back(text);
    }
    snapshot.adapters.push_back(std::move(adapter));
  }
#else
  // The kernel's IPv4 routing table: "Iface Destination Gateway Flags ...", hexadecimal fields.
  std::FILE* route_file = std::fopen("/proc/net/route", "re");  // "e": close-on-exec
  if (route_file == nullptr) return std::unexpected(strategy_failure(std::strerror(errno)));
  std::string routes;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, route_file)) > 0;)
    routes.append(chunk, n);
  std::fclose(route_file);
  std::istringstream table(routes);
  std::string line;
  // The first line holds the column names.
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    if (!(fields >> iface >> destination >> gateway >> flags)) continue;
    // Fields are hexadecimal: flags "0003" parse to 3, which has the RTF_UP bit set, and
    // destination "00000000" is the default route. Each interface name is recorded once.
    const unsigned long flag_bits = std::strtoul(flags.c_str(), nullptr, 16);
    if (std::strtoul(destination.c_str(), nullptr, 16) == 0 && (flag_bits & RTF_UP) != 0 &&
        std::find(snapshot.default_route_adapters.begin(), snapshot.default_route_adapters.end(),
                  iface) == snapshot.default_route_adapters.end())
      snapshot.default_route_adapters.push_back(iface);
  }

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(strategy_failure(std::strerror(errno)));
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // An address label ("eth0:1") names its interface before the colon, as the routes do.
    std::string name = entry->ifa_name ? entry->ifa_name : "";
    // "eth0:1" becomes "eth0". A name without a colon stays whole, because find returns npos and
    // substr then takes everything.
    name = name.substr(0, name.find(':'));
    // Adapters keep the order in which getifaddrs first lists them, and all of one interface's
    // addresses gather into one entry.
    auto adapter = std::find_if(snapshot.adapters.begin(), snapshot.adapters.end(),
                                [&](const NetworkAdapter& a) { return a.id == name; });
    if (adapter == snapshot.adapters.end())
      adapter = snapshot.adapters.insert(snapshot.adapters.end(), NetworkAdapter{name, {}});
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
      adapter->ipv4.emplace_back(text);
  }
  freeifaddrs(list);
#endif
  // A default route and at least one IPv4 adapter are both required; without either, the result is
  // NO_LOCAL_ADDRESS.
  if (snapshot.default_route_adapters.empty() || snapshot.adapters.empty())
    return std::unexpected(std::string(NO_LOCAL_ADDRESS));
  return snapshot;
}

std::expected<std::vector<std::string>, std::string> local_ipv4_addresses(
    const NetworkSource& source) {
  auto snapshot = source();
  if (!snapshot) return std::unexpected(snapshot.error());
  const auto& routed = snapshot->default_route_adapters;
  std::vector<std::string> addresses;
  // The adapters' order ranks them; the routes only select.
  for (const auto& adapter : snapshot->adapters)
    if (std::find(routed.begin(), routed.end(), adapter.id) != routed.end())
      addresses.insert(addresses.end(), adapter.ipv4.begin(), adapter.ipv4.end());
  return addresses;
}

std::string get_local_ip(const NetworkSource& source) {
  auto addresses = local_ipv4_addresses(source);
  std::string error;
  // Routed adapters that hold no IPv4 address give an empty list, which is reported with the same
  // text as having no address.
  if (!addresses)
    error = addresses.error();
  else if (addresses->empty())
    error = NO_LOCAL_ADDRESS;
  else
    return addresses->front();
  VLM_WARN(TARGET, "Failed to get local IP: {}", error);
  // The loopback address means callers always receive an address they can use.
  return "127.0.0.1";
}

std::string get_local_ip() { return get_local_ip(system_network_snapshot); }

}  // namespace vlm_print_server::util
