// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include "hardening_support.h"
#include "qt_support.h"

// The program on either toolkit, for typed tests: a scenario written once
// runs on the in-memory toolkit, where the test owns the clock, and on real
// widgets, where requests from workers cross to the window thread.

namespace kestrune::test {

// Typed tests over these are named by index (Suite/0 the in-memory toolkit,
// Suite/1 Qt): CTest's discovery turns an index, and only an index, into the
// type's name in the test name.
using BothToolkits = ::testing::Types<ProgramOnMemory, ProgramOnQt>;

}  // namespace kestrune::test
