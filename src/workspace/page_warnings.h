// What a download page tells the operator before something that cannot be
// undone: the question before ERASE / ERASE ALL, naming the ports, and the
// banner that stays on the page while security features are on.
#pragma once

#include "engine/security_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorben::workspace {

struct ErasePort {
    int num = 0;
    std::string port; // as configured; empty: none
};

// The question before erasing the chips on `ports` (one: ERASE; more: ERASE ALL).
std::string erase_question(const std::vector<ErasePort>& ports);

// The banner's text for these settings of a model; nothing while neither
// secure boot nor flash encryption is on, or for a model without security.
std::optional<std::string> security_banner_text(const engine::ModelSecurityTable& table,
                                                const engine::SecuritySettings& settings);
// The same for a model's settings as its engines read them (security.conf).
std::optional<std::string> security_banner_text(std::string_view chip);

} // namespace quorben::workspace
