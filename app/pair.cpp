// The habits of the window pair beyond its first design: a second picture in view 2 kept in
// step with the first, folders, pages and frames, fitting, the screen, and the pointer's
// readout. The handlers of the first design stay in formmain.cpp and form1.cpp.
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <utility>

#include "errorbox.h"
#include "filetypes.h"
#include "earlyload.h"
#include "forms.h"
#include "readout.h"

// Qt keeps override cursors on a stack, so these objects may be nested, as in LoadAndHandOver,
// ReadIntoView and HandOver. The normal cursor is back when the outermost one is gone.
TLvWaitCursor::TLvWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
TLvWaitCursor::~TLvWaitCursor() { QGuiApplication::restoreOverrideCursor(); }

namespace {

// The reader takes and records file names as bytes in the encoding of the file system; Decoded
// turns its record back for captions and comparisons.
std::string Encoded(const QString& name) { return QFile::encodeName(name).toStdString(); }
QString Decoded(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

// HandOver in formmain.cpp writes the same two prefixes as literals, so a change has to be made in
// both places.
const QString kCaption[2] = {QStringLiteral("Lorvane View 1- "), QStringLiteral("Lorvane View 2- ")};

}  // namespace

// Every side other than 0 means the companion, and Form1 must be set for it. Callers that may run
// before the windows are joined test Form1 first.
TImageView* TFormMain::ViewOf(int side) { return side == 0 ? ImageView1 : Form1->ImageView1; }
TInfoLine* TFormMain::InfoOf(int side) { return side == 0 ? InfoLine1 : Form1->InfoLine1; }

TLvViewGeometry TFormMain::Geometry(TImageView* v) const {
  // Sizes as zoomed, because the view origins that Sync converts are positions in the zoomed
  // picture.
  return TLvViewGeometry{v->ZoomedWidth(), v->ZoomedHeight(), v->Zoom()};
}

// ---- reading into one view

bool TFormMain::ReadIntoView(int side, const QString& FileName, int index) {
  TImageView* v = ViewOf(side);
  TLvWaitCursor wait;
  // While the reader runs, the progress handler lets events through; the flag refuses every
  // command that would reach the picture being read.
  struct Loading {
    TFormMain& f;
    TImageView* v;
    Loading(TFormMain& m, TImageView* view) : f(m), v(view) {
      f.fLoading = true;
      v->SetIOBusy(true);
    }
    // Runs also when the reader throws; a flag left on would refuse opening, stepping and closing
    // from then on. It clears the flag and does not restore an earlier value, so reads must not be
    // nested: callers test fLoading first.
    ~Loading() {
      f.fLoading = false;
      v->SetIOBusy(false);
    }
  } loading(*this, v);
  // The image index stays in the record between loads: a file of its own starts at its first.
  v->Params().SetImageIndex(index);
  // Must come before the load, so that PictureReplaced() below speaks of this read and not of an
  // earlier one.
  v->WatchPictureReplaced();
  const bool ok = v->IO().LoadFromFile(Encoded(FileName), true);
  // A read can fail after part of the picture has reached the view. That counts as delivered,
  // since the old picture is gone.
  return ok || v->PictureReplaced();
}

// For reads made by the view's own reader. The longer form takes status and parameters from
// outside, as TakeOverEarlyLoad needs for a read made elsewhere.
void TFormMain::NoteLoad(int side, const QString& FileName, int index, bool delivered) {
  TImageView* v = ViewOf(side);
  NoteLoad(side, FileName, index, delivered, v->IO().LoadStatus(), v->Params());
}

void TFormMain::NoteLoad(int side, const QString& FileName, int index, bool delivered, const TLvLoadStatus& st,
                         const TIOParams& params) {
  TLvSide& s = fSide[side];
  // Compared before File is overwritten. File changes even when the read fails, so that navigation
  // can go on past a bad file, while Shown changes only with the picture. Shown == File therefore
  // means that the view holds the file last asked for.
  const bool sameFile = s.File == FileName;
  s.File = FileName;
  s.Index = index;
  if (delivered) {
    s.Shown = Decoded(params.Filename);
    if (s.Shown.isEmpty()) s.Shown = FileName;
    s.Count = std::max(1, params.ImageCount());
  } else if (!sameFile) {
    // A new file that failed has no known images. When a page of the same file fails, the count
    // stays, so the other pages can still be reached.
    s.Count = 0;
  }
  const QString base = QFileInfo(FileName).fileName();
  const QString why = QString::fromStdString(st.Text());
  if (!st.Failed()) {
    s.Message.clear();
    if (!st.Warnings.empty()) {
      s.Message = base + QStringLiteral(": ") + QString::fromStdString(st.Warnings.front());
      // Three warnings give the text of the first and " (and 2 more)".
      if (st.Warnings.size() > 1) s.Message += QStringLiteral(" (and %1 more)").arg(st.Warnings.size() - 1);
    }
  } else if (!delivered) {
    s.Message = base + QStringLiteral(" did not open: ") + why;
  } else if (st.Partial()) {
    s.Message = base + QStringLiteral(" holds only part of the picture: ") + why;
  } else {
    s.Message = base + QStringLiteral(": ") + why + QStringLiteral("; what was read is shown");
  }
  if (delivered || !sameFile) {
    s.Samples.reset();
    s.SamplesKey.clear();
  }
  const bool animated = delivered && params.FileType == ioGIF && s.Count > 1;
  // Uses the old Animated, so it has to stand before the next line. A pause lasts while the user
  // steps through the same animation and ends with another file.
  s.Paused = animated && sameFile && s.Animated && s.Paused;
  s.Animated = animated;
  // GIF delays are in hundredths of a second: 5 gives 50 ms, while 0 and 1 both give 100 ms.
  const int delay = params.GIF_DelayTime;
  // Delays below two hundredths play at a tenth of a second, as browsers do.
  s.DelayMs = delay < 2 ? 100 : delay * 10;
}

// The counterpart of LoadAndHandOver for one side: the other view keeps its picture, and nothing
// is copied across.
void TFormMain::LoadSideOnly(int side, const QString& FileName, int index) {
  TLvWaitCursor wait;
  const bool delivered = ReadIntoView(side, FileName, index);
  NoteLoad(side, FileName, index, delivered);
  TImageView* v = ViewOf(side);
  v->Update();
  QWidget* window = side == 0 ? static_cast<QWidget*>(this) : static_cast<QWidget*>(Form1);
  window->setWindowTitle(kCaption[side] + fSide[side].Shown);
  // Comparing starts once view 2 has really received a picture; a refused file leaves the mode as
  // it was.
  if (side == 1 && delivered) fCompare = true;
  // The new picture may be of another size: the companion takes its place from the main view.
  PushMainOrigin();
  StartAnimation(side);
  ShowCompanionAgain();
  AfterPictureChange();
}

void TFormMain::LoadSideGuarded(int side, const QString& FileName, int index) {
  if (fLoading) return;
  // LvGuard keeps the exception from reaching this method, so the flag is what tells a read that
  // threw from one that came to its end.
  bool escaped = true;
  LvGuard([&] {
    LoadSideOnly(side, FileName, index);
    escaped = false;
  });
  if (escaped) {
    NoteLoad(side, FileName, index, false);
    UpdateInfo();
  }
}

// The common end of HandOver, LoadSideOnly and Blink. The difference comes first because
// UpdateInfo shows its text; the readouts are emptied because their values belong to the old
// pictures.
void TFormMain::AfterPictureChange() {
  RecomputeDifference();
  for (int i = 0; i < 2; ++i) InfoOf(i)->SetReadout(QString());
  if (fFitMode) RefitLater();
  UpdateInfo();
}

void TFormMain::ShowCompanionAgain() {
  // While the main window is hidden nothing is done, since FormShow shows the companion itself at
  // start.
  if (!Form1 || !isVisible() || Form1->isVisible()) return;
  Form1->show();
  PlaceCompanion();
}

// ---- the companion's own file

void TFormMain::OpenCompanionFile(const QString& FileName) {
  if (fLoading) return;
  QString name;
  int index = 0;
  LvSplitImageIndex(FileName, name, index);
  if (!LvIsExistingFile(name)) {
    // Only the message changes. File stays, so navigation in view 2 goes on from the file it had.
    fSide[1].Message = QStringLiteral("No such file: ") + FileName;
    UpdateInfo();
    return;
  }
  LoadSideGuarded(1, name, index);
}

void TFormMain::OpenCompanion1Click() {
  if (fLoading) return;
  BuildOpenFilter();
  AddReadableFilters();
  // The reverse of Open1Click: view 2's folder is preferred, and view 1's serves when view 2 has
  // no file.
  const QString from = !fSide[1].File.isEmpty() ? fSide[1].File : fSide[0].File;
  OpenPictureDialog1.InitialDir = from.isEmpty() ? QString() : QFileInfo(from).absolutePath();
  if (!OpenPictureDialog1.Execute(Form1)) return;
  OpenCompanionFile(OpenPictureDialog1.FileName);
}

void TFormMain::OpenFromCommandLine(const QStringList& files, TLvEarlyLoad* early) {
  if (files.isEmpty()) return;
  QString name;
  int index = 0;
  LvSplitImageIndex(files[0], name, index);
  // The early read is used only if it really began and was made for this very argument; otherwise
  // the file goes the ordinary way.
  if (early && early->Started() && early->Argument() == files[0] && !fLoading) {
    TakeOverEarlyLoad(*early);
  } else if (LvIsExistingFile(name)) {
    OpenFile(files[0]);
  } else {
    fSide[0].Message = QStringLiteral("No such file: ") + files[0];
    UpdateInfo();
  }
  // The second file has to come last: opening the first copies its picture into view 2 and ends
  // comparing, which would wipe out a file already put there.
  if (files.size() > 1) OpenCompanionFile(files[1]);
}

void TFormMain::TakeOverEarlyLoad(TLvEarlyLoad& early) {
  // Nothing of the early reader's bitmap, parameters or status may be used before its read has
  // ended.
  early.Wait();
  // Judged by the bitmap and not by the status, so a picture read in part is taken over too.
  const bool delivered = !early.Bitmap.IsEmpty();
  if (delivered) {
    // The read went into a container of the view's storage: the view shares its rows.
    ImageView1->IEBitmap()->Assign(early.Bitmap);
    ImageView1->Params().Assign(early.IO.Params);
    ImageView1->Update();
  }
  if (early.Threw) {
    // As when the Open command's reader raises: the box, and the picture that was there.
    LvShowError(QString::fromStdString(early.Error));
    NoteLoad(0, early.Name, early.Index, false, early.IO.LoadStatus(), early.IO.Params);
    UpdateInfo();
    return;
  }
  // Status and parameters come from the early reader, because the view's own reader had no part in
  // this load.
  NoteLoad(0, early.Name, early.Index, delivered, early.IO.LoadStatus(), early.IO.Params);
  HandOver();
}

void TFormMain::DropFiles(const QStringList& files, int side) {
  if (files.isEmpty() || fLoading) return;
  // Two files make a comparison wherever they were dropped; names after the second are ignored.
  if (files.size() > 1) {
    OpenFile(files[0]);
    OpenCompanionFile(files[1]);
  } else if (side == 0) {
    OpenFile(files[0]);
  } else {
    OpenCompanionFile(files[0]);
  }
}

void TFormMain::AddReadableFilters() {
  OpenPictureDialog1.AddFilter(QStringLiteral("All files"), QStringLiteral("*"));
  QStringList masks;
  // The extensions png and tif would give the single mask "*.png;*.tif".
  for (const QString& e : LvReadableExtensions()) masks << QStringLiteral("*.") + e;
  OpenPictureDialog1.AddFilter(QStringLiteral("All readable file types"), masks.join(QLatin1Char(';')));
}

// ---- keeping two pictures in step

void TFormMain::PushFrom(int side) {
  if (!Linked() || !Form1) return;
  // Runs the handler as if this view had just been scrolled; 0 is the Change value that
  // ImageView1ViewChange acts on.
  if (side == 0) ImageView1ViewChange(ImageView1, 0);
  else Form1->ImageView1ViewChange(Form1->ImageView1, 0);
}

void TFormMain::SyncCheckedActions() {
  // The main window's constructor gets here through BuildViewMenu, when there is no companion yet.
  for (QToolButton* b : {Lock1, Form1 ? Form1->Lock1 : nullptr}) {
    if (!b) continue;
    // Lock1's toggled signal calls SetLinked, which calls this method; blocked signals keep the
    // update from starting another round.
    QSignalBlocker block(b);
    b->setChecked(fLinked);
  }
  auto set = [](const std::vector<QAction*>& as, bool on) {
    for (QAction* a : as) {
      QSignalBlocker block(a);
      a->setChecked(on);
    }
  };
  set(fLockActions, fLinked);
  set(fSameActions, Sync.SameOffset);
  set(fDiffActions, fDifference);
  set(fFullActions, fFullScreen);
}

void TFormMain::SetLinked(bool on, int leadSide) {
  if (on != fLinked) {
    if (on) {
      // The view the lock was pressed in leads the zoom; the offset the user made stays.
      TImageView* lead = ViewOf(leadSide);
      TImageView* other = ViewOf(1 - leadSide);
      // The zooms are made equal before Sync.Record, which works with zoomed sizes. fLinked is
      // still false at this point, so the change is not passed on to the other view as a linked
      // zoom.
      other->SetZoom(lead->Zoom());
      for (QSlider* t : {TrackBar1, Form1->TrackBar1}) {
        // Without the blocker the bar would run TrackBar1Change, which rounds the view's zoom and
        // ends fit mode. With a lead zoom of 66.6 the bars show 67 and both views keep 66.6.
        QSignalBlocker block(t);
        t->setValue(LvRound(lead->Zoom()));
      }
      Sync.Record(Geometry(ImageView1), Geometry(Form1->ImageView1), ImageView1->ViewX(), ImageView1->ViewY(),
                  Form1->ImageView1->ViewX(), Form1->ImageView1->ViewY());
    }
    fLinked = on;
  }
  SyncCheckedActions();
  UpdateInfo();
}

void TFormMain::SetSameOffset(bool on) {
  Sync.SameOffset = on;
  // An offset recorded under the other rule no longer applies. The push then places the companion
  // by the new rule, or does nothing while the views are unlocked.
  Sync.Clear();
  PushMainOrigin();
  SyncCheckedActions();
  UpdateInfo();
}

void TFormMain::Blink() {
  // One picture in both views has nothing to blink.
  if (fLoading || !fCompare) return;
  // Both origins are saved before the pictures change places, since they are assigned crosswise
  // afterwards.
  const int mx = ImageView1->ViewX(), my = ImageView1->ViewY();
  const int cx = Form1->ImageView1->ViewX(), cy = Form1->ImageView1->ViewY();
  // The timers belong to the sides and not to the records swapped below, so they are stopped here
  // and started again from the new records.
  StopAnimations();
  ImageView1->SwapPicture(*Form1->ImageView1);
  // The whole record moves with its picture: file, messages, cached samples and frame reader.
  // FrameIO keeps pointing to the right Frame, because swapping the owning pointers does not move
  // the objects.
  std::swap(fSide[0], fSide[1]);
  // Each picture goes where the other one stood, so that the same place of the scene stays
  // under the eye.
  fSyncSuspended = true;
  // Linked() is false while fSyncSuspended is set, so none of these four calls moves the other
  // view. With the main view at 10, 20 and the companion at 300, 40, they end at 300, 40 and 10,
  // 20.
  ImageView1->SetViewX(cx);
  ImageView1->SetViewY(cy);
  Form1->ImageView1->SetViewX(mx);
  Form1->ImageView1->SetViewY(my);
  fSyncSuspended = false;
  if (fLinked)
    Sync.Record(Geometry(ImageView1), Geometry(Form1->ImageView1), ImageView1->ViewX(), ImageView1->ViewY(),
                Form1->ImageView1->ViewX(), Form1->ImageView1->ViewY());
  // A second blink swaps everything back; Button2Click uses this flag to restore the first
  // arrangement.
  fBlinked = !fBlinked;
  setWindowTitle(kCaption[0] + fSide[0].Shown);
  Form1->setWindowTitle(kCaption[1] + fSide[1].Shown);
  StartAnimation(0);
  StartAnimation(1);
  AfterPictureChange();
}

void TFormMain::SetDifference(bool on) {
  fDifference = on;
  RecomputeDifference();
  SyncCheckedActions();
  UpdateInfo();
}

void TFormMain::RecomputeDifference() {
  if (!Form1) return;
  if (!fDifference) {
    Form1->ImageView1->SetOverlay(nullptr);
    fDiffText.clear();
    return;
  }
  auto out = std::make_shared<TLvBitmap>();
  // Reads the pictures themselves and not the overlay, so an earlier difference never enters the
  // new one. std::as_const selects the const access, as nothing is changed here.
  const TLvBitmap& a = std::as_const(ImageView1->Layers())[0].Bitmap();
  const TLvBitmap& b = std::as_const(Form1->ImageView1->Layers())[0].Bitmap();
  if (!LvDifferencePicture(a, b, Form1->ImageView1->Background(), *out, fDiffStats)) {
    // fDifference stays on, so the next change of picture tries again.
    Form1->ImageView1->SetOverlay(nullptr);
    fDiffText = QStringLiteral("difference: not enough memory for it");
    return;
  }
  // The result lies over the companion's picture and does not replace it, so switching the
  // difference off needs no new read.
  Form1->ImageView1->SetOverlay(std::move(out));
  const TLvDifference& d = fDiffStats;
  if (d.Largest == 0)
    fDiffText = QStringLiteral("difference: none");
  else
    fDiffText = QStringLiteral("largest difference %1 at x %2 y %3; %4 pixels differ")
                    .arg(d.Largest)
                    .arg(d.LargestX)
                    .arg(d.LargestY)
                    .arg(d.PixelsDiffering);
  // For pictures of 100 x 80 and 90 x 120 the compared part is 90 x 80.
  if (!d.SameSize)
    fDiffText += QStringLiteral(" (sizes differ: the common %1 x %2 from the top left)").arg(d.CommonWidth).arg(d.CommonHeight);
}

// ---- folders and pages

void TFormMain::Navigate(int side, TLvStep step, bool both) {
  if (fLoading) return;
  auto end = [&](int s) {
    fSide[s].Message = step == lvsPrevious ? QStringLiteral("This is the first picture of the folder")
                                           : QStringLiteral("This is the last picture of the folder");
    UpdateInfo();
  };
  // With one picture in both views, side and both have no effect: the main view opens the next
  // file and HandOver carries it to the companion.
  if (!fCompare) {
    if (fSide[0].File.isEmpty()) return;
    const QString next = LvStepInFolder(fSide[0].File, step);
    if (next.isEmpty()) return end(0);
    OpenFileAt(next, 0);
    return;
  }
  for (int s : {0, 1}) {
    if (!both && s != side) continue;
    if (fSide[s].File.isEmpty()) continue;
    const QString next = LvStepInFolder(fSide[s].File, step);
    // With both, one side can reach the end of its folder while the other still moves.
    if (next.isEmpty()) end(s);
    else LoadSideGuarded(s, next, 0);
  }
}

void TFormMain::StepImage(int side, int delta, bool both) {
  if (fLoading) return;
  for (int s : {0, 1}) {
    // Comparing, this takes the side asked for, or each side with both. Otherwise it takes side 0,
    // and the open passes the image on.
    if (fCompare ? (!both && s != side) : s != 0) continue;
    TLvSide& d = fSide[s];
    if (d.File.isEmpty() || d.Count < 2) continue;
    const int next = d.Index + delta;
    // Stepping by hand stops at the ends: with 5 images, index 4 and delta 1 give 5, which is
    // refused. AnimationStep goes round instead.
    if (next < 0 || next >= d.Count) {
      d.Message = next < 0 ? QStringLiteral("This is the first image of the file")
                           : QStringLiteral("This is the last image of the file");
      UpdateInfo();
      continue;
    }
    // Set before the load, because NoteLoad carries the pause over from the record as it finds it.
    if (d.Animated) d.Paused = true;  // stepping by hand stops the play
    if (fCompare) LoadSideGuarded(s, d.File, next);
    else OpenFileAt(d.File, next);
  }
}

bool TFormMain::HandleKey(int side, QKeyEvent* e) {
  // Keys of the number pad carry a modifier of their own; with it removed, its Home, End and page
  // keys work like the others.
  const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
  // Combinations with Alt or Meta are left to Qt.
  if (mods & ~(Qt::ShiftModifier | Qt::ControlModifier)) return false;
  const bool shift = mods & Qt::ShiftModifier;
  const bool ctrl = mods & Qt::ControlModifier;
  // Stays true when a command throws: the key was meant for the views and must not be handled a
  // second time by the base class.
  bool taken = true;
  LvGuard([&] {
    switch (e->key()) {
      case Qt::Key_PageDown:
        // Ctrl turns the page keys from files to images within a file, and Shift extends either to
        // both sides when comparing.
        if (ctrl) StepImage(side, 1, shift);
        else Navigate(side, lvsNext, shift);
        break;
      case Qt::Key_PageUp:
        if (ctrl) StepImage(side, -1, shift);
        else Navigate(side, lvsPrevious, shift);
        break;
      case Qt::Key_Space:
      case Qt::Key_Right:
        if (ctrl) taken = false;
        else Navigate(side, lvsNext, shift);
        break;
      case Qt::Key_Backspace:
      case Qt::Key_Left:
        if (ctrl) taken = false;
        else Navigate(side, lvsPrevious, shift);
        break;
      case Qt::Key_Home:
        if (ctrl) taken = false;
        else Navigate(side, lvsFirst, shift);
        break;
      case Qt::Key_End:
        if (ctrl) taken = false;
        else Navigate(side, lvsLast, shift);
        break;
      default:
        taken = false;
    }
  });
  return taken;
}

void TFormMain::keyPressEvent(QKeyEvent* e) {
  if (HandleKey(0, e)) e->accept();
  else QWidget::keyPressEvent(e);
}

// ---- zoom habits and the screen

void TFormMain::ApplyZoomToBoth(int side, double zoom, bool fitting) {
  TImageView* v = ViewOf(side);
  // Raised before UserZoom, because the zoom events it causes test the flag to decide whether fit
  // mode ends.
  fFitting = fitting;
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{fFitting};
  // Through the zoom events like any zoom the user chooses, so both track bars follow.
  v->UserZoom(zoom, v->ViewCentre());
  if (Linked()) {
    // The track bars round the zoom for the other view; it takes the exact one.
    ViewOf(1 - side)->SetZoom(v->Zoom());
    // Comes after the zooms agree, so that the origin is worked out from the final sizes.
    PushFrom(side);
  }
}

void TFormMain::FitToWindow(int side) {
  // The mode outlasts this call: RefitLater fits the same side again after a change of layout or
  // picture, until the user picks another zoom.
  fFitMode = true;
  fFitSide = side;
  ApplyZoomToBoth(side, ViewOf(side)->FitZoom(), true);
}

void TFormMain::ActualSize(int side) {
  fFitMode = false;
  ApplyZoomToBoth(side, 100, false);
}

void TFormMain::RefitLater() {
  // A resize can report many layout changes in a row; they share one refit, which runs when
  // control is back in the event loop.
  if (fRefitQueued) return;
  fRefitQueued = true;
  QTimer::singleShot(0, this, LvGuarded([this] {
    // Cleared before anything can return or throw, or no later refit would ever be queued.
    fRefitQueued = false;
    if (fLoading || !Form1) return;
    // A resized pair keeps what it showed: the fitted picture fits again, and two views
    // whose origins were clamped apart are put back in step.
    if (fFitMode) {
      const double z = ViewOf(fFitSide)->FitZoom();
      if (z != ViewOf(fFitSide)->Zoom()) ApplyZoomToBoth(fFitSide, z, true);
    }
    PushMainOrigin();
  }));
}

void TFormMain::ToggleFullScreen() {
  if (!Form1) return;
  // Changing the window flags hides a window, and showing it again would otherwise run FormShow
  // and centre the pair.
  fReshowing = true;
  struct Done {
    bool& f;
    ~Done() { f = false; }
  } done{fReshowing};
  if (!fFullScreen) {
    // Position and flags are saved while the windows still have their normal frames, for the way
    // back.
    fBeforeMain = geometry();
    fBeforeCompanion = Form1->geometry();
    fMainFlags = windowFlags();
    fCompanionFlags = Form1->windowFlags();
    QScreen* sc = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect r = sc ? sc->geometry() : QRect(QPoint(0, 0), ScreenSize());
    fFullScreen = true;
    const int half = r.width() / 2;
    setWindowFlags(fMainFlags | Qt::FramelessWindowHint);
    Form1->setWindowFlags(fCompanionFlags | Qt::FramelessWindowHint);
    show();
    Form1->show();
    // The outer frames take the halves; the companion is placed as the main window's
    // resize places it.
    const QSize frame = frameGeometry().size() - size();
    resize(std::max(1, half - frame.width()), std::max(1, r.height() - frame.height()));
    move(r.topLeft());
    // A move sends no resize event, so the companion has to be placed again for the new position.
    PlaceCompanion();
  } else {
    fFullScreen = false;
    setWindowFlags(fMainFlags);
    Form1->setWindowFlags(fCompanionFlags);
    setGeometry(fBeforeMain);
    show();
    // Resizing the main window puts the companion beside it, so the companion's own saved place is
    // restored after that.
    Form1->setGeometry(fBeforeCompanion);
    Form1->show();
  }
  activateWindow();
  ImageView1->setFocus();
  SyncCheckedActions();
}

void TFormMain::ShareScreen() {
  // showNormal() changes the window state again while this runs; fSharing stops that change from
  // starting another round.
  if (fSharing || fFullScreen || !Form1) return;
  fSharing = true;
  fReshowing = true;
  struct Done {
    TFormMain& f;
    ~Done() { f.fSharing = f.fReshowing = false; }
  } done{*this};
  if (fShared) {
    fShared = false;
    showNormal();
    Form1->showNormal();
    setGeometry(fBeforeMain);
    Form1->setGeometry(fBeforeCompanion);
    return;
  }
  // For a maximised window the geometry before maximising is the one to go back to.
  fBeforeMain = isMaximized() ? normalGeometry() : geometry();
  fBeforeCompanion = Form1->isMaximized() ? Form1->normalGeometry() : Form1->geometry();
  showNormal();
  Form1->showNormal();
  QScreen* sc = screen() ? screen() : QGuiApplication::primaryScreen();
  const QRect r = sc ? sc->availableGeometry() : QRect(QPoint(0, 0), ScreenSize());
  const QSize frame = frameGeometry().size() - size();
  const int half = r.width() / 2;
  // The halves are outer sizes, so the frame is taken off: with 1920 x 1040 available and a frame
  // of 10 x 38, the client area becomes 950 x 1002. At least 1 x 1 is kept when no screen size is
  // known.
  resize(std::max(1, half - frame.width()), std::max(1, r.height() - frame.height()));
  move(r.topLeft());
  PlaceCompanion();
  fShared = true;
}

void TFormMain::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Put off until the event loop runs again, so that the window is not changed back in the middle
  // of its own state change.
  if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized) && !fSharing && !fFullScreen)
    QTimer::singleShot(0, this, LvGuarded([this] { ShareScreen(); }));
}

// ---- animations

void TFormMain::StartAnimation(int side) {
  fAnimTimer[side]->stop();
  const TLvSide& s = fSide[side];
  // Shown differs from File after a file that did not open; its frames must not play over the
  // picture that stayed.
  if (s.Animated && !s.Paused && s.Count > 1 && s.Shown == s.File) fAnimTimer[side]->start(s.DelayMs);
}

void TFormMain::StopAnimations() {
  for (QTimer* t : fAnimTimer) t->stop();
}

bool TFormMain::AnimationPlaying(int side) const { return fAnimTimer[side & 1]->isActive(); }

void TFormMain::ToggleAnimation(int side) {
  if (!fCompare) side = 0;  // one picture: the main view's frames are handed on
  TLvSide& s = fSide[side];
  if (!s.Animated) return;
  s.Paused = !s.Paused;
  // Serves both ways: it stops the timer first and starts it only when the side is not paused.
  StartAnimation(side);
  UpdateInfo();
}

void TFormMain::AnimationStep(int side) {
  TLvSide& s = fSide[side];
  if (!s.Animated || s.Paused || s.Count < 2) return;
  if (fLoading) {
    fAnimTimer[side]->start(s.DelayMs);  // a load runs: try again later
    return;
  }
  // Goes round at the end: with 4 frames, index 3 is followed by (3 + 1) % 4 = 0.
  const int next = (s.Index + 1) % s.Count;
  // Made at the first step and kept, since each frame builds on the canvas before it. The reader
  // points to Frame, which TLvSide declares first and so destroys last.
  if (!s.FrameIO) {
    s.Frame = std::make_unique<TLvBitmap>();
    s.Frame->SetLocation(lvTBitmap);
    s.FrameIO = std::make_unique<TImageIO>(s.Frame.get());
  }
  TImageIO& io = *s.FrameIO;
  io.Params.SetImageIndex(next);
  io.Params.GIFMerge.Seeking = true;  // each frame is drawn on the last one's canvas
  // The play stops at a bad frame, and Index stays at the last one shown. The message counts from
  // 1, hence next + 1.
  if (!io.LoadFromFile(Encoded(s.File), true)) {
    s.Paused = true;
    s.Message = QFileInfo(s.File).fileName() + QStringLiteral(": frame %1 did not play: ").arg(next + 1) +
                QString::fromStdString(io.LoadStatus().Text());
    UpdateInfo();
    return;
  }
  TImageView* v = ViewOf(side);
  v->IEBitmap()->Assign(*s.Frame);
  v->Update();
  // With one picture for both views the companion gets the same frame, and its index follows so
  // that its line names the right one.
  if (!fCompare && side == 0) {
    Form1->ImageView1->IEBitmap()->Assign(*s.Frame);
    Form1->ImageView1->Update();
    fSide[1].Index = next;
  }
  s.Index = next;
  const int delay = io.Params.GIF_DelayTime;
  s.DelayMs = delay < 2 ? 100 : delay * 10;
  fAnimTimer[side]->start(s.DelayMs);
  RecomputeDifference();
  UpdateInfo();
}

// ---- the pointer

const TLvBitmap* TFormMain::SamplesOf(int side) {
  if (side == 1 && fDifference) return nullptr;  // view 2 shows no samples of a file then
  TImageView* v = ViewOf(side);
  if (v->Params().BitsPerSample <= 8) return nullptr;
  // When not comparing, both views read through side 0's cache, so the original is not read twice.
  TLvSide& s = fSide[fCompare ? side : 0];
  if (s.Shown.isEmpty() || s.Shown != s.File || s.Animated) return nullptr;
  // The image number is part of the key, so another page of the same file makes a new read.
  const QString key = s.File + QStringLiteral("::") + QString::number(s.Index);
  if (s.SamplesKey != key) {
    // The view keeps 8 bits a sample; the original ones are read once, on first asking.
    s.SamplesKey = key;
    // The key is already set, so a read that fails is not tried again at every movement of the
    // pointer.
    s.Samples.reset();
    auto b = std::make_unique<TLvBitmap>();
    b->SetLocation(lvMemory);
    TImageIO io(b.get());
    io.Params.NativePixelFormat = true;
    io.Params.SetImageIndex(s.Index);
    bool ok = false;
    // An error here costs only the finer readout; it must not bring up a box while the pointer
    // moves.
    try {
      ok = io.LoadFromFile(Encoded(s.File), true);
    } catch (...) {
      ok = false;
    }
    if (ok && (b->PixelFormat() == lv16g || b->PixelFormat() == lv48RGB)) s.Samples = std::move(b);
  }
  return s.Samples.get();
}

QPointF TFormMain::CorrespondingPoint(int side, QPointF p) {
  // The sizes are those of the pictures and not the zoomed ones, because the points are picture
  // points. The main picture's size goes first in both directions.
  const TLvBitmap& a = std::as_const(ImageView1->Layers())[0].Bitmap();
  const TLvBitmap& b = std::as_const(Form1->ImageView1->Layers())[0].Bitmap();
  double x = 0, y = 0;
  if (side == 0) Sync.PointToCompanion(a.Width(), a.Height(), b.Width(), b.Height(), p.x(), p.y(), x, y);
  else Sync.PointToMain(a.Width(), a.Height(), b.Width(), b.Height(), p.x(), p.y(), x, y);
  return {x, y};
}

void TFormMain::PointerAt(int side, QPointF at, bool inside) {
  if (!Form1) return;
  if (!inside) {
    for (int i = 0; i < 2; ++i) InfoOf(i)->SetReadout(QString());
    return;
  }
  // The bitmap may be half replaced during a read, so the readout is left as it is.
  if (fLoading) return;
  TImageView* v = ViewOf(side);
  TImageView* o = ViewOf(1 - side);
  const QPointF p = v->ImagePointAt(at);
  // Unlocked, the views stand anywhere: the other view's point is the one at the same place.
  const QPointF q = Linked() ? CorrespondingPoint(side, p) : o->ImagePointAt(at);
  InfoOf(side)->SetReadout(LvReadout(v->ShownBitmap(), SamplesOf(side), p.x(), p.y()));
  InfoOf(1 - side)->SetReadout(LvReadout(o->ShownBitmap(), SamplesOf(1 - side), q.x(), q.y()));
}

// ---- the lines under the status bars

QString TFormMain::SideText(int side) const {
  const TLvSide& s = fSide[side];
  // The companion's record is never marked as animated while it shows the main view's picture, so
  // whether frames play is then asked of side 0.
  const TLvSide& player = fSide[fCompare ? side : 0];
  QStringList parts;
  // Left out for a single image, and when the view still holds another file than the one asked
  // for. Index counts from 0, so index 0 reads as 1.
  if (s.Count > 1 && s.Shown == s.File) {
    if (player.Animated)
      parts << QStringLiteral("frame %1 of %2").arg(s.Index + 1).arg(s.Count) +
                   (player.Paused ? QStringLiteral(", paused (P plays)") : QString());
    else
      parts << QStringLiteral("page %1 of %2").arg(s.Index + 1).arg(s.Count);
  }
  if (!s.Message.isEmpty()) parts << s.Message;
  if (side == 1 && fDifference && !fDiffText.isEmpty()) parts << fDiffText;
  // The unlocked note takes precedence, since the same offset has no effect until the views are
  // locked again.
  if (!fLinked) parts << QStringLiteral("unlocked: each view moves alone (L locks)");
  else if (Sync.SameOffset) parts << QStringLiteral("same screen offset (S)");
  return parts.join(QStringLiteral("  \u00b7  "));
}

void TFormMain::UpdateInfo() {
  if (!Form1) return;
  // Both lines are rebuilt together, because the lock, the offset rule and the playing side can
  // show in either.
  for (int i = 0; i < 2; ++i) InfoOf(i)->SetMessage(SideText(i));
}

// ---- the menu of the new commands, one a window

void TFormMain::BuildViewMenu(QWidget* window, QToolButton* button, int side) {
  // Runs once for each window. The checkable actions are collected in the shared lists, through
  // which SyncCheckedActions keeps the marks of both menus alike.
  auto* menu = new QMenu(window);
  auto add = [&](const QString& text, const QKeySequence& key, std::function<void()> f, bool checkable = false) {
    QAction* a = menu->addAction(text);
    if (!key.isEmpty()) {
      a->setShortcut(key);
      window->addAction(a);  // the key works in the window, not only in the open menu
    }
    a->setCheckable(checkable);
    // Connected to triggered and not to toggled, so setting a mark from the program does not run
    // the command.
    connect(a, &QAction::triggered, window, LvGuarded([f](bool) { f(); }));
    return a;
  };
  add(QStringLiteral("Open in View 2..."), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), [this] { OpenCompanion1Click(); });
  menu->addSeparator();
  fLockActions.push_back(add(QStringLiteral("Lock the views together"), QKeySequence(Qt::Key_L),
                             [this, side] { SetLinked(!fLinked, side); }, true));
  fSameActions.push_back(add(QStringLiteral("Same screen offset"), QKeySequence(Qt::Key_S),
                             [this] { SetSameOffset(!Sync.SameOffset); }, true));
  add(QStringLiteral("Blink"), QKeySequence(Qt::Key_B), [this] { Blink(); });
  fDiffActions.push_back(add(QStringLiteral("Difference in View 2"), QKeySequence(Qt::Key_D),
                             [this] { SetDifference(!fDifference); }, true));
  menu->addSeparator();
  add(QStringLiteral("Fit to window"), QKeySequence(Qt::Key_F), [this, side] { FitToWindow(side); });
  add(QStringLiteral("Actual size (100 %)"), QKeySequence(Qt::Key_1), [this, side] { ActualSize(side); });
  fFullActions.push_back(add(QStringLiteral("Full screen"), QKeySequence(Qt::Key_F11), [this] { ToggleFullScreen(); }, true));
  add(QStringLiteral("Play or pause the animation"), QKeySequence(Qt::Key_P), [this, side] { ToggleAnimation(side); });
  menu->addSeparator();
  // The text after the tab is only displayed. The key itself is handled in HandleKey, so no
  // shortcut is registered for it here.
  add(QStringLiteral("Next picture\tSpace"), QKeySequence(), [this, side] { Navigate(side, lvsNext); });
  add(QStringLiteral("Previous picture\tBackspace"), QKeySequence(), [this, side] { Navigate(side, lvsPrevious); });
  add(QStringLiteral("Next page or frame\tCtrl+PgDown"), QKeySequence(), [this, side] { StepImage(side, 1); });
  add(QStringLiteral("Previous page or frame\tCtrl+PgUp"), QKeySequence(), [this, side] { StepImage(side, -1); });
  button->setMenu(menu);
  SyncCheckedActions();
}
