// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The adb server's host protocol as text, without sockets. A request is four
// hex digits of length and the request; the server answers "OKAY", or "FAIL"
// with a length-prefixed message. Pure routines, any thread.

namespace kestrune::adb {

struct ServerAddress {
  std::string host = "127.0.0.1";
  int port = 5037;
};

// "tcp:HOST:PORT" or "tcp:PORT", as ADB_SERVER_SOCKET takes it, an IPv6
// host in brackets ("tcp:[::1]:5037"); nullopt for anything else (another
// scheme, a port outside 1..65535).
std::optional<ServerAddress> ParseServerSocket(std::string_view text);
// The address as ADB_SERVER_SOCKET, for an adb started to serve it.
std::string ServerSocketSpec(const ServerAddress& address);
// ADB_SERVER_SOCKET when set and valid, else 127.0.0.1:5037.
ServerAddress ServerFromEnvironment();

// The request framed for the wire; empty when longer than 0xFFFF bytes.
std::string Frame(std::string_view request);
// The length of a four-hex-digit prefix; nullopt when it is not one.
std::optional<std::size_t> ParseLength(std::string_view fourHexDigits);

struct DeviceEntry {
  std::string serial;
  std::string state;  // "device", "unauthorized", "offline", "recovery" ...
};
// One track-devices payload: "serial\tstate\n" a line. Lines without a tab are
// skipped.
std::vector<DeviceEntry> ParseDeviceList(std::string_view payload);

// getprop's listing, "[name]: [value]" a line ("\r\n" line ends too), as a
// map; lines of another shape are skipped. A value may not hold "]\n", which
// getprop never writes.
std::map<std::string, std::string> ParseGetprop(std::string_view output);

}  // namespace kestrune::adb
