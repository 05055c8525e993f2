/*
 * Passes its arguments on to information_box() in swapped order, title first.
 */
#include "loader/loader_box.h"

#include "core/gui/tolvar_core_box.h"

const QString kTolvarLoader = QStringLiteral("Tolvar Loader");

void information(const QString &text, const QString &title) {
  information_box(title, text, QStringLiteral("OK"));
}
