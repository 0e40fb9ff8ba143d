// The folder the program works in: ./configure, logs and job files are made
// relative to it. A start from a terminal keeps the folder it was started
// in; a start from the desktop menu (whose folder is often "/" or $HOME, or a
// read-only system folder) works in the user's documents instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorben::config {

// What the choice depends on, gathered by current_start_facts() or by a test.
struct StartFacts {
    std::filesystem::path cwd;
    bool cwd_writable = true;
    bool from_menu = false;        // started with kMenuStartFlag (the desktop entry)
    std::string home;              // $HOME; empty when unset
    std::string xdg_documents_dir; // $XDG_DOCUMENTS_DIR, else the user-dirs.dirs entry; may be empty
};

// The option the desktop entry passes; removed from the arguments before the
// window library sees them.
inline constexpr const char* kMenuStartFlag = "--menu-start";
// The folder made below the documents folder (or $HOME) for menu starts.
inline constexpr const char* kMenuWorkFolder = "Quorben";

// std::nullopt: stay in cwd. Otherwise the folder to create and change to:
// <documents>/Quorben, or ~/Quorben when the documents folder is not known.
// Taken when started from the menu, or when cwd is "/", below /usr, or not
// writable. Throws std::runtime_error when a change is needed and $HOME is
// neither set nor absolute (there is nowhere sensible to go).
std::optional<std::filesystem::path> menu_work_dir(const StartFacts& facts);

// The documents folder named by $HOME/.config/user-dirs.dirs (its
// XDG_DOCUMENTS_DIR="$HOME/..." line), "" when there is none.
std::string documents_dir_from_user_dirs(const std::string& user_dirs_text, const std::string& home);

// Facts of this process: its cwd, environment and user-dirs.dirs.
StartFacts current_start_facts(bool from_menu);

// Applies menu_work_dir(current_start_facts(from_menu)): creates the folder
// and makes it the cwd. Returns the folder changed to, if any.
std::optional<std::filesystem::path> enter_work_dir(bool from_menu);

} // namespace quorben::config
