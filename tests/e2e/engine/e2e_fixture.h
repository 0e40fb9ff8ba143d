// The engine's end-to-end tests: a working directory, virtual chips
// (tests/support/virtual_chip.h) with their state below it, images, and a job
// runner that never lets a test hang (it stops the job after a budget).
#pragma once

#include "engine/zan7100_downloader.h"
#include "engine_fixture.h"
#include "test_files.h"
#include "vchip_control.h"
#include "virtual_chip.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace quorben::engine::testing {

class EngineE2E : public InWorkDir {
protected:
    // A ZAN7100 on a pseudo-terminal (or RFC 2217 with rfc=true), state in
    // <workdir>/<state>, paced unless `extra` holds "--no-pace".
    std::unique_ptr<quorben::test::VirtualChip> start_chip(std::vector<std::string> extra = {},
                                                           const std::string& state = "chip", bool rfc = false) {
        using quorben::test::Wire;
        return std::make_unique<quorben::test::VirtualChip>(
            "ZAN7100", quorben::test::ChipOptions{.wire = rfc ? Wire::Rfc2217 : Wire::Pty,
                                                  .pace = true,
                                                  .state = dir_.path() / state,
                                                  .extra = std::move(extra)});
    }

    // Image with the boot-loader magic when `header` is set; random (incompressible) or patterned bytes.
    std::string write_image(const std::string& name, std::size_t size, unsigned seed, bool header = false,
                            bool random = false) {
        std::vector<std::uint8_t> data(size);
        std::mt19937 rng(seed);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = random ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>((i / 64 + seed) * 31);
        if (header && size >= 4) {
            data[0] = 0xE9;
            data[1] = 0x03;
            data[2] = 0x02;
            data[3] = 0x2F;
        }
        const auto path = (dir_.path() / name).string();
        quorben::test::write_file(path, data);
        return path;
    }

    std::vector<std::uint8_t> flash_bytes(const std::string& state, std::uint32_t offset, std::size_t len) {
        return quorben::test::read_file_range(dir_.path() / state / "flash.bin", offset, len);
    }

    struct JobOptions {
        std::uint32_t baud = 921600;
        bool factory = false;
        bool auto_mode = false;
        bool not_chg_bin = true;
        bool erase = false;
        std::chrono::seconds budget{60}; // after this the runner stops the job
    };

    // Runs one job on a worker thread as the GUI would; returns true when the
    // job ended by itself within the budget.
    bool run_job(Downloader& engine, const std::string& port, const DownloadList& list, const JobOptions& o) {
        std::atomic<bool> done{false};
        engine.clear_log_history();
        engine.clear_stop_flag();
        std::thread worker([&] {
            if (o.erase)
                engine.flash_erase_test(port, o.baud, list, true, o.factory);
            else
                engine.flash_download_test(port, o.baud, list, true, o.factory, o.auto_mode, o.not_chg_bin, mac_lock_);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + o.budget;
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool by_itself = done.load();
        if (!by_itself) engine.stop_download();
        worker.join();
        return by_itself;
    }

    template <typename Pred>
    static bool wait_until(Pred pred, std::chrono::milliseconds budget) {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    static std::string control_command(const std::string& path, const std::string& cmd) {
        return quorben::test::control_command(path, cmd);
    }

    std::mutex mac_lock_;
};

} // namespace quorben::engine::testing
