/*
 * Keeps one thread's parsed settings files for the life of the outermost pass, which nested passes
 * find through open_pass.
 */
#include "config/settings_read_pass.h"

namespace quorben::config {

namespace {
thread_local SettingsReadPass* open_pass = nullptr;
} // namespace

SettingsReadPass::SettingsReadPass() : outer_(open_pass) {
    // An inner pass leaves open_pass alone, so current() still gives the outermost one and its
    // copies.
    if (outer_ == nullptr) open_pass = this;
}

SettingsReadPass::~SettingsReadPass() {
    if (outer_ == nullptr) open_pass = nullptr;
}

SettingsReadPass* SettingsReadPass::current() { return open_pass; }

const IniDocument& SettingsReadPass::document(const std::string& path, const std::function<IniDocument()>& load) {
    auto it = documents_.find(path);
    if (it == documents_.end()) it = documents_.emplace(path, load()).first;
    return it->second;
}

void SettingsReadPass::keep(const std::string& path, const IniDocument& doc) { documents_.insert_or_assign(path, doc); }

} // namespace quorben::config
