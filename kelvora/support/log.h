#pragma once
// The engine's diagnostic log: one spdlog logger named "kelvora".

#include <spdlog/spdlog.h>

#include <memory>

namespace kelvora {

// The "kelvora" logger. Created on first use with a standard-error sink that writes the bare
// message at information level; front ends reconfigure it.
spdlog::logger& log();
std::shared_ptr<spdlog::logger> log_ptr();

// The command line: bare message on standard error, information level, or debug when verbose.
void init_cli_logging(bool verbose);

}  // namespace kelvora
