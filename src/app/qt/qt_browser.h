// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "text/text.h"

namespace kestrune {

// What a web browser control holds after its last address was written.
enum class BrowserStatus { Idle, Loading, Page, Saved, Declined, Failed };
struct BrowserState {
  BrowserStatus status = BrowserStatus::Idle;
  Text address;
  Bytes page;             // the page held (Page)
  std::string savedPath;  // the file written (Saved)
};

}  // namespace kestrune
