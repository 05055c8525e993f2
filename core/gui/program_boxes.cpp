/*
 * Adapts the GUI's box functions to the ProgramBoxes interface, so that code below the GUI can
 * show boxes without including it. install_program_boxes() registers one object, and the show
 * functions of core/installed_ifaces.cpp then call into it.
 */
#include "core/gui/program_boxes.h"

#include "core/gui/fatal_box.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/program_boxes_iface.h"

namespace {

class GuiBoxes : public ProgramBoxes {
public:
  // Opens the box on the calling thread, so this must be the GUI thread; messageBox() below
  // changes threads itself.
  int titledBox(QMessageBox::Icon icon, const QString &text, const QStringList &buttons,
                int defaultButton, int escapeButton) override {
    return titled_message_box(icon, window_title(), text, buttons, defaultButton, escapeButton);
  }
  QMessageBox::StandardButton warningBox(const QString &text, QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override {
    return QMessageBox::warning(main_widget(), window_title(QString()), text, buttons,
                                defaultButton);
  }
  int messageBox(int type, const QString &text, int button1, int button2, int button3) override {
    return message_box(type, text, button1, button2, button3);
  }
  void fatalBox(const QString &message) override { show_fatal_error(message); }
};

} // namespace

void install_program_boxes() {
  // Static because the registered pointer has to stay valid; a second call installs the same
  // object again.
  static GuiBoxes boxes;
  setProgramBoxes(&boxes);
}
