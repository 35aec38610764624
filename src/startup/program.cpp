// SPDX-License-Identifier: MIT
#include "startup/program.h"

#include <vector>

#include "app/main_window.h"
#include "app/names.h"
#include "app/shared_state.h"
#include "background/background_checks.h"
#include "catalogue/catalogue.h"
#include "device/device_watcher.h"
#include "download/download_list.h"
#include "download/download_window.h"
#include "download/package_buttons.h"

namespace kestrune {

int RunProgram(const std::shared_ptr<Toolkit>& toolkit, const Endpoints& endpoints, SingleInstance* instance) {
  std::vector<Text> modelItems;
  for (const CatalogueRow& row : CatalogueRows()) modelItems.push_back(row.item);
  toolkit->DefineWindow(MainWindowDefinition(modelItems));

  AppContext ctx;
  ctx.toolkit = toolkit;
  ctx.state = CreateSharedState();
  ctx.endpoints = endpoints;
  DeviceWatcherOptions phoneOptions;
  if (const auto server = adb::ParseServerSocket(endpoints.adbServerSocket)) phoneOptions.server = *server;
  phoneOptions.startServer = endpoints.startAdbServer;
  const std::shared_ptr<DeviceWatcher> phones = DeviceWatcher::Create(phoneOptions);
  ctx.phones = phones;

  InstallMainWindow(ctx);
  InstallCatalogue(ctx);
  const DownloadManagerConfig manager = DownloadManagerConfigFor(endpoints);
  const Downloads downloads = InstallDownloads(ctx, manager);
  InstallPackageButtons(ctx, downloads);
  // The program ends with its main window, whatever else is open, once the
  // user knows what becomes of the downloads still running.
  EndProgramWithMainWindow(ctx, downloads);
  InstallBackgroundChecks(ctx);

  // The state object itself outlives the clean-up, for workers still in
  // flight; the clean-up empties it, once. The downloads go on in the
  // download manager; only their following here stops.
  toolkit->SetCleanup([state = ctx.state, tracker = downloads.tracker, phones] {
    if (tracker) tracker->Shutdown();
    phones->Stop();
    ReleaseSharedState(*state);
  });

  toolkit->LoadWindow(names::kMainWindow, false);
  // The list of downloads is read, unfinished ones followed, and the phones
  // looked for (which may start an adb server beside us) once the window is
  // up: the first frame waits for nothing it does not show.
  toolkit->AfterFirstFrame([tracker = downloads.tracker, phones] {
    if (tracker) tracker->Start();
    phones->Begin();
  });
  if (instance != nullptr && instance->ListenFd() >= 0) {
    const std::weak_ptr<Toolkit> weak = toolkit;
    toolkit->WatchReadable(instance->ListenFd(), [weak, instance] {
      instance->AnswerWaitingStarts([&] {
        if (auto tk = weak.lock()) tk->RaiseWindow(names::kMainWindow);
      });
    });
  }
  return toolkit->RunMessageLoop();
}

}  // namespace kestrune
