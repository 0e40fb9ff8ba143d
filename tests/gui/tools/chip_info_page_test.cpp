// The chip information page in a real window under Xvfb, driven through the
// accessibility interface (widget roles and names, never pixel positions)
// against a virtual chip on a pseudo-terminal.
#include "atspi_driver.h"
#include "temp_dir.h"
#include "test_files.h"
#include "virtual_chip.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace quorben::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The host program in `dir`; killed at the end.
class HostProcess {
public:
    HostProcess(const fs::path& dir, const std::string& chip) {
        // The parent keeps the child's pid. A failed fork leaves -1 here, which pid() hands out
        // and the destructor skips.
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child leaves through _exit, so it runs none of the test process's exit handlers
            // and does not flush buffers copied by the fork. Status 126 means the setup failed,
            // 127 that the host could not be executed.
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            const std::string log = (dir / "host.log").string();
            // Standard output goes to the log first, and standard error is then pointed at the
            // same descriptor. Both survive the exec, so a host that never shows up leaves its
            // reason in host.log.
            if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(126);
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::execl(QUORBEN_CHIP_INFO_HOST, QUORBEN_CHIP_INFO_HOST, chip.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~HostProcess() {
        // The guard matters: kill() with -1 would signal every process the user may signal. The
        // wait after the kill reaps the child, so no zombie stays behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same pid a second time, when it may already belong to another
    // process.
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    int pid() const { return pid_; }

private:
    int pid_ = -1;
};

class ChipInfoPage : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp, so atspi_init() runs only with a display and a working bus.
        // The bus is a member and therefore already constructed here.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "DISPLAY is not set (scripts/test.sh starts Xvfb)";
        if (!bus_.ok()) GTEST_SKIP() << "no dbus-daemon for the accessibility bus";
        atspi_init();
    }

    // Polls the log field until `pred` holds for its text.
    bool wait_log(AtspiAccessible* log, const std::function<bool(const std::string&)>& pred,
                  std::chrono::seconds limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // The text is tested before the first sleep, so a line that is already there costs no
            // delay. The limit bounds the wait, and callers print the log when it runs out.
            if (pred(text_of(log))) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Until the buttons take presses again: the action has ended.
    static bool wait_sensitive(AtspiAccessible* button, std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        while (!has_state(button, ATSPI_STATE_SENSITIVE)) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    PrivateSessionBus bus_;
};

TEST_F(ChipInfoPage, ReadFlashChipInfoAndAVanishedChip) {
    // The size matches the "4MB" expected in the chip information below. The fixed seed gives the
    // same contents on every run, and random bytes make a dump from a wrong address show up.
    std::vector<std::uint8_t> flash(4 * 1024 * 1024);
    std::mt19937 rng(11);
    for (auto& b : flash) b = static_cast<std::uint8_t>(rng());
    VirtualChip chip("ZAN7100", {.mac = "02:51:0B:EE:71:0D", .flash_contents = flash});

    TempDir work;
    fs::create_directory(work.path() / "flash_dump");
    fs::create_directory(work.path() / "efuse_dump");
    // Declared after the folder and the chip, the host is destroyed before them, so it is killed
    // while its working folder and port still exist.
    HostProcess host(work.path(), "ZAN7100");
    const Accessible app = find_application(host.pid(), 30s);
    ASSERT_TRUE(app) << read_text(work.path() / "host.log");

    // The port box is the combo box with a text field; the baud choice has none.
    std::vector<Accessible> port_fields;
    collect(
        app.get(),
        [](AtspiAccessible* a) {
            if (role_of(a) != ATSPI_ROLE_COMBO_BOX) return false;
            std::vector<Accessible> texts;
            collect(
                a, [](AtspiAccessible* t) { return role_of(t) == ATSPI_ROLE_TEXT; }, texts);
            return texts.size() == 1;
        },
        port_fields);
    ASSERT_EQ(port_fields.size(), 1u) << describe_tree(app.get());
    const Accessible port = find_one(port_fields[0].get(), ATSPI_ROLE_TEXT);
    ASSERT_TRUE(port);
    EXPECT_EQ(text_of(port.get()), "COM1");
    // The single-line fields of the page besides the port: address, then size.
    std::vector<Accessible> fields;
    collect(
        app.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_SINGLE_LINE); },
        fields);
    // The port is recognised by its initial text, so this must run before the port is set below.
    // What remains is the address at index 0 and the size at index 1.
    std::erase_if(fields, [](const Accessible& a) { return text_of(a.get()) == "COM1"; });
    ASSERT_EQ(fields.size(), 2u);
    // collect() lists children before their parent and siblings in order.
    EXPECT_EQ(text_of(fields[0].get()), "0x000");
    EXPECT_EQ(text_of(fields[1].get()), "0x10000");
    std::vector<Accessible> logs;
    collect(
        app.get(),
        [](AtspiAccessible* a) { return role_of(a) == ATSPI_ROLE_TEXT && has_state(a, ATSPI_STATE_MULTI_LINE); }, logs);
    ASSERT_EQ(logs.size(), 1u);
    AtspiAccessible* log = logs[0].get();
    Accessible buttons[] = {find_one(app.get(), ATSPI_ROLE_PUSH_BUTTON, "Chip Info"),
                            find_one(app.get(), ATSPI_ROLE_PUSH_BUTTON, "Read Flash"),
                            find_one(app.get(), ATSPI_ROLE_PUSH_BUTTON, "Read Efuse")};
    for (const auto& b : buttons) ASSERT_TRUE(b);

    ASSERT_TRUE(set_text(port.get(), chip.port()));
    ASSERT_TRUE(set_text(fields[0].get(), "0x1000"));
    // The size is read as hexadecimal without a prefix: "100" is 0x100, or 256 bytes, so the dump
    // must equal flash bytes 0x1000 up to but not including 0x1100.
    ASSERT_TRUE(set_text(fields[1].get(), "100"));
    ASSERT_TRUE(press(buttons[1].get()));
    ASSERT_TRUE(wait_log(log, [](const std::string& t) { return contains(t, "Read 256 bytes at 0x00001000 in "); }))
        << text_of(log);
    EXPECT_TRUE(contains(text_of(log), "start read flash...please wait\nread flash address: 0x1000\n"
                                       "read flash size: 100\nchip sync ...\n"))
        << text_of(log);
    // The dump is looked at only after the buttons take presses again, when the action has ended.
    ASSERT_TRUE(wait_sensitive(buttons[0].get()));
    std::vector<fs::path> dumps;
    for (const auto& e : fs::directory_iterator(work.path() / "flash_dump")) dumps.push_back(e.path());
    ASSERT_EQ(dumps.size(), 1u);
    // The name starts with the MAC in lower case without colons, then the address and size as they
    // were typed. What follows the last underscore is left open.
    EXPECT_TRUE(dumps[0].filename().string().starts_with("02510bee710d_0x1000_100_")) << dumps[0];
    EXPECT_EQ(read_file(dumps[0]), std::vector<std::uint8_t>(flash.begin() + 0x1000, flash.begin() + 0x1100));

    // A new press clears the log first.
    ASSERT_TRUE(press(buttons[0].get()));
    ASSERT_TRUE(wait_log(log, [](const std::string& t) { return contains(t, "Detected flash size: 4MB"); }))
        << text_of(log);
    EXPECT_TRUE(contains(text_of(log), "Chip is ZAN7100\nFeatures: first generation\nCrystal is 26MHz\n"
                                       "MAC: 02510bee710d\n"))
        << text_of(log);
    // The line of the earlier flash read must be gone, which shows that the press cleared the log
    // and did not append to it.
    EXPECT_FALSE(contains(text_of(log), "Read 256 bytes"));
    ASSERT_TRUE(wait_sensitive(buttons[0].get()));

    // The chip leaves the board: while the page tries to reach it no action
    // can be started, then it says so and takes presses again.
    chip.signal(SIGUSR1);
    ASSERT_TRUE(press(buttons[2].get()));
    ASSERT_TRUE(wait_log(log, [](const std::string& t) { return contains(t, "chip sync ..."); })) << text_of(log);
    for (const auto& b : buttons) EXPECT_FALSE(has_state(b.get(), ATSPI_STATE_SENSITIVE)) << name_of(b.get());
    // Giving up on a silent chip may take longer than the default 60 seconds, so this wait gets
    // 120.
    ASSERT_TRUE(wait_log(
        log, [](const std::string& t) { return contains(t, "sync device fail ..."); }, 120s))
        << text_of(log);
    EXPECT_TRUE(contains(text_of(log), "chip sync fail\nsync device fail ...")) << text_of(log);
    ASSERT_TRUE(wait_sensitive(buttons[2].get()));
    for (const auto& b : buttons) EXPECT_TRUE(has_state(b.get(), ATSPI_STATE_SENSITIVE)) << name_of(b.get());
    // A read that never reached the chip must not leave an empty or partial dump. The folder was
    // created above, so its absence cannot be the reason for finding nothing.
    EXPECT_TRUE(fs::is_empty(work.path() / "efuse_dump"));
}

} // namespace
} // namespace quorben::test
