// Every corpus input and every crash kept from fuzzing, replayed through the
// same bodies the libFuzzer targets run (tests/fuzz/harness.h).
#include "harness.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using quorben::test::read_file;

// Replays stored fuzzing inputs through the fuzz targets' own functions. inputs_of gathers one
// target's regular files from the corpus and regressions folders, passing over a folder that does
// not exist, and each test hands them one by one to its target.
std::vector<fs::path> inputs_of(const std::string& target) {
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(QUORBEN_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
}

TEST(FuzzRegressions, SlipDecoderInputs) {
    const auto files = inputs_of("slip_decoder");
    // Without this, a wrong folder path would give an empty list and a test that passes having
    // replayed nothing.
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        quorben::fuzz::slip_decoder_one(read_file(f));
    }
}

TEST(FuzzRegressions, LoaderAnswerInputs) {
    const auto files = inputs_of("loader_answers");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        quorben::fuzz::loader_answers_one(read_file(f));
    }
}

} // namespace
