// Public within the driver. The folder the window's file dialogs last used
// (Load Test, Save Test, Import to History, Export Graphs), kept with
// QSettings from one run to the next, so that each dialog starts there.
#pragma once

#include <QString>

// The folder last remembered; empty when none was, or when it is gone.
QString LastFolder();
// Remembers `path`'s folder, or `path` itself when it is a folder.
void RememberFolderOf(const QString& path);
