#pragma once
// The desktop application's diagnostic log on standard error: lines of the form
// "2026-12-15 14:02:03,456 [INFO] kelvora.gui: message" at information level and above, for the
// window's own logger "kelvora.gui" and for the engine's logger "kelvora".

#include <spdlog/spdlog.h>

namespace kelvora::gui {

// Configures both loggers (standard error, information level, the line format above).
void init_gui_logging();
// The window's logger, "kelvora.gui".
spdlog::logger& gui_log();

}  // namespace kelvora::gui
