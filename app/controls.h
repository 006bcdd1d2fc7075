#pragma once
// Small controls the two windows are built from: panels with fixed-place children,
// a status bar of fixed-width panels, and the picture open dialog.
#include <QFrame>
#include <QLabel>
#include <QStatusBar>
#include <QString>

#include <functional>
#include <vector>

// A strip of fixed height whose children sit at designed positions; children anchored to
// the right keep their distance from the right edge as designed.
class TPanel : public QFrame {
 public:
  TPanel(QWidget* parent, int height, int designedWidth = 484);
  void SetColor(const QColor& c);
  // Places child at x,y (size w x h) as designed.
  void Place(QWidget* child, int x, int y, int w, int h, bool anchorRight = false);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  struct Anchor {
    QWidget* w;
    int rightGap;
  };
  int designedWidth_;
  std::vector<Anchor> anchored_;
};

class TStatusBar : public QStatusBar {
 public:
  TStatusBar(QWidget* parent, std::initializer_list<int> widths);
  void SetPanelText(int index, const QString& text);
  QString PanelText(int index) const;
  int PanelCount() const { return static_cast<int>(panels_.size()); }

 private:
  std::vector<QLabel*> panels_;
};

// A line of its own under a window's status bar: what the program has to say about the
// picture (why it did not open, which page it is, what differs) on the left, and the value
// of the pixel under the pointer on the right.
class TInfoLine : public QFrame {
 public:
  explicit TInfoLine(QWidget* parent);
  void SetMessage(const QString& text);
  QString Message() const { return message_; }
  void SetReadout(const QString& text);
  QString Readout() const;

 private:
  QString message_;
  QLabel* messageLabel_;
  QLabel* readoutLabel_;
};

// Filter in "description|mask|" pairs; Execute shows a file dialog (or, when OnExecute is
// set, asks it instead) and leaves the choice in FileName. The dialog also takes names that
// name no file ("scan.tif::2" picks an image of a file); the caller checks what it got.
class TOpenPictureDialog {
 public:
  QString Filter;
  QString FileName;
  QString InitialDir;  // where the dialog starts; empty: the working folder
  // Answers the chosen name, or an empty string for a cancelled dialog.
  std::function<QString(const QString& filter)> OnExecute;

  void ClearFilter() { Filter.clear(); }
  void AddFilter(const QString& description, const QString& mask);
  bool Execute(QWidget* parent);
  // The filter as a Qt file dialog takes it.
  QString QtFilter() const;
};

class QMimeData;
class QSlider;
class QWidget;
// The first local file among dropped data, or an empty string.
QString DroppedFile(const QMimeData* data);
// Every local file among dropped data.
QStringList DroppedFiles(const QMimeData* data);
// The zoom track bar of both windows: 0 to 500, page 25, at 100.
QSlider* MakeZoomTrackBar(QWidget* parent);

class TImageView;
// The keyboard of a window reaches the same handlers as the mouse: Ctrl+O opens, Ctrl+Q
// closes, Ctrl+0 resets, + and - are one wheel step at the view's centre.
void InstallViewShortcuts(QWidget* window, TImageView* view, std::function<void()> open,
                          std::function<void()> close, std::function<void()> reset);
