// The desktop tests' entry: one QApplication on the offscreen platform for every test, and a
// private KELVORA_HOME.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string home = (std::filesystem::temp_directory_path() / "kelvora-gui-home-XXXXXX").string();
    const bool have_home = ::mkdtemp(home.data()) != nullptr;
    if (have_home) ::setenv("KELVORA_HOME", home.c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (have_home) {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    }
    return status;
}
