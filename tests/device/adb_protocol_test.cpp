// SPDX-License-Identifier: MIT
#include "device/adb_protocol.h"

#include <gtest/gtest.h>

#include <utility>

namespace kestrune::adb {
namespace {

// Both forms adb itself accepts are read: "tcp:HOST:PORT", and "tcp:PORT", which means 127.0.0.1.
// These are rejected: a missing "tcp:" scheme, an empty host or port, empty brackets, port 0, a
// port above 65535 such as 65536, and a port with trailing non-digits like "5x".
TEST(AdbProtocolTest, ServerSocketTakesWhatAdbTakes) {
  const auto full = ParseServerSocket("tcp:localhost:5038");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "localhost");
  EXPECT_EQ(full->port, 5038);
  const auto portOnly = ParseServerSocket("tcp:6000");
  ASSERT_TRUE(portOnly);
  EXPECT_EQ(portOnly->host, "127.0.0.1");
  EXPECT_EQ(portOnly->port, 6000);
  for (const char* bad :
       {"", "5037", "udp:1:2", "tcp:", "tcp:host:", "tcp::5037", "tcp:[]:5037", "tcp:h:0", "tcp:h:65536", "tcp:h:5x"})
    EXPECT_FALSE(ParseServerSocket(bad)) << bad;
}

// An IPv6 server is written in brackets, and an adb started for it is told
// the address in the same form: without them, adb reads "::1:5038" as a host
// of its own on its default port.
TEST(AdbProtocolTest, AnIPv6ServerIsNamedInBrackets) {
  // ServerSocketSpec must write each spec back byte for byte. So the brackets are dropped from
  // host on reading and put back on writing, and a zone suffix such as "%eth0" stays part of the
  // host.
  const std::pair<const char*, const char*> cases[] = {
      {"tcp:[::1]:5038", "::1"}, {"tcp:[fe80::1%eth0]:5038", "fe80::1%eth0"}, {"tcp:localhost:5038", "localhost"}};
  for (const auto& [spec, host] : cases) {
    const auto parsed = ParseServerSocket(spec);
    ASSERT_TRUE(parsed) << spec;
    EXPECT_EQ(parsed->host, host);
    EXPECT_EQ(parsed->port, 5038);
    EXPECT_EQ(ServerSocketSpec(*parsed), spec);
  }
}

// The four-digit hex prefix counts bytes: "host:version" is 12 bytes, hence "000c". A body of
// 0x10000 bytes cannot be counted in four hex digits and gives an empty frame. ParseLength takes
// hex in either case, and only exactly four hex digits.
TEST(AdbProtocolTest, FramesAndLengths) {
  EXPECT_EQ(Frame("host:version"), "000chost:version");
  EXPECT_EQ(Frame(std::string(0x10000, 'x')), "");
  EXPECT_EQ(ParseLength("001F"), 31u);
  EXPECT_EQ(ParseLength("001f"), 31u);
  EXPECT_FALSE(ParseLength("01f"));
  EXPECT_FALSE(ParseLength("01g0"));
}

// Only "serial<TAB>state" lines count. "broken line" has no tab and "\tdevice" has an empty
// serial, so both are dropped, leaving 2 entries.
TEST(AdbProtocolTest, DeviceListSkipsLinesWithoutAState) {
  const auto entries = ParseDeviceList("abc123\tdevice\nbroken line\n\tdevice\nemulator-5554\tunauthorized");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serial, "abc123");
  EXPECT_EQ(entries[0].state, "device");
  EXPECT_EQ(entries[1].serial, "emulator-5554");
  EXPECT_EQ(entries[1].state, "unauthorized");
  EXPECT_TRUE(ParseDeviceList("").empty());
}

// Both "\r\n" and "\n" end a line. A value runs from the first "]: [" to the final "]", so "[a]:
// [b]" gives "a]: [b". The empty value is kept and "noise" is skipped, leaving 4 properties.
TEST(AdbProtocolTest, GetpropListingWithEitherLineEnd) {
  const auto props = ParseGetprop(
      "[ro.product.model]: [MI 4LTE]\r\n[ro.empty]: []\n[ro.odd]: [a]: [b]\nnoise\n[ro.product.device]: [cancro]");
  EXPECT_EQ(props.at("ro.product.model"), "MI 4LTE");
  EXPECT_EQ(props.at("ro.empty"), "");
  EXPECT_EQ(props.at("ro.odd"), "a]: [b");
  EXPECT_EQ(props.at("ro.product.device"), "cancro");
  EXPECT_EQ(props.size(), 4u);
}

}  // namespace
}  // namespace kestrune::adb
