#include "loader/loader_main.h"

#include "config/config_record.h"
#include "config/tag_area.h"

#include <QApplication>
#include <QMessageBox>

int loader_main(int argc, char **argv) {
  QApplication app(argc, argv);
  if (!tag::isTagged(cfg::config_tagging)) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Tolvar Loader"),
                    QStringLiteral("Loader nicht konfiguriert"), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return 0;
  }
  return 0;
}
