// Internal to node. The program's icon, drawn at start-up.
#pragma once

#include <QIcon>

QIcon MakeNodeIcon();
