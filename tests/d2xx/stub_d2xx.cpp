// A D2XX library that answers every call with success and counts the calls. Variants
// of it hide one entry point each, to exercise the binding's load failures.
#include "d2xx/ftd2xx_api.h"

namespace {
int callCount = 0;
}

extern "C" int stubCallCount() {
    return callCount;
}

#define STUB_ENTRY(name, params)                 \
    extern "C" FT_STATUS FT_API name params {    \
        ++callCount;                             \
        return FT_OK;                            \
    }
VORNA_D2XX_ENTRY_POINTS(STUB_ENTRY)
#undef STUB_ENTRY
