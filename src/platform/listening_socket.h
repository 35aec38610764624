// SPDX-License-Identifier: MIT
#pragma once

// Who listens on a loopback port, from /proc: before the RPC secret goes to
// a port, the process there must be the one that was started for it, not a
// program that took the port first. Linux only; any thread.

namespace kestrune {

// True when something listens (TCP, LISTEN state) where a connection to
// 127.0.0.1:`port` would arrive (127.0.0.1, 0.0.0.0, or over IPv6 :: and
// ::ffff:127.0.0.1) and every such listening socket is open in process
// `pid`. False when nothing listens, when any of them belongs to another
// process, or when /proc cannot be read.
bool PortListenedOnlyBy(int pid, int port);

}  // namespace kestrune
