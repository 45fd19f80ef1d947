#include <cstdio>

#include "config/app_identity.h"

int main() {
  std::printf("%.*s %.*s: the application is not built yet; nothing to run.\n",
              static_cast<int>(vlm_print_server::config::PRODUCT_NAME.size()),
              vlm_print_server::config::PRODUCT_NAME.data(),
              static_cast<int>(vlm_print_server::config::APP_VERSION.size()),
              vlm_print_server::config::APP_VERSION.data());
  return 0;
}
