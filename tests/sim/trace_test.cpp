// The call trace: one line per D2XX call, readable while the process runs.
#include <gtest/gtest.h>

#include <fstream>

#include "sim_client.h"

using namespace simtest;

namespace {

TEST(simTrace, OneLinePerCallWithStatusAndFields) {
    const std::string path = freshPath("trace.txt");
    std::ofstream(path) << "earlier line\n";
    useEnvironment({{"VORNA_SIM_TRACE", path}});
    std::uint32_t count = 0, moved = 0, queued = 0;
    FT_HANDLE handle = nullptr;
    std::uint8_t divisor[] = {0x86, 0x00, 0x00};
    std::uint8_t probe[] = {0xAA, 0x87};
    std::uint8_t answer[4] = {};
    FT_CreateDeviceInfoList(&count);
    FT_Open(1, &handle);
    FT_SetUSBParameters(handle, 65536, 65535);
    FT_SetChars(handle, 0, 0, 0, 0);
    FT_SetTimeouts(handle, 0, 5000);
    FT_SetLatencyTimer(handle, 1);
    FT_SetFlowControl(handle, 0x0100, 0, 0);
    FT_SetBitMode(handle, 3, 2);
    FT_Write(handle, divisor, 3, &moved);
    FT_Write(handle, probe, 2, &moved);
    FT_GetQueueStatus(handle, &queued);
    FT_Read(handle, answer, 2, &moved);
    FT_Read(handle, answer, 4, &moved);
    FT_Write(nullptr, probe, 2, &moved);
    FT_Purge(handle, 3);
    FT_Close(handle);
    const std::vector<std::string> expected = {
        "earlier line",
        "FT_CreateDeviceInfoList 0 2",
        "FT_Open 0 1",
        "FT_SetUSBParameters 0 65536 65535",
        "FT_SetChars 0 0 0 0 0",
        "FT_SetTimeouts 0 0 5000",
        "FT_SetLatencyTimer 0 1",
        "FT_SetFlowControl 0 256 0 0",
        "FT_SetBitMode 0 3 2",
        "FT_Write 0 860000",
        "FT_Write 0 aa87",
        "FT_GetQueueStatus 0 0",
        "FT_Read 0 faaa",
        "FT_Read 0 -",
        "FT_Write 1 -",
        "FT_Purge 0 3",
        "FT_Close 0",
    };
    EXPECT_EQ(readLines(path), expected);
}

}  // namespace
