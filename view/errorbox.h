#pragma once
// The program's default error handler: an error that escapes a handler is shown in an
// error box with its message and never travels into Qt's event loop.
#include <QString>

#include <exception>
#include <functional>
#include <utility>

using TLvErrorHandler = std::function<void(const QString& message)>;

// Shows the message (a critical message box unless a handler was installed).
void LvShowError(const QString& message);
// Replaces the box (tests, or a front end without a display); answers the previous one.
TLvErrorHandler LvSetErrorHandler(TLvErrorHandler handler);

// Runs f; any error it raises goes to LvShowError.
template <class F>
void LvGuard(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    LvShowError(QString::fromUtf8(e.what()));
  } catch (...) {
    LvShowError(QStringLiteral("Unknown error"));
  }
}

// f wrapped for a Qt connection: whatever it raises goes to LvShowError.
template <class F>
auto LvGuarded(F f) {
  return [f](auto&&... args) { LvGuard([&] { f(args...); }); };
}
