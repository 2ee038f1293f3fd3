#include "kelvora/cli/cli.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace kelvora::cli {

int run(int argc, char** argv) {
    CLI::App app{"Rename TV episodes and movies into the Plex naming layout", "kelvora"};
    app.set_version_flag("--version", std::string("Kelvora ") + KELVORA_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    return 0;
}

}  // namespace kelvora::cli
