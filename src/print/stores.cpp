#include "print/stores.h"

namespace vlm_print_server {

// Each store is built on its first get() and lives until exit.
constinit Lazy<SelectedPrinterStore> SELECTED_PRINTER;
constinit Lazy<PrinterSettingsStore> PRINTER_SETTINGS;

}  // namespace vlm_print_server
