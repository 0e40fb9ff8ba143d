/*
 * Collects the sub-commands that register during static initialization and returns them as a
 * sorted copy.
 */
#include "cli/command_registry.h"

#include <algorithm>

namespace quorben::cli {

namespace {
std::vector<CommandEntry>& registry() {
    // Built on first use, so registrars in other files may run in any order.
    static std::vector<CommandEntry> entries;
    return entries;
}
} // namespace

CommandRegistrar::CommandRegistrar(std::string_view name, CommandSetup setup) { registry().push_back({name, setup}); }

std::vector<CommandEntry> registered_commands() {
    std::vector<CommandEntry> entries = registry();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
}

} // namespace quorben::cli
