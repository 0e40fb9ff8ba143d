// The libFuzzer entry point of one target; QUORBEN_FUZZ_BODY names its body.
#include "bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorben::fuzz::QUORBEN_FUZZ_BODY(quorben::fuzz::Input(data, size));
    return 0;
}
