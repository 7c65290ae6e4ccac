// skinui: windows built from the XML layouts of a skin package (an in-memory zip), drawn in
// software and shown with SDL2; the same pixels can be written to a PNG without a display.
//
// Typical use, all on the UI thread (the thread that calls Initialize):
//   skinui::Skin skin;  skinui::Skin::Scope skin_scope(skin);   // lives while windows do
//   skin.SetZip(platform::FindResource("ZIPRES", 102));
//   skinui::Initialize();
//   class MyWindow : public skinui::SkinWindow {   // names its layout, reacts in Notify,
//     ...                                         // HandleMessage, OnCloseRequest and
//   };                                            // OnLayoutReady
//   MyWindow w; w.Create({.title = "..."}); w.CenterWindow(); int code = w.ShowModal();
// From any other thread only PostWindowMessage / SkinWindow::PostMessage / Close are allowed;
// the messages are handled in posting order on the UI thread (see app.h).
#pragma once

#include "skinui/app.h"
#include "skinui/button.h"
#include "skinui/container.h"
#include "skinui/edit.h"
#include "skinui/label.h"
#include "skinui/notification.h"
#include "skinui/option.h"
#include "skinui/progress.h"
#include "skinui/skin.h"
#include "skinui/skin_window.h"
