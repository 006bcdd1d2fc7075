/*
 * Builds the main window of a pair of picture views and runs its share of opening, zooming,
 * scrolling and closing. The constructor makes the controls and ties signals and view callbacks to
 * the handlers; the companion Form1 is set from outside afterwards. An open goes through OpenFile,
 * OpenFileAt and LoadAndHandOver to HandOver, which copies picture, parameters and origin to the
 * companion. Zoom and scroll events reach the companion while Linked() holds, and the ViewChange
 * flags stop a move from being sent back. While fLoading is set, the open, reset and close
 * commands return at once.
 */
#include <QActionGroup>
#include <QIcon>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "cursors.h"
#include "errorbox.h"
#include "formats.h"
#include "forms.h"
#include "registry.h"

QString ZoomText(double zoom) { return QStringLiteral("Zoom: ") + QString::number(LvRound(zoom)); }
QString ViewXText(int v) { return QStringLiteral("ViewX: ") + QString::number(v); }
QString ViewYText(int v) { return QStringLiteral("ViewY: ") + QString::number(v); }

namespace {

const QColor clMaroon(128, 0, 0);

}  // namespace

// Form1 is still null here, so nothing set up in the constructor may need the companion yet.
// FormCreate comes last because it changes the view, whose callbacks use the status bar and track
// bar made before it.
TFormMain::TFormMain() {
  setWindowTitle(QStringLiteral("Lorvane View 1"));
  setWindowIcon(QIcon(QStringLiteral(":/lorvane.png")));
  resize(484, 249);
  setAcceptDrops(true);
  ScreenSize = [] {
    // Without a primary screen the size is 0 x 0, so FormShow can still work out a position
    // instead of following a null pointer.
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().size() : QSize(0, 0);
  };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel1 = new TPanel(this, 32);
  Open1 = new QPushButton(QStringLiteral("Open"));
  Panel1->Place(Open1, 8, 4, 75, 25);
  Select1 = new QToolButton;
  Select1->setText(QStringLiteral("Select"));
  Select1->setPopupMode(QToolButton::MenuButtonPopup);
  Panel1->Place(Select1, 89, 4, 75, 25);
  Close1 = new QPushButton(QStringLiteral("Close"));
  Panel1->Place(Close1, 504, 4, 75, 25);

  Panel2 = new TPanel(this, 5);
  Panel2->SetColor(clMaroon);

  ImageView1 = new TImageView(this);

  Panel3 = new TPanel(this, 5);
  Panel3->SetColor(clMaroon);

  Panel7 = new TPanel(this, 32);
  Close2 = new QPushButton(QStringLiteral("Close"));
  Panel7->Place(Close2, 405, 3, 75, 25, true);
  Button2 = new QPushButton(QStringLiteral("Reset"));
  Panel7->Place(Button2, 17, 3, 75, 25);
  TrackBar1 = MakeZoomTrackBar(Panel7);
  Panel7->Place(TrackBar1, 98, 4, 159, 21);
  ProgressBar1 = new QProgressBar;
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);
  Panel7->Place(ProgressBar1, 259, 6, 142, 17);

  StatusBar1 = new TStatusBar(this, {150, 100, 100, 50});
  InfoLine1 = new TInfoLine(this);

  layout->addWidget(Panel1);
  layout->addWidget(Panel2);
  // The view is the one widget with a stretch factor, so extra height goes to it and not to the
  // strips around it.
  layout->addWidget(ImageView1, 1);
  layout->addWidget(Panel3);
  layout->addWidget(Panel7);
  layout->addWidget(StatusBar1);
  layout->addWidget(InfoLine1);

  Compare1 = new QToolButton;
  Compare1->setText(QStringLiteral("Compare"));
  Compare1->setPopupMode(QToolButton::InstantPopup);
  // The row goes on with gaps of 6 pixels: 89 + 75 + 6 = 170 here, and 170 + 75 + 6 = 251 for
  // Lock1.
  Panel1->Place(Compare1, 170, 4, 75, 25);
  Lock1 = new QToolButton;
  Lock1->setText(QStringLiteral("Lock"));
  Lock1->setCheckable(true);
  // Matches fLinked, which starts true. It is set before toggled is connected, so no SetLinked
  // call results.
  Lock1->setChecked(true);
  Lock1->setToolTip(QStringLiteral("The views move together (L)"));
  Panel1->Place(Lock1, 251, 4, 75, 25);

  PopupMenu1 = new QMenu(this);
  auto* group = new QActionGroup(PopupMenu1);
  // Checking one tool unchecks the other, which is why Zoom1Click and Pan1Click set just their own
  // mark.
  group->setExclusive(true);
  Zoom1 = PopupMenu1->addAction(QStringLiteral("Zoom"));
  Pan1 = PopupMenu1->addAction(QStringLiteral("Pan"));
  for (QAction* a : {Zoom1, Pan1}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  // Has to agree with the hand cursor and scroll mode that FormCreate gives the view.
  Pan1->setChecked(true);
  Select1->setMenu(PopupMenu1);

  connect(Close1, &QPushButton::clicked, this, LvGuarded([this](bool) { Close2Click(); }));
  connect(Close2, &QPushButton::clicked, this, LvGuarded([this](bool) { Close2Click(); }));
  connect(Button2, &QPushButton::clicked, this, LvGuarded([this](bool) { Button2Click(); }));
  connect(Open1, &QPushButton::clicked, this, LvGuarded([this](bool) { Open1Click(); }));
  connect(TrackBar1, &QSlider::valueChanged, this, LvGuarded([this](int) { TrackBar1Change(); }));
  connect(Zoom1, &QAction::triggered, this, LvGuarded([this](bool) { Zoom1Click(); }));
  connect(Pan1, &QAction::triggered, this, LvGuarded([this](bool) { Pan1Click(); }));

  ImageView1->OnZoomIn = [this](TImageView* s, double& z) { ImageView1ZoomIn(s, z); };
  ImageView1->OnZoomOut = [this](TImageView* s, double& z) { ImageView1ZoomOut(s, z); };
  ImageView1->OnViewChange = [this](TImageView* s, int c) { ImageView1ViewChange(s, c); };
  ImageView1->OnClick = [this](TImageView* s) { ImageView1Click(s); };
  ImageView1->OnProgress = [this](TImageView* s, int per) { ImageView1Progress(s, per); };
  ImageView1->OnFinishWork = [this](TImageView* s) { ImageView1FinishWork(s); };
  ImageView1->SetLegacyBitmap(true);

  InstallViewShortcuts(this, ImageView1, [this] { Open1Click(); }, [this] { Close2Click(); },
                       [this] { Button2Click(); });

  // The keyboard belongs to the view: a button keeps Space only when reached with Tab.
  for (QWidget* w : std::initializer_list<QWidget*>{Open1, Select1, Close1, Close2, Button2, TrackBar1, Compare1, Lock1})
    w->setFocusPolicy(Qt::TabFocus);
  ImageView1->OnStateChange = [this](TImageView*) {
    WriteZoomPanel();
    WriteViewPanels();
  };
  ImageView1->OnPointer = [this](TImageView*, QPointF at, bool inside) { PointerAt(0, at, inside); };
  ImageView1->OnLayoutChange = [this](TImageView*) { RefitLater(); };
  connect(Lock1, &QToolButton::toggled, this, LvGuarded([this](bool on) { SetLinked(on, 0); }));
  BuildViewMenu(this, Compare1, 0);
  for (int i = 0; i < 2; ++i) {
    fAnimTimer[i] = new QTimer(this);
    // A single shot, so AnimationStep starts the timer again after each frame. Frames can then
    // have different delays, and a slow read does not pile up steps.
    fAnimTimer[i]->setSingleShot(true);
    connect(fAnimTimer[i], &QTimer::timeout, this, [this, i] { LvGuard([&] { AnimationStep(i); }); });
  }

  FormCreate();
}

TFormMain::~TFormMain() = default;

// ---- start-up and placing

void TFormMain::FormCreate() {
  ViewChange1Changing = false;
  ViewChange2Changing = false;
  ImageView1->MouseWheelParams.ZoomPosition = lvmwMouse;
  ImageView1->Proc().ImageResize(320, 240, lvhLeft, lvvTop, 255, -1);
  ImageView1->SetCursor(crLvHand);
  ImageView1->SetMouseInteractGeneral(miScroll);
}

// Puts the inner edge of the pair at the middle of the screen. On 1920 x 1080, with windows 500
// wide and 300 high, the main window goes to x = 960 - 500 = 460 and y = 540 - 150 = 390, and the
// companion starts at 960.
void TFormMain::FormShow() {
  const QSize screen = ScreenSize();
  const int companionWidth = Form1 ? Form1->frameGeometry().width() : frameGeometry().width();
  move(screen.width() / 2 - companionWidth, screen.height() / 2 - frameGeometry().height() / 2);
  if (Form1) Form1->show();
  PlaceCompanion();
  WriteZoomPanel();
  WriteViewPanels();
  ImageView1->setFocus();
}

void TFormMain::PlaceCompanion() {
  // Resize events can arrive before the pair is joined, and TLvWindowPair clears Form1 again
  // before it destroys the windows.
  if (!Form1) return;
  // The outer frame counts, borders and title bar included, because move() also places the outer
  // frame; the two windows then touch without overlapping.
  const QRect outer = frameGeometry();
  // Same decorations on both windows: equal client sizes make equal outer sizes.
  Form1->resize(size());
  Form1->move(outer.x() + outer.width(), outer.y());
}

void TFormMain::FormResize() { PlaceCompanion(); }

// Both Close buttons and the shortcut end here. The same fLoading test stands in closeEvent for a
// close that comes from the window system.
void TFormMain::Close2Click() {
  if (fLoading) return;
  close();
}

// A spontaneous event comes from the window system, for instance when a minimised window is
// restored; the pair must then stay where the user left it instead of being centred again.
void TFormMain::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Showing again after the frame changed (full screen) is no first showing.
  if (!e->spontaneous() && !fReshowing) LvGuard([this] { FormShow(); });
}

void TFormMain::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LvGuard([this] { FormResize(); });
}

void TFormMain::closeEvent(QCloseEvent* e) {
  // Closing ends the program, which must not happen under a running reader.
  if (fLoading) {
    e->ignore();
    return;
  }
  e->accept();
  // The companion is a window of its own and would stay on the screen until the pair is destroyed,
  // which happens after the event loop has returned.
  if (Form1) Form1->hide();
  QCoreApplication::quit();
}

// ---- status bar

void TFormMain::WriteZoomPanel() { StatusBar1->SetPanelText(0, ZoomText(ImageView1->Zoom())); }

void TFormMain::WriteViewPanels() {
  StatusBar1->SetPanelText(1, ViewXText(ImageView1->ViewX()));
  StatusBar1->SetPanelText(2, ViewYText(ImageView1->ViewY()));
}

// ---- keeping the views in step

void TFormMain::ImageView1ZoomIn(TImageView*, double& NewZoom) {
  // A zoom the user chose ends fit mode. During a fit fFitting is set, because the fit itself
  // comes through this handler and would otherwise switch its own mode off.
  if (!fFitting) fFitMode = false;
  ImageView1->SetZoom(NewZoom);
  if (Linked()) Form1->ImageView1->SetZoom(NewZoom);
  // A bar whose value changes runs TrackBar1Change at once, and that sets the view to the bar's
  // whole number: 66.6 becomes 67. Setting the value a bar already has emits no signal, which ends
  // the exchange.
  TrackBar1->setValue(LvRound(NewZoom));
  if (Linked()) Form1->TrackBar1->setValue(LvRound(NewZoom));
  WriteZoomPanel();
}

// NewZoom already holds the zoom to go to, so the direction makes no difference.
void TFormMain::ImageView1ZoomOut(TImageView* Sender, double& NewZoom) {
  ImageView1ZoomIn(Sender, NewZoom);
}

void TFormMain::TrackBar1Change() {
  if (!fFitting) fFitMode = false;
  ImageView1->SetZoom(TrackBar1->value());
  if (!Linked()) {
    WriteZoomPanel();
    return;
  }
  Form1->ImageView1->SetZoom(TrackBar1->value());
  Form1->TrackBar1->setValue(TrackBar1->value());
  WriteZoomPanel();
}

void TFormMain::ImageView1ViewChange(TImageView*, int Change) {
  // While the companion is handing its own move over, ViewChange2Changing is set; answering it
  // here would send the move straight back.
  if (Change != 0 || ViewChange2Changing) return;
  if (!Linked()) {
    WriteViewPanels();
    return;
  }
  ViewChange1Changing = true;
  // The destructor clears the flag even when a call below throws. A flag left on would keep
  // marking a hand-over that is no longer running.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{ViewChange1Changing};
  // The companion's origin for the main one: the same when both show one picture.
  int cx = 0, cy = 0;
  Sync.ToCompanion(Geometry(ImageView1), Geometry(Form1->ImageView1), ImageView1->ViewX(), ImageView1->ViewY(), cx, cy);
  Form1->ImageView1->SetViewX(cx);
  Form1->ImageView1->SetViewY(cy);
  Form1->ImageView1->Update();
  WriteViewPanels();
  Form1->WriteViewPanels();
}

void TFormMain::Button2Click() {
  if (fLoading) return;  // Reset copies the picture that is being read
  // Reset brings the views together again: locked, no offset, no blink, no difference.
  fFitMode = false;
  // Locking records the present offset between the views, so Sync.Clear() has to come after it or
  // the old offset would survive the reset.
  if (!fLinked) SetLinked(true, 0);
  Sync.Clear();
  SetDifference(false);
  ImageView1->SetZoom(100);
  Form1->ImageView1->SetZoom(100);
  TrackBar1->setValue(100);
  Form1->TrackBar1->setValue(100);
  WriteZoomPanel();
  Form1->WriteZoomPanel();
  if (fCompare) {
    // Comparing, the companion holds a file of its own: Reset keeps it (and undoes a blink).
    if (fBlinked) Blink();
  } else {
    Form1->ImageView1->Assign(*ImageView1);
    Form1->ImageView1->Update();
  }
  // Runs after the pictures are settled, since the companion's origin is worked out from the
  // zoomed sizes of both.
  PushMainOrigin();
  ShowCompanionAgain();
  UpdateInfo();
}

void TFormMain::Zoom1Click() {
  for (TImageView* v : {ImageView1, Form1->ImageView1}) {
    v->SetCursor(crLvZoom);
    v->SetMouseInteractGeneral(miZoom);
  }
  // setChecked emits toggled and not triggered, so this does not call the handler again; it keeps
  // the mark right when the handler is called without the menu.
  Zoom1->setChecked(true);
}

void TFormMain::Pan1Click() {
  for (TImageView* v : {ImageView1, Form1->ImageView1}) {
    v->SetCursor(crLvHand);
    v->SetMouseInteractGeneral(miScroll);
  }
  Pan1->setChecked(true);
}

void TFormMain::ImageView1Click(TImageView*) { WriteZoomPanel(); }

// ---- the Open command

// The pairs come from the format table, so the dialog offers what the loading frame knows.
void TFormMain::BuildOpenFilter() {
  // Both Open commands share this dialog object; without clearing, every use would append the same
  // pairs again.
  OpenPictureDialog1.ClearFilter();
  for (const auto& [description, mask] : LvOpenFilter())
    OpenPictureDialog1.AddFilter(QString::fromStdString(description), QString::fromStdString(mask));
}

void TFormMain::Open1Click() {
  if (fLoading) return;
  BuildOpenFilter();
  // Has to follow BuildOpenFilter, which empties the list before filling it.
  AddReadableFilters();
  // The dialog starts in the folder of the picture shown (view 2's when view 1 has none).
  const QString from = !fSide[0].File.isEmpty() ? fSide[0].File : fSide[1].File;
  OpenPictureDialog1.InitialDir = from.isEmpty() ? QString() : QFileInfo(from).absolutePath();
  if (!OpenPictureDialog1.Execute(this)) return;
  OpenFile(OpenPictureDialog1.FileName);
}

void TFormMain::OpenFile(const QString& FileName) {
  if (fLoading) return;
  QString name;
  int index = 0;
  LvSplitImageIndex(FileName, name, index);
  // A missing file is refused without a word here; OpenFromCommandLine tests the name itself first
  // and writes a message.
  if (!LvIsExistingFile(name)) return;
  OpenFileAt(name, index);
}

// Takes a name that is already split, so Navigate and StepImage can pass a stored file name on
// without it being searched for an image index again.
void TFormMain::OpenFileAt(const QString& name, int index) {
  if (fLoading) return;
  // An error from the reader ends the command here: the companion keeps what it had.
  bool escaped = true;
  LvGuard([&] {
    LoadAndHandOver(name, index);
    escaped = false;
  });
  if (escaped) {
    // The box has shown the error; the line keeps it beside the picture that stayed.
    NoteLoad(0, name, index, false);
    UpdateInfo();
  }
}

// NoteLoad has to come before HandOver, which reads the caption from fSide[0] and copies that
// record to side 1. HandOver also runs when nothing was delivered: the picture that stayed goes to
// both views and a comparison ends.
void TFormMain::LoadAndHandOver(const QString& FileName, int index) {
  TLvWaitCursor wait;
  const bool delivered = ReadIntoView(0, FileName, index);
  NoteLoad(0, FileName, index, delivered);
  HandOver();
}

void TFormMain::HandOver() {
  TLvWaitCursor wait;
  // The captions name the picture shown: after a refused file, the one that stayed.
  const QString name = fSide[0].Shown;
  setWindowTitle(QStringLiteral("Lorvane View 1- ") + name);
  ImageView1->Update();
  Form1->ImageView1->Assign(*ImageView1);
  // SamplesOf reads the bit depth from each view's own parameters, so the companion needs them as
  // well as the picture.
  Form1->ImageView1->Params().Assign(ImageView1->Params());
  Form1->ImageView1->Update();
  Form1->setWindowTitle(QStringLiteral("Lorvane View 2- ") + name);
  // One picture in both views: the companion stands where the main view stands.
  fCompare = false;
  fBlinked = false;
  // Set directly and not through PushMainOrigin, which does nothing while the views are unlocked;
  // a newly shared picture is lined up in either case.
  int cx = 0, cy = 0;
  Sync.ToCompanion(Geometry(ImageView1), Geometry(Form1->ImageView1), ImageView1->ViewX(), ImageView1->ViewY(), cx, cy);
  Form1->ImageView1->SetViewX(cx);
  Form1->ImageView1->SetViewY(cy);

  TLvSide& a = fSide[0];
  TLvSide& b = fSide[1];
  b.File = a.File;
  b.Index = a.Index;
  b.Count = a.Count;
  b.Shown = a.Shown;
  b.Message = a.Message;
  b.Animated = b.Paused = false;  // the main view's frames are handed on
  b.SamplesKey.clear();
  b.Samples.reset();
  // Side 0 plays for both views. A timer of side 1 that is still running ends by itself, because
  // AnimationStep returns when it finds Animated false.
  StartAnimation(0);
  ShowCompanionAgain();
  AfterPictureChange();
}

void TFormMain::ImageView1Progress(TImageView*, int per) {
  ProgressBar1->setValue(per);
  // Timers can fire in here, in the middle of a read. An animation step then puts itself off, and
  // a queued refit returns without touching the views.
  QCoreApplication::processEvents();
}

void TFormMain::ImageView1FinishWork(TImageView*) {
  ProgressBar1->setValue(0);
  QCoreApplication::processEvents();
}

// ---- dropped files

void TFormMain::dragEnterEvent(QDragEnterEvent* e) {
  // Qt sends a drop only to a widget that accepted the drag, so data without a file is turned away
  // here.
  if (!DroppedFile(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

void TFormMain::dropEvent(QDropEvent* e) {
  const QStringList files = DroppedFiles(e->mimeData());
  if (files.isEmpty()) return;
  e->acceptProposedAction();
  DropFiles(files, 0);
}
