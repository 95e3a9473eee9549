#pragma once

// The program-wide settings of quill-download's QApplication, made in one place so that the
// program and its tests set up the same application.

class QApplication;

namespace quill {

// Names the application "quill-download" and lets the closing of its only window end the event
// loop. No display name is set: Linux desktops would append it to every window title, and the
// window's title is its caption alone.
void SetUpApplication(QApplication& application);

}  // namespace quill
