// The entry of every window and dialog test program: one QApplication on the offscreen platform
// for all of its tests, and a private KELVORA_HOME. A program built with KELVORA_TEST_SCREEN
// ("WIDTHxHEIGHT@RATIO", in device-independent pixels) gets one screen of that size and device
// pixel ratio instead of the platform's default; the platform reads its screens from a file.
#include "kelvora_gui/worker.h"

#include <QApplication>
#include <QByteArray>

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    fs::path screen_config;
#ifdef KELVORA_TEST_SCREEN
    int width = 0, height = 0;
    double ratio = 1.0;
    if (std::sscanf(KELVORA_TEST_SCREEN, "%dx%d@%lf", &width, &height, &ratio) != 3) return 2;
    screen_config = fs::temp_directory_path() / ("kelvora-screen-" + std::to_string(::getpid()) + ".json");
    std::ofstream(screen_config) << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": )" << width
                                 << R"(, "height": )" << height
                                 << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": )" << ratio << "}]}";
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + QByteArray::fromStdString(screen_config.string()));
#else
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    std::string home = (fs::temp_directory_path() / "kelvora-gui-home-XXXXXX").string();
    const bool have_home = ::mkdtemp(home.data()) != nullptr;
    if (have_home) ::setenv("KELVORA_HOME", home.c_str(), 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
        // A task a test body left running (its own window or dialog) ends before Qt and the
        // program's globals are torn down under it.
        kelvora::gui::stop_all_tasks();
        if (!kelvora::gui::wait_for_tasks(std::chrono::seconds(60))) {
            std::fprintf(stderr, "A task was still running a minute after the last test\n");
            status = 1;
        }
    }
    std::error_code ec;
    if (have_home) fs::remove_all(home, ec);
    if (!screen_config.empty()) fs::remove(screen_config, ec);
    return status;
}
