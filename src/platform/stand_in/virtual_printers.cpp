#include "platform/stand_in/virtual_printers.h"

#include <mutex>

namespace vlm_stand_in {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Description> description;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

const VirtualPaper* VirtualPrinter::find_paper(std::uint16_t id) const {
  for (const auto& paper : papers)
    if (paper.id == id) return &paper;
  return nullptr;
}

const VirtualPrinter* Description::find_printer(std::string_view printer_name) const {
  for (const auto& printer : printers)
    if (printer.name && *printer.name == printer_name) return &printer;
  return nullptr;
}

void install(Description description) {
  auto next = std::make_shared<const Description>(std::move(description));
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  inst.description = std::move(next);
}

std::shared_ptr<const Description> current() {
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  if (!inst.description)
    inst.description = std::make_shared<const Description>(builtin_description());
  return inst.description;
}

}  // namespace vlm_stand_in
