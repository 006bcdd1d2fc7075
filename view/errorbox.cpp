#include "errorbox.h"

#include <QApplication>
#include <QMessageBox>

namespace {

TLvErrorHandler& Handler() {
  static TLvErrorHandler h;
  return h;
}

}  // namespace

void LvShowError(const QString& message) {
  if (const auto& h = Handler()) {
    try {
      h(message);
    } catch (...) {
      // A failing error handler has nowhere left to report to.
    }
    return;
  }
  QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("Lorvane"), message);
}

TLvErrorHandler LvSetErrorHandler(TLvErrorHandler handler) {
  return std::exchange(Handler(), std::move(handler));
}
