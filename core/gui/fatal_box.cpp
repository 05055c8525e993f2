#include "core/gui/fatal_box.h"

#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/log_text.h"

#include <QApplication>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include <cstdlib>

namespace {
const QString kMutexTimeoutAssert = QStringLiteral(
    "ASSERT failure in QMutex::lock: \"Internal error, infinite wait has timed out.\", "
    "file thread\\qmutex.cpp, line ");

} // namespace

void show_fatal_error(const QString &message) {
  QString text = QObject::tr("Die Anwendung muss beendet werden.\nFolgender Fehler ist "
                             "aufgetreten:\n\n  %1")
                     .arg(redact_secret_forms(message));
  if (QCoreApplication::closingDown()) {
    qDebug().noquote() << QObject::tr("Kritischer Fehler") + QStringLiteral(": ") + text;
    return;
  }
  if (message.startsWith(kMutexTimeoutAssert))
    return;
  QCoreApplication *app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    // Widgets need the GUI application; without one the process just ends.
    if (qobject_cast<QApplication *>(app)) {
      QMessageBox box(QMessageBox::Critical, window_title(QObject::tr("Kritischer Fehler")), text,
                      QMessageBox::Ok, main_widget());
      box.setTextFormat(Qt::PlainText);
      box.setDefaultButton(static_cast<QPushButton *>(nullptr));
      box.exec();
    }
    std::abort();
  }
  // No such slot exists; the invocation fails and Qt ends the process once
  // the fatal message handler returns.
  QMetaObject::invokeMethod(TolvarCore::instance(), "fatalMessageBox", Qt::QueuedConnection,
                            Q_ARG(QString, text));
}
