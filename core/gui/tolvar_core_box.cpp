/*
 * Builds and runs the GUI's modal boxes with text buttons and puts together the window titles,
 * keeping no state between calls.
 */
#include "core/gui/tolvar_core_box.h"

#include "core/version.h"

#include <QList>
#include <QPushButton>

int titled_message_box(QMessageBox::Icon icon, const QString &title, const QString &text,
                       const QStringList &buttons, int defaultButton, int escapeButton) {
  QMessageBox box(icon, title, text, QMessageBox::NoButton, main_widget());
  // Otherwise Qt would guess the format and could show a text that contains tags as rich text.
  box.setTextFormat(Qt::PlainText);
  QList<QPushButton *> added;
  for (const QString &b : buttons)
    added << box.addButton(b, QMessageBox::ActionRole);
  // value() gives null for an index outside the list, so a number that is too large names no
  // button instead of failing.
  if (defaultButton >= 0)
    box.setDefaultButton(added.value(defaultButton));
  box.setEscapeButton(added.value(escapeButton));
  box.exec();
  // The index follows the order of `buttons`, not the place on screen. With Yes, No and
  // escapeButton 1, a box closed without a click gives -1 here and so counts as No.
  int index = added.indexOf(static_cast<QPushButton *>(box.clickedButton()));
  return index >= 0 ? index : escapeButton;
}

void information_box(const QString &title, const QString &text, const QString &button) {
  titled_message_box(QMessageBox::Information, title, text, {button}, 0, 0);
}

QWidget *main_widget() { return nullptr; }

QString program_title() { return QStringLiteral("TOLVAR Loader"); }

QString window_title(const QString &extra) {
  QString title = program_title() + QLatin1Char(' ') + QString::fromLatin1(loader_version);
  if (!extra.isEmpty())
    title += QStringLiteral(" - ") + extra;
  return title;
}
