// Every corpus input and every crash kept from fuzzing, replayed through the
// bodies the libFuzzer targets run (tests/fuzz/*_body.cpp). A failed
// property aborts the test program, naming the property and the file.
#include "bodies.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using quorben::test::read_file;
using Body = void (*)(quorben::fuzz::Input);

const std::map<std::string, Body>& bodies() {
    namespace f = quorben::fuzz;
    static const std::map<std::string, Body> table{
        {"slip_decoder", f::slip_decoder_one}, {"loader_answers", f::loader_answers_one},
        {"telnet_codec", f::telnet_codec_one}, {"rfc2217_client", f::rfc2217_client_one},
        {"ini_document", f::ini_document_one},
    };
    return table;
}

std::vector<std::string> built_targets() {
    std::vector<std::string> names;
    std::istringstream in(QUORBEN_FUZZ_TARGETS);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

const fs::path kFuzzDir = QUORBEN_FUZZ_DIR;

std::vector<fs::path> inputs_of(const std::string& target, const char* kind) {
    std::vector<fs::path> files;
    const fs::path dir = kFuzzDir / kind / target;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Every target built by tests/fuzz has a body here and a seed corpus, and
// every corpus or regression folder belongs to a target: none is skipped.
TEST(FuzzRegressions, EveryTargetAndFolderIsReplayed) {
    std::set<std::string> targets;
    for (const std::string& name : built_targets()) {
        EXPECT_TRUE(bodies().contains(name)) << name << " has no body in the replay table";
        EXPECT_FALSE(inputs_of(name, "corpus").empty()) << name << " has no seed corpus";
        targets.insert(name);
    }
    EXPECT_EQ(targets.size(), bodies().size()) << "the replay table names a target that is not built";
    for (const char* kind : {"corpus", "regressions"}) {
        if (!fs::is_directory(kFuzzDir / kind)) continue;
        for (const auto& e : fs::directory_iterator(kFuzzDir / kind))
            EXPECT_TRUE(targets.contains(e.path().filename().string())) << e.path() << " belongs to no target";
    }
}

class FuzzReplay : public testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, CorpusAndKeptCrashes) {
    const Body body = bodies().at(GetParam());
    for (const char* kind : {"corpus", "regressions"}) {
        for (const fs::path& f : inputs_of(GetParam(), kind)) {
            std::fprintf(stderr, "replaying %s\n", f.c_str());
            body(read_file(f));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(built_targets()),
                         [](const testing::TestParamInfo<std::string>& target) { return target.param; });

} // namespace
