#pragma once

// A modal box with the given title, plain text and text buttons, on the
// calling (GUI) thread. Returns the index of the pressed button, or
// `escapeButton` when the box was closed without one.

#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

int titled_message_box(QMessageBox::Icon icon, const QString &title, const QString &text,
                       const QStringList &buttons, int defaultButton, int escapeButton);

// A note the user only acknowledges: an information box with one button.
void information_box(const QString &title, const QString &text, const QString &button);

// Parent of every dialog; the loader has no main window, so null.
QWidget *main_widget();
// "TOLVAR Loader": the title of TolvarCore's own boxes.
QString program_title();
// "TOLVAR Loader <version>" and, when extra is not empty, " - " extra.
QString window_title(const QString &extra = QString());
