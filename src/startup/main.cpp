// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstdlib>

#include "app/qt/qt_toolkit.h"
#include "platform/user_folders.h"
#include "startup/program.h"
#include "startup/single_instance.h"

int main() {
  // Before the window system is even reached: a later start only asks the
  // running one to come to the front.
  kestrune::SingleInstance instance = kestrune::SingleInstance::Claim(kestrune::RuntimeFolder());
  switch (instance.outcome()) {
    case kestrune::SingleInstance::Outcome::Raised: return EXIT_SUCCESS;
    case kestrune::SingleInstance::Outcome::NoAnswer:
      std::fputs("kestrune: another instance is running but does not answer\n", stderr);
      return EXIT_FAILURE;
    default: break;
  }
  auto toolkit = kestrune::QtToolkit::CreateWithApplication();
  if (!toolkit) return EXIT_FAILURE;
  const int code = kestrune::RunProgram(toolkit, {}, &instance);
  // Workers may still be inside a network call or waiting for the window
  // thread: end the process here, without destructors or atexit handlers
  // they could still be using.
  std::fflush(nullptr);
  std::_Exit(code);
}
