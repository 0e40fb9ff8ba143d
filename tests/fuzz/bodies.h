// The bodies of the fuzz targets. Each libFuzzer entry point (fuzz_main.cpp,
// built once per target) and the replay test in tests/unit/fuzz run the same
// body, so an input that failed once stays covered by every normal test run.
// Each body ends normally or aborts: a failed property is a crash, the only
// signal libFuzzer understands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace quorben::fuzz {

using Input = std::span<const std::uint8_t>;

inline void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

void slip_decoder_one(Input input);
void loader_answers_one(Input input);
void telnet_codec_one(Input input);
void rfc2217_client_one(Input input);
void ini_document_one(Input input);

} // namespace quorben::fuzz
