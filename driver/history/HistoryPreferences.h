// Public within the driver. The window's history settings, kept with
// QSettings (~/.config/Velthar/Velthar.conf) from one run to the next.
#pragma once

// Whether the window stores each series it runs; on until turned off.
bool StoringSeriesInHistory();
void SetStoringSeriesInHistory(bool on);
