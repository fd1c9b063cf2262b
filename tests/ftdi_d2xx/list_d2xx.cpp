// Prints the device list a D2XX library gives, one channel a line, and what
// FT_GetDeviceInfo says of the channel opened first, so that two libraries can be
// compared field by field: list_d2xx LIBRARY [INDEX_TO_OPEN_FIRST]
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "d2xx/ftd2xx_api.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    const auto create = reinterpret_cast<FT_CreateDeviceInfoList_fn>(dlsym(library, "FT_CreateDeviceInfoList"));
    const auto list = reinterpret_cast<FT_GetDeviceInfoList_fn>(dlsym(library, "FT_GetDeviceInfoList"));
    const auto open = reinterpret_cast<FT_Open_fn>(dlsym(library, "FT_Open"));
    const auto close = reinterpret_cast<FT_Close_fn>(dlsym(library, "FT_Close"));
    const auto info = reinterpret_cast<FT_GetDeviceInfo_fn>(dlsym(library, "FT_GetDeviceInfo"));
    FT_HANDLE opened = nullptr;
    if (argc > 2 && open(std::atoi(argv[2]), &opened) != FT_OK) std::printf("open failed\n");
    std::uint32_t count = 0;
    if (create(&count) != FT_OK) return 4;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    if (count > 0 && list(nodes.data(), &count) != FT_OK) return 5;
    for (const auto& node : nodes) {
        std::printf("flags %u type %u id 0x%08x locid 0x%04x serial \"%s\" description \"%s\" handle %s\n", node.Flags,
                    node.Type, node.ID, node.LocId, node.SerialNumber, node.Description,
                    node.ftHandle == nullptr ? "none" : node.ftHandle == opened ? "the open one" : "another");
    }
    if (opened != nullptr) {
        FT_DEVICE type = 0;
        std::uint32_t id = 0;
        char serial[16] = {};
        char description[64] = {};
        const FT_STATUS status = info(opened, &type, &id, serial, description, nullptr);
        std::printf("open channel: status %u type %u id 0x%08x serial \"%s\" description \"%s\"\n", status, type,
                    id, serial, description);
        close(opened);
    }
    return 0;
}
