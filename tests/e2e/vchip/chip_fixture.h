// The virtual chip's own tests: a chip (tests/support/virtual_chip.h) with a
// raw host on its port that speaks the wire byte by byte.
#pragma once

#include "raw_link.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <memory>
#include <string>
#include <vector>

namespace vchip_test {

struct ChipUnderTest {
    quorben::test::VirtualChip chip;
    std::unique_ptr<Host> host;

    // Not paced unless `options` says so.
    explicit ChipUnderTest(const std::string& model, quorben::test::ChipOptions options = {})
        : chip(model, std::move(options)), host(std::make_unique<Host>(chip.port())) {}
};

} // namespace vchip_test
