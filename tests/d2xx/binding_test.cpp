#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "d2xx/cd2xx.h"
#include "d2xx/library.h"

namespace {

// A binding that records its messages and shows which table slots are resolved.
class RecordingBinding final : public cd2xx {
public:
    RecordingBinding() {
        setLog([this](const wxString& text) { messages.push_back(text.ToStdString()); });
    }

    std::uint32_t load(const std::string& file) { return loadD2xxLibraryFrom(file.c_str()); }

    std::vector<bool> resolvedSlots() const {
        std::vector<bool> slots;
#define VORNA_SLOT_STATE(name, params) slots.push_back(name != nullptr);
        VORNA_D2XX_ENTRY_POINTS(VORNA_SLOT_STATE)
#undef VORNA_SLOT_STATE
        return slots;
    }

    int stubCalls() const {
        auto count = reinterpret_cast<int (*)()>(dlsym(libraryHandle, "stubCallCount"));
        return count ? count() : -1;
    }

    // The stub hands out no handle; stand in for one it would have given.
    void pretendOpen() { deviceHandle = reinterpret_cast<FT_HANDLE>(this); }

    std::vector<std::string> messages;
};

std::string stub(const char* name) {
    return std::string(STUB_DIR) + "/lib" + name + ".so";
}

struct LoadCase {
    const char* library;
    std::uint32_t status;
    const char* message;  // null: no message
    int resolved;         // slots kept: all or none
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.library;
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, KeepsALibraryOnlyWholeWithOneMessage) {
    const LoadCase& c = GetParam();
    RecordingBinding binding;
    const std::string file = c.library[0] == '/' ? c.library : stub(c.library);
    EXPECT_EQ(binding.load(file), c.status);
    if (c.message == nullptr) {
        EXPECT_TRUE(binding.messages.empty());
    } else {
        std::string expected = c.message;
        const auto at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, file);
        EXPECT_EQ(binding.messages, std::vector<std::string>{expected});
    }
    const std::vector<bool> slots = binding.resolvedSlots();
    ASSERT_EQ(slots.size(), 41u);
    for (int i = 0; i < 41; ++i) EXPECT_EQ(slots[i], i < c.resolved) << "slot " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Binding, LoadTest,
    ::testing::Values(
        LoadCase{"stub_complete", 0, nullptr, 41},
        LoadCase{"stub_no_read", 1114, "Error : Could not get proc address for FT_Read..", 0},
        LoadCase{"stub_no_latency", 1114,
                 "Error : Could not get proc address for FT_SetLatencyTimer..", 0},
        LoadCase{"stub_no_bitmode", 1114, "Error : Could not get proc address for FT_SetBitmode..",
                 0},
        LoadCase{"/nonexistent/libnothing.so", 1157, "Error : Unable to load %s..", 0}),
    [](const ::testing::TestParamInfo<LoadCase>& info) {
        return info.param.library[0] == '/' ? std::string("absent") : std::string(info.param.library);
    });

TEST(Binding, ClosesOnlyAnOpenChannel) {
    auto* idle = new RecordingBinding;
    ASSERT_EQ(idle->load(stub("stub_complete")), 0u);
    auto count = reinterpret_cast<int (*)()>(
        dlsym(dlopen(stub("stub_complete").c_str(), RTLD_NOW | RTLD_NOLOAD), "stubCallCount"));
    ASSERT_NE(count, nullptr);
    delete idle;
    EXPECT_EQ(count(), 0) << "destroying with no open channel makes no D2XX call";

    auto* open = new RecordingBinding;
    ASSERT_EQ(open->load(stub("stub_complete")), 0u);
    open->pretendOpen();
    open->closeDevice();
    open->closeDevice();
    EXPECT_EQ(count(), 1) << "a closed channel is not closed again";
    open->pretendOpen();
    delete open;
    EXPECT_EQ(count(), 2) << "destroying closes an open channel";
}

// After a failed load nothing calls through a null slot: each operation refuses with
// one line and a non-zero status.
TEST(Binding, OperationsRefuseWhenTheirEntryIsMissing) {
    RecordingBinding binding;
    ASSERT_EQ(binding.load(stub("stub_no_read")), 1114u);
    binding.messages.clear();

    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    struct Step {
        const char* entry;
        std::function<FT_STATUS()> run;
    };
    const std::vector<Step> steps = {
        {"FT_Write", [&] { return binding.rawWrite(&byte, 1, count); }},
        {"FT_GetQueueStatus", [&] { return binding.readExact(&byte, 1, count); }},
        {"FT_GetQueueStatus", [&] { return binding.drainReadQueue(); }},
        {"FT_SetLatencyTimer", [&] { return binding.InitMPSSE(); }},
    };
    for (const Step& step : steps) {
        binding.messages.clear();
        EXPECT_NE(step.run(), 0u) << step.entry;
        ASSERT_GE(binding.messages.size(), 1u) << step.entry;
        EXPECT_NE(binding.messages[0].find(step.entry), std::string::npos) << binding.messages[0];
    }
    // FT_Open was found before FT_Read went missing, yet a library lacking an entry is
    // not used at all.
    EXPECT_NE(binding.openByIndex(0), 0u);
}

}  // namespace
