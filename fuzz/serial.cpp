// Arbitrary bytes from the automation line: the framer and the frame handler with the clock
// virtual and the poster a sink that checks what it is given.
#include "engine/SerialAutomation.h"
#include "platform/clock/Clock.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        platform::UseVirtualClock(1'797'000'000, /*frozen=*/true);
        return true;
    }();
    (void)once;
    Serial serial;
    serial.SetTarget([](int code, std::string name) {
        if (code < kPlayStart || code > kRecordStop || name.size() > 255) std::abort();
    });
    serial.FeedBytes(data, size);
    if (serial.frameIndex() > SerialFramer::kOutside) std::abort();
    return 0;
}
