// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "app/build_config.h"
#include "app/shared_state.h"
#include "app/toolkit.h"
#include "text/text.h"

// What every part is handed at start-up: the toolkit, the shared state and
// the fixed addresses. Tests build one with loopback addresses.

namespace kestrune {

class PhoneSource;  // device/phone.h

struct Endpoints {
  Text catalogueBaseUrl = build::kCatalogueBaseUrl;
  Text configPageUrl = build::kConfigPageUrl;
  Text netDiskLinkPrefix = build::kNetDiskLinkPrefix;
  Text promoPageUrl = build::kPromoPageUrl;
  int aria2RpcPort = build::kAria2RpcPort;
  std::string downloadDir;           // empty: the user's download folder (XDG)
  bool startDownloadManager = true;  // may start aria2c when none answers
  // Where state that outlives the program goes (the download list, the
  // download manager's secret and session); empty: the user's (XDG).
  std::string stateFolder;
  // The window waits for the list page, so its whole read (redirects
  // included) is bounded; a server that sends a byte now and then would
  // otherwise hold the window for ever.
  long listPageReadLimitMs = 60000;
  // The adb server the connected phones are followed through, as
  // ADB_SERVER_SOCKET gives one ("tcp:HOST:PORT"); empty: that variable, else
  // 127.0.0.1:5037. When nothing listens there, `adb start-server` may run
  // once.
  std::string adbServerSocket;
  bool startAdbServer = true;
};

struct AppContext {
  std::shared_ptr<Toolkit> toolkit;
  std::shared_ptr<SharedState> state;
  Endpoints endpoints;
  // The connected phones; none: the windows show no phone.
  std::shared_ptr<const PhoneSource> phones = nullptr;
};

}  // namespace kestrune
