// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>

#include "text/text.h"

// The room a package needs on disk, from the size the list page gives for it,
// asked about before the download starts rather than found out when the disk
// fills up.

namespace kestrune {

// The size a button's caption gives ("线刷包大小：1.2G", "卡刷包大小：575M",
// whatever the page put around it), 1024-based; nothing when it gives none.
std::optional<std::int64_t> PackageBytesFromCaption(const Text& caption);

// A fastboot package (".tgz") is unpacked before it is flashed: room for it
// and twice its size more.
std::int64_t RoomNeeded(std::int64_t packageBytes, const Text& fileName);

// "磁盘空间不足：需要约 X，可用 Y。仍然下载？", saying what the unpacking takes.
Text NoRoomQuestion(std::int64_t packageBytes, const Text& fileName, std::int64_t freeBytes);

}  // namespace kestrune
