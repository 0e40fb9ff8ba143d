/*
 * Passes engine console lines to the configured writer's standard output stream.
 */
#include "engine/console.h"

#include "config/my_logger.h"

namespace quorben::engine {

void console_line(std::string_view text) { config::console_write(config::ConsoleStream::Out, text); }

} // namespace quorben::engine
