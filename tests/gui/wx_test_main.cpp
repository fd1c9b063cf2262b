// Runs GoogleTest inside a real wxWidgets application (under Xvfb in CI).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

#include "gui/app.h"
#include "tests/test_platform.h"

wxIMPLEMENT_APP_NO_MAIN(vornaflashconfigDlgApp);

namespace {

// An assertion inside wxWidgets must fail the test, not open a dialog that blocks.
void failOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wxWidgets assertion in " << func << ": " << cond << " " << msg;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// GTK and its libraries keep caches until the process ends; their leaks are not ours.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // Into a pipe stdout is buffered: a test that crashes would take all it printed with it.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // needs no display

#ifdef _WIN32
    // The emulated module's Ftd2xx.dll: its folder joins the program's safe search,
    // unless a test wants none.
    if (const char* folder = std::getenv("VORNA_TEST_D2XX_DIR"); folder != nullptr && *folder != '\0') {
        SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        AddDllDirectory(wxString(folder).wc_str());
    }
#else
    // Quiet headless runs: no accessibility bus, no settings daemon.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
#endif
    wxSetAssertHandler(failOnAssert);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "Cannot start wxWidgets: no display? Run under xvfb-run.\n");
        return 2;
    }
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
