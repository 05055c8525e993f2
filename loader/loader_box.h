#pragma once

#include <QString>

// The loader's own boxes: "Tolvar Loader" as title, one "OK" button.
extern const QString kTolvarLoader;
void information(const QString &text, const QString &title = kTolvarLoader);
