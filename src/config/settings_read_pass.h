// One read pass over the settings store: while a pass is open on a thread,
// that thread's typed reads (conf_get_value and its conveniences) parse each
// settings file once, at its first read in the pass, and answer every later
// read from that parse. An engine reads some twenty keys of two files when it
// is built; without a pass each key re-reads and re-parses its whole file.
//
// What stays as without a pass: a key the parse lacks, or whose value does not
// convert, takes the store's full path on the file as it is then (read afresh,
// default written back atomically), and what the store writes becomes the
// pass's copy of that file. So a pass never writes back a stale copy: a change
// another writer made meanwhile is kept. Reads answered from the pass see the
// file as it was at its first read in the pass, as if they had all been made
// at that moment.
//
// A pass belongs to the thread that opened it and lives on its stack; its
// copies are dropped when it closes. A pass opened inside another one is part
// of the outer pass.
#pragma once

#include "config/ini_document.h"

#include <functional>
#include <map>
#include <string>

namespace quorben::config {

class SettingsReadPass {
public:
    SettingsReadPass();
    ~SettingsReadPass();
    SettingsReadPass(const SettingsReadPass&) = delete;
    SettingsReadPass& operator=(const SettingsReadPass&) = delete;

    // The pass open on this thread, or null.
    static SettingsReadPass* current();

    // The pass's copy of the file at `path`; `load` reads and parses it at its
    // first use in the pass. Called by the store, with its lock held.
    const IniDocument& document(const std::string& path, const std::function<IniDocument()>& load);
    // The store has just written `doc` to `path`.
    void keep(const std::string& path, const IniDocument& doc);

private:
    SettingsReadPass* outer_; // the pass this one is part of, or null
    std::map<std::string, IniDocument> documents_;
};

} // namespace quorben::config
