// SPDX-License-Identifier: MIT
// Linked into every test executable: pins the environment Qt sees before any
// test creates an application object. QT_QPA_PLATFORM is only a default, so a
// test run under Xvfb on purpose can choose xcb.
#include <cstdlib>

namespace {

// A static initialiser: no thread exists yet.
// NOLINTBEGIN(concurrency-mt-unsafe)
struct PinnedEnvironment {
  PinnedEnvironment() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("XDG_RUNTIME_DIR", KESTRUNE_TEST_RUNTIME_DIR, 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    // Never the user's download list or download manager: state written by
    // a test stays in the test's runtime folder.
    setenv("XDG_STATE_HOME", KESTRUNE_TEST_RUNTIME_DIR "/state", 1);
  }
} pinned;
// NOLINTEND(concurrency-mt-unsafe)

}  // namespace
