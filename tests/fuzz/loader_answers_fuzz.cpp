/*
 * Passes each libFuzzer input unchanged to the header's inline loader body.
 */
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorben::fuzz::loader_answers_one(std::span(data, size));
    return 0;
}
