/*
 * Sets the application's name and icon, and delivers each event inside LvGuard; a delivery that
 * does not complete leaves notify answering false.
 */
#include "application.h"

#include <QIcon>

#include "errorbox.h"

TLvApplication::TLvApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("Lorvane"));
  setDesktopFileName(QStringLiteral("lorvane"));
  setWindowIcon(QIcon(QStringLiteral(":/lorvane.png")));
}

bool TLvApplication::notify(QObject* receiver, QEvent* event) {
  bool handled = false;
  LvGuard([&] { handled = QApplication::notify(receiver, event); });
  return handled;
}
