// SPDX-License-Identifier: MIT
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "device/phone.h"

// Phones the test chooses, for windows that read a PhoneSource.

namespace kestrune::test {

// Set swaps the whole list under the mutex, so a window thread calling Phones copies out either
// the old list or the new one.
class FixedPhones : public PhoneSource {
 public:
  void Set(std::vector<Phone> phones) {
    std::lock_guard lock(mutex_);
    phones_ = std::move(phones);
  }
  std::vector<Phone> Phones() const override {
    std::lock_guard lock(mutex_);
    return phones_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Phone> phones_;
};

// Unlike the helper in device_match_test, this one also fills androidVersion and takes romVersion
// with no default.
inline Phone ReadyPhone(const char* device, const char* model, const char* romVersion) {
  Phone phone;
  phone.serial = "0123abcd";
  phone.device = device;
  phone.model = model;
  phone.romVersion = romVersion;
  phone.androidVersion = "4.4.4";
  return phone;
}

}  // namespace kestrune::test
