// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/window_def.h"
#include "text/text.h"

// The window toolkit operations every part uses. Only the Qt implementation
// (app/qt) includes Qt; the parts see windows and controls by name.
//
// Threads: the window thread owns every widget. Every operation may be called
// from any thread; one called from a worker is carried out on the window
// thread and the worker waits for its result, except where noted. After the
// program has begun to end (clean-up run), operations from workers do nothing
// and return empty values; they never block for ever.

namespace kestrune {

// The properties read as a table of what each control takes.
//
// Captions of labels, transparent labels and buttons: a caption from the
// window's definition is the program's own and drawn as designed (on a
// button an "&" marks a mnemonic). A caption written through SetProperty is
// text that may come from a page: it is drawn, and told to screen readers,
// with its markup tags left out, its HTML character entities decoded ("&nbsp;"
// a space, "&amp;" "&", "&#8364;" and "&#x20AC;" the character) and the
// blanks around it trimmed, and it never makes a mnemonic. Either way the
// property reads back exactly what was written.
// clang-format off
enum class Property {
  Caption,           // label, transparent label, button: Text
  Text,              // edit box: Text
  Left, Top,         // any: int, writes clamped to -32627..32627
  Width, Height,     // any: int, writes clamped to 0..32627
  Visible,           // any: 1 shown, 0 hidden
  Disabled,          // any: 1 disabled, 0 enabled
  TimerPeriod,       // timer: ms; <= 0 stops, > 0 restarts, the current value changes nothing
  CurrentSelection,  // combo box, list view: 0-based, -1 none
  Address,           // web browser control: writing it loads that address
};
// clang-format on

using Value = std::variant<int, kestrune::Text>;

// A value read as the type a property wants, whichever was written: a text as
// a number (ToNumber), a number as its decimal text.
int ValueAsInt(const Value& v);
Text ValueAsText(const Value& v);

// Clicked: a button pressed, a menu item chosen (or its shortcut typed).
// Selected: the user changed a combo box's or list view's selection; writing
// CurrentSelection or SetListRows never fires it.
enum class Event { Created, Clicked, Tick, Selected };

// One row of a list view. Rows are told apart by key: SetListRows keeps the
// selection on the row with the same key, wherever it moved.
struct ListRow {
  std::string key;
  std::vector<Text> cells;  // one a column; fewer leave the rest empty
  int progress = -1;        // the progress column's bar: 0..100, -1 none
  Text tooltip;             // the whole row's tooltip; empty: none
  Text accessibleName;      // what a screen reader reads for the row
  // What the columns marked sortsByValue sort by, one a column.
  std::vector<std::int64_t> sortValues;
};

// A window's place and size on the screen: its client area, as the user left
// it (the frame the desktop draws around it is not counted).
struct WindowGeometry {
  int left = 0, top = 0, width = 0, height = 0;
};

enum class MessageStyle {
  InformationOk,  // information icon, OK
  QuestionYesNo,  // question icon, Yes and No (style 36)
  // Question icon, Yes, No and Cancel; Esc and the close box mean Cancel.
  QuestionYesNoCancel,
};

enum class MessageAnswer { Ok, Yes, No, Cancel, Closed };

class Toolkit {
 public:
  using Handler = std::function<void()>;
  using Routine = std::function<void()>;

  virtual ~Toolkit() = default;

  // Window definitions are registered once at start-up; LoadWindow creates a
  // fresh window from its definition each time.
  virtual void DefineWindow(const WindowDef& def) = 0;
  // Handlers run on the window thread. Control "" with Event::Created is the
  // window's own created event.
  virtual void SetHandler(std::string_view window, std::string_view control, Event event, Handler handler) = 0;
  // Asked, on the window thread, when the user closes the window (close box,
  // Esc): false keeps it open. It may show a message box, and may end the
  // program (ExitProgram) before it lets the window go.
  virtual void SetCloseHandler(std::string_view window, std::function<bool()> mayClose) = 0;
  // Runs once when the program ends (window closed or ExitProgram), on the
  // window thread, before the process exits.
  virtual void SetCleanup(Routine cleanup) = 0;

  virtual Value GetProperty(std::string_view window, std::string_view control, Property property) = 0;
  virtual void SetProperty(std::string_view window, std::string_view control, Property property,
                           const Value& value) = 0;

  // Creates the window and its controls, runs its created handler, shows it.
  // Modal: returns after the window closed (other top-level windows disabled,
  // timers keep ticking). Not modal: returns at once.
  virtual void LoadWindow(std::string_view window, bool modal) = 0;
  // Returns when the program quits; the clean-up has run by then.
  virtual int RunMessageLoop() = 0;
  // The window closes once the running handler returns.
  virtual void DestroyWindow(std::string_view window) = 0;
  // Blocks the caller only: on a worker the main window stays usable.
  virtual MessageAnswer ShowMessage(const Text& text, MessageStyle style, const Text& title) = 0;
  // Panel index outside the bar's panels does nothing.
  virtual void SetStatusText(std::string_view window, std::string_view statusBar, int panel, const Text& text) = 0;
  // On screen only: a label or transparent label shows its caption followed
  // by `marker`, while its Caption property reads as written. Writing another
  // caption drops the marker (the same caption again keeps it); an empty
  // marker removes it. Other controls ignore it.
  virtual void SetCaptionMarker(std::string_view window, std::string_view control, const Text& marker) = 0;
  virtual void SetClipboardText(const Text& text) = 0;
  // Opens http and https addresses in the default browser; anything else is
  // ignored. Returns at once. `failed`, when given, runs later on the window
  // thread if the desktop could not open the address (no browser set up, the
  // launcher missing or failing), so the caller can tell the user.
  virtual void OpenUrl(const Text& address, Routine failed = {}) = 0;
  // Opens a local folder (UTF-8 path) with the desktop's file manager.
  // Returns at once; `failed` as for OpenUrl.
  virtual void OpenFolder(const std::string& path, Routine failed = {}) = 0;
  // Opens a local file (UTF-8 path) with the desktop's application for it.
  // Returns at once; `failed` as for OpenUrl.
  virtual void OpenFile(const std::string& path, Routine failed = {}) = 0;
  // Replaces a list view's rows. The selection stays on the row of the same
  // key, else there is none. Cheap to call every second with the same rows:
  // unchanged cells are not redrawn.
  virtual void SetListRows(std::string_view window, std::string_view listView, const std::vector<ListRow>& rows) = 0;
  // The keys of a list view's selected rows, in the order of its rows (not
  // of a sorted view); empty when none or no such list. CurrentSelection
  // reads the first of them; writing it selects that row alone.
  virtual std::vector<std::string> SelectedListKeys(std::string_view window, std::string_view listView) = 0;
  // An open window's geometry; nothing when it is not open.
  virtual std::optional<WindowGeometry> GetWindowGeometry(std::string_view window) = 0;
  // Moves and sizes an open window, kept on the screen (a place on a screen
  // that is gone comes back onto one) and within its minimum size. Set in
  // its Created handler, it is where the window first appears.
  virtual void SetWindowGeometry(std::string_view window, const WindowGeometry& geometry) = 0;
  // Brings an open window to the front and gives it the focus; false, and
  // nothing done, when the window is not open.
  virtual bool RaiseWindow(std::string_view window) = 0;
  // A desktop notification (org.freedesktop.Notifications on the session
  // bus), from the program by its name and icon. Never waits, from any
  // thread; nothing happens when no notification service runs.
  virtual void Notify(const Text& title, const Text& body) = 0;
  // Runs the routine once on the window thread, a moment after the first
  // frame of the program's first window has been drawn (time for the display
  // to show it; queued, when that moment has passed), or a few seconds after
  // the call when no window is ever drawn. Routines run in the order given.
  // For start-up work that the first frame must not wait for. Never runs once
  // the program has begun to end.
  virtual void AfterFirstFrame(Routine routine) = 0;
  // Runs `readable` on the window thread whenever `fd` has something to read
  // or a connection to accept, for as long as the program runs. The caller
  // keeps `fd` open until then and reads it without blocking.
  virtual void WatchReadable(int fd, Routine readable) = 0;
  // Runs the routine on a new thread; returns at once.
  virtual void StartThread(Routine routine) = 0;
  // Dispatches the calling thread's own pending events; never waits for the
  // window thread.
  virtual void ProcessEvents() = 0;
  // Runs the clean-up once and ends the program with `code`. From a worker the
  // window thread carries it out and the worker returns.
  virtual void ExitProgram(int code) = 0;

  // Runs fn on the window thread and waits for it (directly when already
  // there). Used to serialise work, such as list-page reads, with the window
  // thread. Returns false, without running fn, once the program is ending.
  virtual bool RunOnWindowThread(const Routine& fn) = 0;
  // Runs work, which may take long (a network read), so that the window
  // thread never freezes: called on the window thread, work runs on a worker
  // while the windows keep painting, timers ticking and workers' requests
  // being served; user input to the window that asked is held off (the close
  // box aside) and the pointer shows busy. The window that asked is the one
  // whose handler is running, else the start window (the oldest one open);
  // the program's other windows stay live, but for those a modal window
  // blocks, as ever. A RunOnWindowThread asked for by a
  // worker meanwhile runs after the wait, never inside it. Called on another
  // thread, work simply runs there. When no thread can be made, it runs on
  // the window thread itself, the windows still meanwhile. Returns false
  // when the program began to end during the wait: the caller must then
  // leave the windows and the shared state alone and return at once. work
  // may outlive the call, so it must own what it touches.
  virtual bool AwaitOffWindowThread(Routine work) = 0;
  virtual bool IsWindowThread() const = 0;

  // Convenience over GetProperty.
  int GetInt(std::string_view window, std::string_view control, Property property);
  Text GetText(std::string_view window, std::string_view control, Property property);
};

}  // namespace kestrune
