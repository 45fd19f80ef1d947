// Which address the user is shown, from the routes and adapters that the system reports.

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/local_ip.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vlm_print_server::util::get_local_ip;
using vlm_print_server::util::NetworkAdapter;
using vlm_print_server::util::NetworkSnapshot;

// Only warnings logged under this target are compared in the fallback cases.
constexpr const char* TARGET = "vlm_print_server::util";
// The exact reason text logged when no routed adapter yields an address.
const std::string NO_ADDRESS =
    "The Local IP Address wasn't available in the network interfaces list/table";

// routed lists the adapter names that carry a default route, and adapters lists the adapters in
// the order the system gives them, with their IPv4 addresses.
struct Case {
  const char* name;
  std::vector<std::string> routed;
  std::vector<NetworkAdapter> adapters;
  std::string expected;
  bool warns;
};

TEST(LocalIp, ChoosesTheFirstAddressOfTheFirstRoutedAdapter) {
  const std::vector<Case> cases = {
      {"one adapter", {"eth0"}, {{"eth0", {"192.168.1.20"}}}, "192.168.1.20", false},
      {"adapter order ranks, route order does not",
       {"wlan0", "eth0"},
       {{"lo", {"127.0.0.1"}}, {"eth0", {"10.0.0.5"}}, {"wlan0", {"192.168.1.7"}}},
       "10.0.0.5",
       false},
      {"first of several addresses",
       {"eth0"},
       {{"eth0", {"10.1.2.3", "10.1.2.4"}}},
       "10.1.2.3",
       false},
      {"host-only network never chosen",
       {"eth1"},
       {{"vboxnet0", {"192.168.56.1"}}, {"eth1", {"172.16.0.9"}}},
       "172.16.0.9",
       false},
      {"routed adapter without IPv4",
       {"ppp0"},
       {{"ppp0", {}}, {"eth0", {"10.0.0.1"}}},
       "127.0.0.1",
       true},
      {"no default route", {}, {{"lo", {"127.0.0.1"}}, {"eth0", {"10.0.0.1"}}}, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    vlm_test::LogCapture log;
    auto source = [&]() -> std::expected<NetworkSnapshot, std::string> {
      return NetworkSnapshot{c.routed, c.adapters};
    };
    EXPECT_EQ(get_local_ip(source), c.expected) << c.name;
    if (c.warns)
      EXPECT_THAT(log.messages(TARGET), ElementsAre("Failed to get local IP: " + NO_ADDRESS))
          << c.name;
    else
      EXPECT_THAT(log.messages(), IsEmpty()) << c.name;
  }
}

// The lookup's failure text is logged once, at Warn level, verbatim after the prefix, with its
// line breaks kept.
TEST(LocalIp, FallsBackOnALookupFailureWithItsText) {
  vlm_test::LogCapture log;
  const std::string failure =
      "An error occurred executing the underlying strategy error.\nAccess is denied.\r\n";
  auto source = [&]() -> std::expected<NetworkSnapshot, std::string> {
    return std::unexpected(failure);
  };
  EXPECT_EQ(get_local_ip(source), "127.0.0.1");
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, vlm_print_server::logging::Level::Warn);
  EXPECT_EQ(records[0].target, TARGET);
  EXPECT_EQ(records[0].message, "Failed to get local IP: " + failure);
}

// Runs against the real machine, so only the dotted shape of the address is checked.
TEST(LocalIp, ThisMachineGivesADottedAddress) {
  EXPECT_TRUE(std::regex_match(get_local_ip(), std::regex(R"(\d{1,3}(\.\d{1,3}){3})")));
}

}  // namespace
