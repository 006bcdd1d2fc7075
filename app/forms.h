#pragma once
// The two windows: the main window ("Lorvane View 1") with the Open command and the tool
// menu, and its companion ("Lorvane View 2"). Each reaches the other's controls directly.
#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "browse.h"
#include "compare.h"
#include "controls.h"
#include "imageview.h"

class QKeyEvent;
class TForm1;
class TLvEarlyLoad;
struct TLvWindowPair;

// What one view shows: the file (its place in its folder), the image of it, and what its
// last load had to say. Side 0 is the main view, side 1 the companion's.
struct TLvSide {
  QString File;      // the file last asked for: navigation goes on from it
  int Index = 0;     // its image shown
  int Count = 0;     // images in it, as the loading frame counts them
  QString Shown;     // the file whose picture the view holds; the caption names it
  QString Message;   // what the last load said (why it failed, how much it holds)
  bool Animated = false;  // an animation whose frames play
  bool Paused = false;
  int DelayMs = 100;
  // Animation frames are read away from the view, so that playing shows no progress.
  std::unique_ptr<TLvBitmap> Frame;
  std::unique_ptr<TImageIO> FrameIO;
  // The original samples of a picture with more than 8 bits a sample, read when the pointer
  // first asks; SamplesKey says which picture they belong to once looked for.
  std::unique_ptr<TLvBitmap> Samples;
  QString SamplesKey;
};

class TFormMain : public QWidget {
 public:
  TFormMain();
  ~TFormMain() override;

  TForm1* Form1 = nullptr;  // the companion, set once both exist

  // Re-entrancy flags of the scroll hand-over between the two views.
  bool ViewChange1Changing = false;
  bool ViewChange2Changing = false;

  // Controls, in the order of the form.
  TPanel* Panel7;
  QPushButton* Close2;
  QPushButton* Button2;
  QSlider* TrackBar1;
  QProgressBar* ProgressBar1;
  TStatusBar* StatusBar1;
  TImageView* ImageView1;
  TPanel* Panel1;
  QPushButton* Open1;
  QToolButton* Select1;
  QPushButton* Close1;
  TPanel* Panel2;
  TPanel* Panel3;
  QMenu* PopupMenu1;
  QAction* Zoom1;
  QAction* Pan1;
  TOpenPictureDialog OpenPictureDialog1;

  // The screen the pair is placed on (replaceable for tests).
  std::function<QSize()> ScreenSize;

  // True while a file is being read into the main view.
  bool Loading() const { return fLoading; }
  // While the command line's first file is read at start, the commands that would reach
  // the views' pictures are refused as during any read.
  void SetStartReading(bool on) { fLoading = on; }

  // Handlers.
  void FormCreate();
  void FormShow();
  void FormResize();
  void Close2Click();
  void Button2Click();
  void TrackBar1Change();
  void ImageView1ZoomIn(TImageView* Sender, double& NewZoom);
  void ImageView1ZoomOut(TImageView* Sender, double& NewZoom);
  void ImageView1ViewChange(TImageView* Sender, int Change);
  void ImageView1Click(TImageView* Sender);
  void Zoom1Click();
  void Pan1Click();
  void Open1Click();
  void ImageView1Progress(TImageView* Sender, int per);
  void ImageView1FinishWork(TImageView* Sender);

  // The road of every open (the Open button, a file named at start, a dropped file):
  // refused while a load runs and for names that are not existing files. "name::N" opens
  // image N of the file.
  void OpenFile(const QString& FileName);
  void BuildOpenFilter();

  void PlaceCompanion();
  void WriteZoomPanel();
  void WriteViewPanels();

  // ---- beyond the windows' first design: two pictures compared, folders, pages, frames,
  // the pointer's readout, fitting and the screen.
  TInfoLine* InfoLine1;
  QToolButton* Compare1;  // the comparing and viewing commands
  QToolButton* Lock1;     // checked while the two views move together

  // How the companion follows the main view.
  TLvSync Sync;
  // The companion holds a file of its own (lorvane A B, its own Open, a drop on it).
  bool CompareMode() const { return fCompare; }
  // The views move together; unlocked, each moves alone.
  bool Linked() const { return fLinked && !fSyncSuspended; }
  // Locking again keeps the offset the user made; the lead side's zoom goes to both.
  void SetLinked(bool on, int leadSide = 0);
  void SetSameOffset(bool on);
  // Shows the other view's picture in each view, each where the other stood.
  void Blink();
  // View 2 shows |A - B| while on.
  void SetDifference(bool on);
  bool DifferenceMode() const { return fDifference; }
  const TLvDifference& LastDifference() const { return fDiffStats; }

  // The companion's own Open: the file goes to view 2 only.
  void OpenCompanionFile(const QString& FileName);
  void OpenCompanion1Click();
  // lorvane A [B]: A as the Open command opens it, B into view 2. A read of A begun before
  // the windows existed is taken over instead of reading A again.
  void OpenFromCommandLine(const QStringList& files, TLvEarlyLoad* early = nullptr);
  // Dropped files: one goes where it was dropped, two are compared.
  void DropFiles(const QStringList& files, int side);

  // The next, previous, first or last picture of the side's folder. Alone, both views
  // follow; comparing, the side moves (both with `both`).
  void Navigate(int side, TLvStep step, bool both = false);
  // The side's next or previous image of a multi-image file.
  void StepImage(int side, int delta, bool both = false);
  // The keys of both windows that move through files and pages; true when taken.
  bool HandleKey(int side, QKeyEvent* e);

  void FitToWindow(int side);
  void ActualSize(int side);
  bool FitMode() const { return fFitMode; }
  void ToggleFullScreen();
  bool FullScreenPair() const { return fFullScreen; }
  // A maximised window makes the pair share the screen, half each; asked again, the pair
  // goes back to where it stood.
  void ShareScreen();

  void ToggleAnimation(int side);
  bool AnimationPlaying(int side) const;
  // Shows the animation's next frame (the timer's step; public for tests).
  void AnimationStep(int side);

  const TLvSide& Side(int side) const { return fSide[side & 1]; }
  TImageView* ViewOf(int side);
  TInfoLine* InfoOf(int side);
  // The pointer over a view: the readout of both views for the point under it.
  void PointerAt(int side, QPointF at, bool inside);
  // The picture point of the other view that corresponds to `p` of this side's picture.
  QPointF CorrespondingPoint(int side, QPointF p);
  // The line's message of a side, rebuilt from its state.
  QString SideText(int side) const;
  void UpdateInfo();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  friend class TForm1;
  friend TLvWindowPair CreateWindowPair();
  void OpenFileAt(const QString& FileName, int index);
  void LoadAndHandOver(const QString& FileName, int index);
  // The end of the Open command, for the picture the main view holds now: captions, the
  // companion's copy and place, the pair's state, the animation.
  void HandOver();
  // Reads a file into one side's view as the Open command reads it (hour-glass, busy
  // flag, progress); answers whether the view now holds the file's picture, whole or in part.
  bool ReadIntoView(int side, const QString& FileName, int index);
  // What a read left for the side: its place, its count, its message and the caption's name.
  void NoteLoad(int side, const QString& FileName, int index, bool delivered);
  void NoteLoad(int side, const QString& FileName, int index, bool delivered, const TLvLoadStatus& status,
                const TIOParams& params);
  // A read into one side only (comparing), with its caption and the sync.
  void LoadSideOnly(int side, const QString& FileName, int index);
  void LoadSideGuarded(int side, const QString& FileName, int index);
  void TakeOverEarlyLoad(TLvEarlyLoad& early);
  void AfterPictureChange();
  void ShowCompanionAgain();
  void PushMainOrigin() { PushFrom(0); }
  void PushFrom(int side);
  void ApplyZoomToBoth(int side, double zoom, bool fitting);
  void RecomputeDifference();
  void StartAnimation(int side);
  void StopAnimations();
  const TLvBitmap* SamplesOf(int side);
  void BuildViewMenu(QWidget* window, QToolButton* button, int side);
  void SyncCheckedActions();
  void RefitLater();
  void AddReadableFilters();
  TLvViewGeometry Geometry(TImageView* v) const;

  bool fLoading = false;
  bool fCompare = false;
  bool fLinked = true;
  bool fSyncSuspended = false;
  bool fDifference = false;
  bool fBlinked = false;
  TLvDifference fDiffStats;
  QString fDiffText;
  bool fFitMode = false;
  bool fFitting = false;
  int fFitSide = 0;
  bool fRefitQueued = false;
  bool fFullScreen = false;
  bool fShared = false;
  bool fSharing = false;
  bool fReshowing = false;
  QRect fBeforeMain, fBeforeCompanion;
  Qt::WindowFlags fMainFlags, fCompanionFlags;
  TLvSide fSide[2];
  QTimer* fAnimTimer[2] = {nullptr, nullptr};
  std::vector<QAction*> fLockActions, fSameActions, fDiffActions, fFullActions;
};

class TForm1 : public QWidget {
 public:
  TForm1();
  ~TForm1() override;

  TFormMain* FormMain = nullptr;  // the main window, set once both exist

  TImageView* ImageView1;
  TPanel* Panel1;
  QPushButton* Close2;
  QPushButton* Button2;
  QSlider* TrackBar1;
  TStatusBar* StatusBar1;
  TPanel* Panel2;
  QPushButton* Close1;
  // Beyond the first design, as in the main window.
  TInfoLine* InfoLine1;
  QToolButton* Compare1;
  QToolButton* Lock1;

  void FormCreate();
  void FormShow();
  void Close2Click();
  void Button2Click();
  void TrackBar1Change();
  void ImageView1ZoomIn(TImageView* Sender, double& NewZoom);
  void ImageView1ZoomOut(TImageView* Sender, double& NewZoom);
  void ImageView1ViewChange(TImageView* Sender, int Change);

  void WriteZoomPanel();
  void WriteViewPanels();

 protected:
  void showEvent(QShowEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
};

// Shows the hour-glass for as long as it lives.
class TLvWaitCursor {
 public:
  TLvWaitCursor();
  ~TLvWaitCursor();
};

// Both windows, created main first; each create handler has run.
struct TLvWindowPair {
  std::unique_ptr<TFormMain> FormMain;
  std::unique_ptr<TForm1> Form1;
  TLvWindowPair() = default;
  TLvWindowPair(TLvWindowPair&&) = default;
  TLvWindowPair& operator=(TLvWindowPair&&) = default;
  // The companion goes first; the main window must not reach it while going.
  ~TLvWindowPair() {
    if (FormMain) FormMain->Form1 = nullptr;
    Form1.reset();
    FormMain.reset();
  }
};
TLvWindowPair CreateWindowPair();

// Status panel texts.
QString ZoomText(double zoom);
QString ViewXText(int v);
QString ViewYText(int v);
