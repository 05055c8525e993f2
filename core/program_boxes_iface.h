// The boxes that core/ and core/log/ show. They are drawn by the central GUI
// object in core/gui/, which sits above both: core/ < core/log/ < core/gui/.
// The program installs them at start (install_program_boxes); without them no
// box is shown and a question takes the answer of a box closed without a
// button.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

class ProgramBoxes {
public:
  virtual ~ProgramBoxes() = default;
  // A modal box under the window title, with plain text and text buttons, on
  // the calling (GUI) thread: the index of the pressed button, or
  // `escapeButton` when it was closed without one.
  virtual int titledBox(QMessageBox::Icon icon, const QString &text, const QStringList &buttons,
                        int defaultButton, int escapeButton) = 0;
  // A warning under the window title with standard buttons, on the calling
  // (GUI) thread: the pressed button.
  virtual QMessageBox::StandardButton warningBox(const QString &text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) = 0;
  // The central object's box from any thread (integer-button form): the
  // pressed button's code, -1 when the call did not reach the box.
  virtual int messageBox(int type, const QString &text, int button1, int button2, int button3) = 0;
  // The "Kritischer Fehler" box of a fatal message, before the process ends.
  virtual void fatalBox(const QString &message) = 0;
};

// Installs the boxes (not owned; nullptr removes them). Returns the previous ones.
ProgramBoxes *setProgramBoxes(ProgramBoxes *boxes);

int showTitledBox(QMessageBox::Icon icon, const QString &text, const QStringList &buttons,
                  int defaultButton, int escapeButton);
// QMessageBox::NoButton without boxes.
QMessageBox::StandardButton showWarningBox(const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton);
int showMessageBox(int type, const QString &text, int button1 = 1024, int button2 = 0,
                   int button3 = 0);
void showFatalBox(const QString &message);
