#pragma once
// The application's identity: one place for its name, identifier, version and description.

#include <string_view>

namespace vlm_print_server::config {

inline constexpr std::string_view PRODUCT_NAME = "Vellomar - Print Server";
inline constexpr std::string_view APP_IDENTIFIER = "com.vellomar.printserver";
inline constexpr std::string_view APP_VERSION = "1.0.2";
inline constexpr std::string_view APP_DESCRIPTION = "Print badges from Vellomar kiosk application";

}  // namespace vlm_print_server::config
