// Every test process keeps the state a run leaves on the host (the journal of kept
// bytes) in a folder of its own, gone when the process ends: tests that run at once
// never find each other's journals, and none reaches the user's own. The programs a
// test starts inherit it.
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/test_platform.h"

namespace {

class IsolatedState {
public:
    IsolatedState() {
        folder = std::filesystem::temp_directory_path() /
                 ("vorna-state-" + std::to_string(test_platform::processId()));
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        std::filesystem::create_directories(folder, ignored);
#ifdef _WIN32
        test_platform::setVariable("LOCALAPPDATA", folder.string());
#else
        test_platform::setVariable("XDG_STATE_HOME", folder.string());
#endif
    }
    ~IsolatedState() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

private:
    std::filesystem::path folder;
};

const IsolatedState isolated;

}  // namespace
