// The engine's download list, named in this namespace for the workspace's code.
#pragma once

#include "engine/download_list.h"

namespace quorben::workspace {

using engine::DownloadEntry;
using engine::DownloadList;

} // namespace quorben::workspace
