// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "text/text.h"

// A phone the adb server reports, as the windows see it.

namespace kestrune {

enum class PhoneState {
  Ready,         // debugging allowed: its properties can be read
  Unauthorized,  // waits for the user to allow debugging on the phone
};

struct Phone {
  std::string serial;
  PhoneState state = PhoneState::Ready;
  // Read once when the phone comes (code-page-936 texts); empty until read,
  // and for a phone that is not Ready.
  Text device;          // ro.product.device, e.g. "cancro"
  Text model;           // ro.product.model, e.g. "MI 4LTE"
  Text romVersion;      // ro.build.version.incremental, e.g. "6.1.7"
  Text androidVersion;  // ro.build.version.release

  bool operator==(const Phone&) const = default;
};

// Where the windows read the connected phones from. Phones() is a snapshot,
// in the order the adb server lists them; any thread, never waits on the
// network.
class PhoneSource {
 public:
  virtual ~PhoneSource() = default;
  virtual std::vector<Phone> Phones() const = 0;
};

}  // namespace kestrune
