// Every corpus input and every crash kept from fuzzing, replayed through the
// same bodies the libFuzzer targets run (tests/fuzz/harness.h).
#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_of(const std::string& target)
{
    std::vector<fs::path> files;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(QUORBEN_FUZZ_DIR) / kind / target;
        if (!fs::is_directory(dir))
            continue;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file())
                files.push_back(e.path());
    }
    return files;
}

std::vector<std::uint8_t> slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, SlipDecoderInputs)
{
    const auto files = inputs_of("slip_decoder");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        quorben::fuzz::slip_decoder_one(slurp(f));
    }
}

TEST(FuzzRegressions, LoaderAnswerInputs)
{
    const auto files = inputs_of("loader_answers");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        quorben::fuzz::loader_answers_one(slurp(f));
    }
}

} // namespace
