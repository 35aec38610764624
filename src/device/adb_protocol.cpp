// SPDX-License-Identifier: MIT
#include "device/adb_protocol.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrune::adb {
namespace {

// An empty text fails in from_chars, and trailing characters fail the end check. "-5" parses but
// fails the range check.
std::optional<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

std::optional<ServerAddress> ParseServerSocket(std::string_view text) {
  constexpr std::string_view kTcp = "tcp:";
  // The scheme is compared case-sensitively: "TCP:5037" is rejected.
  if (text.substr(0, kTcp.size()) != kTcp) return std::nullopt;
  text.remove_prefix(kTcp.size());
  ServerAddress address;
  // The last colon splits host from port, so the host may keep colons of its own: "tcp:[::1]:5037"
  // gives "[::1]" and "5037". With no colon, as in "tcp:5037", the default host stays.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    // adb takes an IPv6 host in brackets, so that its colons are not the
    // port's; the resolver wants it without them.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    address.host = std::string(host);
    text.remove_prefix(colon + 1);
    // "tcp::5037" and "tcp:[]:5037" both leave an empty host and are rejected rather than given
    // the default.
    if (address.host.empty()) return std::nullopt;
  }
  const std::optional<int> port = ParsePort(text);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

std::string ServerSocketSpec(const ServerAddress& address) {
  // Any colon marks an IPv6 host and brings the brackets back, so ParseServerSocket reads the
  // result back: "::1" and 5037 give "tcp:[::1]:5037".
  const bool ipv6 = address.host.find(':') != std::string::npos;
  return "tcp:" + (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

ServerAddress ServerFromEnvironment() {
  const char* text = std::getenv("ADB_SERVER_SOCKET");
  // An unset variable and a malformed one both fall back to the defaults.
  if (text != nullptr)
    if (const auto parsed = ParseServerSocket(text)) return *parsed;
  return {};
}

std::string Frame(std::string_view request) {
  // Four hex digits hold at most 0xFFFF.
  if (request.size() > 0xFFFF) return {};
  char length[5];
  // Example: the 12-byte "host:devices" gives "000c". The buffer has a fifth byte for the NUL that
  // snprintf writes, and only four bytes are copied.
  std::snprintf(length, sizeof length, "%04zx", request.size());
  return std::string(length, 4) + std::string(request);
}

std::optional<std::size_t> ParseLength(std::string_view digits) {
  if (digits.size() != 4) return std::nullopt;
  std::size_t length = 0;
  // Base 16 takes either case, "ffff" giving 65535. No sign or "0x" prefix is accepted, so "-001"
  // fails.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + 4, length, 16);
  if (error != std::errc() || end != digits.data() + 4) return std::nullopt;
  return length;
}

std::vector<DeviceEntry> ParseDeviceList(std::string_view payload) {
  std::vector<DeviceEntry> entries;
  while (!payload.empty()) {
    const auto newline = payload.find('\n');
    std::string_view line = payload.substr(0, newline);
    // A last line without a newline is the rest of the payload, and the loop then ends.
    payload.remove_prefix(newline == std::string_view::npos ? payload.size() : newline + 1);
    const auto tab = line.find('\t');
    // A tab at the start would leave the serial empty, so such a line is skipped. The state is
    // everything after the first tab.
    if (tab == std::string_view::npos || tab == 0) continue;
    entries.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return entries;
}

std::map<std::string, std::string> ParseGetprop(std::string_view output) {
  std::map<std::string, std::string> props;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    // The '\r' goes before the shape check, so "\r\n" listings parse as well.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kMiddle = "]: [";
    const auto middle = line.find(kMiddle);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']' || middle == std::string_view::npos) continue;
    // Example: "[ro.product.model]: [MI 3W]" has "]: [" at 17, giving the name at 1, 16 bytes
    // long, and the value "MI 3W" from 21 up to the last ']'. The first "]: [" is the one used.
    const std::string_view name = line.substr(1, middle - 1);
    const std::string_view value = line.substr(middle + kMiddle.size(), line.size() - middle - kMiddle.size() - 1);
    // emplace keeps the first value of a name that appears twice.
    props.emplace(std::string(name), std::string(value));
  }
  return props;
}

}  // namespace kestrune::adb
