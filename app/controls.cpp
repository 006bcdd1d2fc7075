/*
 * Provides the widgets and helpers the windows share: panels with designed positions, status and
 * message lines, the open dialog, dropped-file lists, the zoom bar and the keyboard shortcuts.
 * TPanel records a distance for each right-anchored child when it is placed and uses it again at
 * each resize. TOpenPictureDialog gathers its filter as bar-separated pairs and translates it for
 * Qt when the dialog is shown. Shortcut handlers are wrapped in LvGuarded before they are
 * connected.
 */
#include "controls.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPalette>
#include <QResizeEvent>
#include <QShortcut>

#include <algorithm>

#include "errorbox.h"
#include "imageview.h"

TPanel::TPanel(QWidget* parent, int height, int designedWidth)
    : QFrame(parent), designedWidth_(designedWidth) {
  setFrameShape(QFrame::NoFrame);
  setFixedHeight(height);
}

void TPanel::SetColor(const QColor& c) {
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  // A child widget does not paint its window colour by itself; without this the parent would show
  // through.
  setAutoFillBackground(true);
}

void TPanel::Place(QWidget* child, int x, int y, int w, int h, bool anchorRight) {
  // Changing the parent hides a widget, so a child placed after the panel is on screen needs its
  // own show().
  child->setParent(this);
  child->setGeometry(x, y, w, h);
  // The gap runs from the child's left edge to the designed right edge: x 405 in a width of 484
  // leaves 79, so a panel 600 wide puts the child at 521.
  if (anchorRight) anchored_.push_back({child, designedWidth_ - x});
}

void TPanel::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  for (const Anchor& a : anchored_) a.w->move(width() - a.rightGap, a.w->y());
}

TStatusBar::TStatusBar(QWidget* parent, std::initializer_list<int> widths) : QStatusBar(parent) {
  setFixedHeight(19);
  setSizeGripEnabled(true);
  for (int w : widths) {
    auto* l = new QLabel(this);
    l->setFixedWidth(w);
    l->setFrameShape(QFrame::StyledPanel);
    l->setFrameShadow(QFrame::Sunken);
    l->setContentsMargins(2, 0, 2, 0);
    addWidget(l);
    panels_.push_back(l);
  }
}

void TStatusBar::SetPanelText(int index, const QString& text) {
  // An index with no panel is ignored, and PanelText answers an empty string for it.
  if (index >= 0 && index < PanelCount()) panels_[static_cast<size_t>(index)]->setText(text);
}

QString TStatusBar::PanelText(int index) const {
  if (index < 0 || index >= PanelCount()) return {};
  return panels_[static_cast<size_t>(index)]->text();
}

void TOpenPictureDialog::AddFilter(const QString& description, const QString& mask) {
  Filter += description + "|" + mask + "|";
}

QString TOpenPictureDialog::QtFilter() const {
  // Dropping empty parts removes the one after the closing bar. A description or mask must not
  // itself be empty, or the later pairs would shift.
  const QStringList parts = Filter.split('|', Qt::SkipEmptyParts);
  QStringList out;
  // "TIFF|*.tif;*.tiff|" becomes "TIFF (*.tif *.tiff)".
  for (int i = 0; i + 1 < parts.size(); i += 2)
    out << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
  return out.join(";;");
}

bool TOpenPictureDialog::Execute(QWidget* parent) {
  QString chosen;
  if (OnExecute) {
    // The hook gets the filter in its stored form, not the Qt form.
    chosen = OnExecute(Filter);
  } else {
    QFileDialog d(parent, QString(), InitialDir);
    d.setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile accepts names that do not exist, which "name::N" depends on.
    d.setFileMode(QFileDialog::AnyFile);
    d.setNameFilters(QtFilter().split(QStringLiteral(";;")));
    if (d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty()) chosen = d.selectedFiles().front();
  }
  // A cancelled dialog leaves the previous FileName as it was.
  if (chosen.isEmpty()) return false;
  FileName = chosen;
  return true;
}

TInfoLine::TInfoLine(QWidget* parent) : QFrame(parent) {
  setFixedHeight(19);
  setFrameShape(QFrame::NoFrame);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(4, 0, 4, 0);
  l->setSpacing(8);
  messageLabel_ = new QLabel(this);
  // Ignoring the text's own width keeps a long message from forcing the window wider.
  messageLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  readoutLabel_ = new QLabel(this);
  readoutLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  readoutLabel_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  l->addWidget(messageLabel_, 1);
  l->addWidget(readoutLabel_, 0);
}

void TInfoLine::SetMessage(const QString& text) {
  // A message longer than the line is cut off at its end; the tool tip holds all of it.
  message_ = text;
  messageLabel_->setText(text);
  messageLabel_->setToolTip(text);
}

void TInfoLine::SetReadout(const QString& text) { readoutLabel_->setText(text); }
QString TInfoLine::Readout() const { return readoutLabel_->text(); }


#include <QMimeData>
#include <QSlider>
#include <QUrl>

QString DroppedFile(const QMimeData* data) {
  if (!data || !data->hasUrls()) return {};
  // Links that are not local files are passed over, so a mixed drop still yields its first local
  // one.
  for (const QUrl& u : data->urls())
    if (u.isLocalFile()) return u.toLocalFile();
  return {};
}

QStringList DroppedFiles(const QMimeData* data) {
  QStringList out;
  if (!data || !data->hasUrls()) return out;
  for (const QUrl& u : data->urls())
    if (u.isLocalFile()) out << u.toLocalFile();
  return out;
}

QSlider* MakeZoomTrackBar(QWidget* parent) {
  auto* t = new QSlider(Qt::Horizontal, parent);
  // The range has to come before the value: a new slider ends at 99 and would cut 100 down to
  // that.
  t->setRange(0, 500);
  t->setPageStep(25);
  t->setSingleStep(1);
  t->setValue(100);
  t->setTickPosition(QSlider::NoTicks);
  return t;
}

void InstallViewShortcuts(QWidget* window, TImageView* view, std::function<void()> open,
                          std::function<void()> close, std::function<void()> reset) {
  auto key = [window](const QKeySequence& k, std::function<void()> f) {
    // The window owns the shortcut, which therefore lives as long as the window.
    auto* s = new QShortcut(k, window);
    QObject::connect(s, &QShortcut::activated, window, LvGuarded(std::move(f)));
  };
  key(QKeySequence(Qt::CTRL | Qt::Key_O), std::move(open));
  key(QKeySequence(Qt::CTRL | Qt::Key_Q), std::move(close));
  key(QKeySequence(Qt::CTRL | Qt::Key_0), std::move(reset));
  // On many keyboards plus is the shifted equals key, so both zoom in.
  for (auto k : {Qt::Key_Plus, Qt::Key_Equal})
    key(QKeySequence(k), [view] { view->WheelStep(1, view->ViewCentre()); });
  key(QKeySequence(Qt::Key_Minus), [view] { view->WheelStep(-1, view->ViewCentre()); });
}
