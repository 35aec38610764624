// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "text/text.h"

// Windows described as plain data. The toolkit builds the real window from a
// WindowDef; nothing outside the toolkit's implementation sees a widget.
//
// Names (window and control names) are identifiers written in UTF-8 in the
// source, as the window definitions name them (main_window_names.h). Everything shown
// (captions, items, texts) is code-page-936 Text.

namespace kestrune {

enum class ControlKind {
  Label,
  TransparentLabel,
  Button,
  EditBox,   // multi-line with a vertical scroll bar, no length limit
  ComboBox,  // drop-down list, not editable
  Timer,     // no place, no size
  StatusBar,
  WebBrowser,  // never shown; loads its Address in the background
  ListView,    // rows of cells under column headings, one row selected (or several)
  MenuItem,    // an entry of the window's (or a list view's) right-click menu; no place
};

enum class Cursor { Default, Hand };

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct StatusPanel {
  int width = 0;
  Text text;
};

// A list view's column: its heading and width; a progress column draws the
// row's progress as a bar with the cell's text on it.
struct ListColumn {
  Text title;
  int width = 80;
  bool progress = false;
  // Takes the width the other columns leave, as the view grows and shrinks.
  bool stretch = false;
  // Sorts by the row's sortValues for this column, not by the cell's text
  // (sizes, percentages, times read wrongly as text).
  bool sortsByValue = false;
};

// How a control of a resizable window follows its size: the window's width
// and height beyond the definition's go to the controls that ask for them.
struct Anchors {
  bool growWidth = false;     // keeps its right margin by growing
  bool growHeight = false;    // keeps its bottom margin by growing
  bool followRight = false;   // keeps its right margin by moving
  bool followBottom = false;  // keeps its bottom margin by moving
};

struct ControlDef {
  std::string name;
  ControlKind kind = ControlKind::Label;
  int left = 0, top = 0, width = 0, height = 0;
  Text caption;                     // label, transparent label, button
  std::vector<Text> items;          // combo box
  int selected = -1;                // combo box
  int timerPeriod = 0;              // timer
  std::vector<StatusPanel> panels;  // status bar
  bool hasTextColour = false;
  Rgb textColour;
  bool hasBackground = false;
  Rgb background;
  Cursor cursor = Cursor::Default;
  std::vector<ListColumn> columns;  // list view
  // Menu item: a key sequence ("Ctrl+J") that triggers it anywhere in the
  // window, whether or not the menu is open. Empty: none.
  std::string shortcut;
  // What a screen reader calls the control; empty: its caption.
  Text accessibleName;
  Anchors anchors;
  // List view: the user may sort by clicking a heading, and select several
  // rows (Ctrl, Shift).
  bool sortable = false;
  bool multiSelect = false;
  // Menu item: an entry of this list view's row menu (and its shortcut works
  // while the list has the focus) instead of the window's menu. The list view
  // must come before it in the definition.
  std::string menuOf;
  // Menu item: only its shortcut; it is not listed in any menu.
  bool keyOnly = false;
};

// A control with its place and size; the other fields keep their defaults.
inline ControlDef MakeControl(std::string name, ControlKind kind, int left, int top, int width, int height,
                              Text caption = {}) {
  ControlDef c;
  c.name = std::move(name);
  c.kind = kind;
  c.left = left;
  c.top = top;
  c.width = width;
  c.height = height;
  c.caption = std::move(caption);
  return c;
}

struct WindowDef {
  std::string name;
  Text caption;
  int left = 0, top = 0;
  int width = 0, height = 0;  // outer size
  bool centred = false;       // centred on the screen when created
  bool fixedFrame = true;     // not resizable
  bool minimizeButton = false;
  bool maximizeButton = false;
  // A resizable window cannot be made smaller than this outer size.
  int minWidth = 0, minHeight = 0;
  // Opens beside this window (to its right, else its left, else below it)
  // when that one is open and no geometry was set for it; else as left, top
  // and centred say.
  std::string beside;
  // Esc closes it, as its close box does.
  bool closeOnEscape = false;
  // The icon's name in the desktop's icon theme (the application id); the
  // toolkit carries a copy of its own for when the theme has none. Empty: the
  // toolkit's default icon.
  std::string iconResource;
  std::vector<ControlDef> controls;
};

}  // namespace kestrune
