// Runs GoogleTest inside a real wxWidgets application (under Xvfb in CI).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

#include "gui/app.h"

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
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // needs no display

    // Quiet headless runs: no accessibility bus, no settings daemon.
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    wxSetAssertHandler(failOnAssert);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "Cannot start wxWidgets: no display? Run under xvfb-run.\n");
        return 2;
    }
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
