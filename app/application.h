#pragma once
// The application object: the last net for errors that escape an event handler.
#include <QApplication>

class TLvApplication : public QApplication {
 public:
  TLvApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};
