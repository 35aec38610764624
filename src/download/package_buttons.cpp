// SPDX-License-Identifier: MIT
#include "download/package_buttons.h"

#include <memory>
#include <string>
#include <utility>

#include "app/main_window_names.h"
#include "app/names.h"
#include "download/download_window.h"
#include "regex/regex_matcher.h"
#include "text/text.h"

namespace kestrune {
namespace {

constexpr const char* kMain = names::kMainWindow;

void ClickPackageButton(Toolkit& tk, SharedState& state, int button) {
  // Even buttons carry fastboot packages, odd ones recovery packages.
  const bool fastboot = button % 2 == 0;
  const Text pattern = fastboot ? "http(.*?)tgz" : "http(.*?)zip";
  const Text ending = fastboot ? "tgz" : "zip";

  const Text link = state.PackageLink(button);
  if (link.empty()) return;

  if (state.released) return;  // the program is ending
  // A matcher of the click's own: the shared one may be held for seconds by
  // a background search of a large page, and a click never waits on that.
  RegexMatcher matcher;
  matcher.Create(pattern);
  matcher.Search(link);
  const Text path = matcher.GetSubMatchText(1, 1);

  TextArray parts = Split(path, "/");
  // Without a fifth element there is no file name to offer: nothing opens and
  // the previous choice stays as it was.
  if (parts.size() < 5) return;

  const char* name = main_window::PackageButton(button);
  state.SelectedFileName = parts[4] + ending;
  state.LinkParts = std::move(parts);
  state.SelectedLink = link;
  state.SelectedListPage = state.ListPageUrl;
  state.SelectedCaption = tk.GetText(kMain, name, Property::Caption);
  tk.LoadWindow(names::kDownloadWindow, true);
}

}  // namespace

void InstallPackageButtons(const AppContext& ctx) {
  InstallPackageButtons(ctx, InstallDownloads(ctx, DownloadManagerConfigFor(ctx.endpoints)));
}

void InstallPackageButtons(const AppContext& ctx, const Downloads& downloads) {
  InstallDownloadWindow(ctx, downloads);
  const std::weak_ptr<Toolkit> weak = ctx.toolkit;
  const std::shared_ptr<SharedState> state = ctx.state;
  for (int button = main_window::kFirstPackageButton; button <= main_window::kLastPackageButton; ++button) {
    ctx.toolkit->SetHandler(kMain, main_window::PackageButton(button), Event::Clicked, [weak, state, button] {
      if (auto toolkit = weak.lock()) ClickPackageButton(*toolkit, *state, button);
    });
  }
}

}  // namespace kestrune
