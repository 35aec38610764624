// SPDX-License-Identifier: MIT
#pragma once

#include "app/context.h"
#include "app/window_def.h"
#include "download/download_list.h"
#include "download/engine/download_manager.h"

// DownloadWindow: the small modal window a package button opens. It offers
// the selected package (SelectedLink, SelectedFileName, SelectedCaption) to
// the browser, the clipboard or the download manager, and never changes
// those texts. Window thread only.

namespace kestrune {

WindowDef DownloadWindowDefinition();

// The download manager the window hands packages to, from the context's
// endpoints: its RPC port, the download folder (empty: the user's) and
// whether it may be started.
DownloadManagerConfig DownloadManagerConfigFor(const Endpoints& endpoints);

// Registers the definition and the handlers of DownloadWindow. A package is
// handed to the download manager through the engine of `downloads`, and its
// row shown in the list once the window has closed.
void InstallDownloadWindow(const AppContext& ctx, const Downloads& downloads);

}  // namespace kestrune
