/*
 * Builds the companion window and ties it to the main one. While FormMain reports the views as
 * linked, zooming or scrolling here is carried over to the main view; otherwise it stays in this
 * view. Keys, drops, closing and Reset are handed to FormMain, which several handlers use without
 * a check, so CreateWindowPair must set the pointers before the windows take input.
 * ViewChange1Changing and ViewChange2Changing mark a move that is being passed from one view to
 * the other.
 */
#include <QDragEnterEvent>
#include <QIcon>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "cursors.h"
#include "errorbox.h"
#include "forms.h"

TForm1::TForm1() {
  setWindowTitle(QStringLiteral("Lorvane View 2"));
  setWindowIcon(QIcon(QStringLiteral(":/lorvane.png")));
  resize(484, 249);
  move(1168, 0);
  setAcceptDrops(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Panel2 = new TPanel(this, 32);
  Close1 = new QPushButton(QStringLiteral("Close"));
  Panel2->Place(Close1, 504, 4, 75, 25);

  ImageView1 = new TImageView(this);

  Panel1 = new TPanel(this, 32);
  Close2 = new QPushButton(QStringLiteral("Close"));
  Panel1->Place(Close2, 405, 3, 75, 25, true);
  Button2 = new QPushButton(QStringLiteral("Reset"));
  Panel1->Place(Button2, 12, 3, 75, 25);
  TrackBar1 = MakeZoomTrackBar(Panel1);
  Panel1->Place(TrackBar1, 98, 4, 159, 21);

  StatusBar1 = new TStatusBar(this, {150, 100, 100, 50});
  InfoLine1 = new TInfoLine(this);

  layout->addWidget(Panel2);
  layout->addWidget(ImageView1, 1);
  layout->addWidget(Panel1);
  layout->addWidget(StatusBar1);
  layout->addWidget(InfoLine1);

  Compare1 = new QToolButton;
  Compare1->setText(QStringLiteral("Compare"));
  Compare1->setPopupMode(QToolButton::InstantPopup);
  Panel2->Place(Compare1, 8, 4, 75, 25);
  Lock1 = new QToolButton;
  Lock1->setText(QStringLiteral("Lock"));
  Lock1->setCheckable(true);
  // Checked before CreateWindowPair connects toggled, so the starting state does not call
  // SetLinked.
  Lock1->setChecked(true);
  Lock1->setToolTip(QStringLiteral("The views move together (L)"));
  Panel2->Place(Lock1, 89, 4, 75, 25);

  connect(Close1, &QPushButton::clicked, this, LvGuarded([this](bool) { Close2Click(); }));
  connect(Close2, &QPushButton::clicked, this, LvGuarded([this](bool) { Close2Click(); }));
  connect(Button2, &QPushButton::clicked, this, LvGuarded([this](bool) { Button2Click(); }));
  // MakeZoomTrackBar has already set the value to 100, so building the window does not run
  // TrackBar1Change while FormMain is still unset.
  connect(TrackBar1, &QSlider::valueChanged, this, LvGuarded([this](int) { TrackBar1Change(); }));

  ImageView1->SetBackground(LvBtnFace());
  ImageView1->SetLegacyBitmap(true);
  ImageView1->MouseWheelParams.Action = lvmwZoom;
  ImageView1->OnViewChange = [this](TImageView* s, int c) { ImageView1ViewChange(s, c); };
  ImageView1->OnZoomIn = [this](TImageView* s, double& z) { ImageView1ZoomIn(s, z); };
  ImageView1->OnZoomOut = [this](TImageView* s, double& z) { ImageView1ZoomOut(s, z); };

  // FormMain is not set yet at this point; the handlers read it when a key is pressed, not now.
  InstallViewShortcuts(this, ImageView1, [this] { FormMain->Open1Click(); }, [this] { Close2Click(); },
                       [this] { Button2Click(); });
  // Clicking a control leaves the keyboard focus where it was, normally on the picture; Tab still
  // reaches the controls.
  for (QWidget* w : std::initializer_list<QWidget*>{Close1, Close2, Button2, TrackBar1, Compare1, Lock1})
    w->setFocusPolicy(Qt::TabFocus);
  ImageView1->OnStateChange = [this](TImageView*) {
    WriteZoomPanel();
    WriteViewPanels();
  };

  // Runs inside the constructor, so FormCreate must not touch FormMain.
  FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  ImageView1->MouseWheelParams.ZoomPosition = lvmwMouse;
  ImageView1->Proc().ImageResize(320, 240, lvhLeft, lvvTop, 255, -1);
  ImageView1->SetCursor(crLvHand);
  ImageView1->SetMouseInteractGeneral(miScroll);
}

void TForm1::FormShow() {
  WriteZoomPanel();
  WriteViewPanels();
  ImageView1->setFocus();
}

void TForm1::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous show events come from the window system, as when a minimised window is restored;
  // those must not write the panels and take the focus again.
  if (!e->spontaneous()) LvGuard([this] { FormShow(); });
}

void TForm1::Close2Click() { FormMain->Close2Click(); }

void TForm1::WriteZoomPanel() { StatusBar1->SetPanelText(0, ZoomText(ImageView1->Zoom())); }

void TForm1::WriteViewPanels() {
  StatusBar1->SetPanelText(1, ViewXText(ImageView1->ViewX()));
  StatusBar1->SetPanelText(2, ViewYText(ImageView1->ViewY()));
}

void TForm1::ImageView1ZoomIn(TImageView*, double& NewZoom) {
  const bool linked = FormMain->Linked();
  // Zooming by hand ends fit mode, but the zoom changes made by the fitting itself must not.
  if (!FormMain->fFitting) FormMain->fFitMode = false;
  if (linked) FormMain->ImageView1->SetZoom(NewZoom);
  ImageView1->SetZoom(NewZoom);
  // If this moves the bar, TrackBar1Change runs and sets the zoom again from the bar's whole
  // number, so 133.4 ends as 133.
  TrackBar1->setValue(LvRound(NewZoom));
  if (linked) FormMain->TrackBar1->setValue(LvRound(NewZoom));
  WriteZoomPanel();
}

void TForm1::ImageView1ZoomOut(TImageView* Sender, double& NewZoom) {
  ImageView1ZoomIn(Sender, NewZoom);
}

void TForm1::TrackBar1Change() {
  if (!FormMain->fFitting) FormMain->fFitMode = false;
  if (!FormMain->Linked()) {
    ImageView1->SetZoom(TrackBar1->value());
    WriteZoomPanel();
    return;
  }
  FormMain->ImageView1->SetZoom(TrackBar1->value());
  // A slider given the value it already holds sends no signal, which ends the exchange between the
  // two bars.
  FormMain->TrackBar1->setValue(TrackBar1->value());
  ImageView1->SetZoom(TrackBar1->value());
  StatusBar1->SetPanelText(0, ZoomText(FormMain->ImageView1->Zoom()));
}

void TForm1::ImageView1ViewChange(TImageView*, int Change) {
  // When the main window is the one moving this view, answering would send the move back to it.
  if (Change != 0 || FormMain->ViewChange1Changing) return;
  if (!FormMain->Linked()) {
    WriteViewPanels();
    return;
  }
  FormMain->ViewChange2Changing = true;
  // The destructor clears the flag on each way out, an exception included; a flag left set would
  // go on marking a move that is over.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{FormMain->ViewChange2Changing};
  int mx = 0, my = 0;
  // The inverse of the companion formula: it finds the main origin that matches where this view
  // now stands, with the recorded offset taken off.
  FormMain->Sync.ToMain(FormMain->Geometry(FormMain->ImageView1), FormMain->Geometry(ImageView1), ImageView1->ViewX(),
                        ImageView1->ViewY(), mx, my);
  FormMain->ImageView1->SetViewX(mx);
  FormMain->ImageView1->SetViewY(my);
  FormMain->ImageView1->Update();
  WriteViewPanels();
  FormMain->WriteViewPanels();
}

// The companion's Reset is the main window's: both views back to 100 and the main picture
// copied here.
void TForm1::Button2Click() { FormMain->Button2Click(); }

void TForm1::dragEnterEvent(QDragEnterEvent* e) {
  // Accepted only when a local file is among the data, so text or web links are refused while
  // still being dragged.
  if (!DroppedFile(e->mimeData()).isEmpty()) e->acceptProposedAction();
}

// A file dropped here goes to view 2 only: the companion's own Open.
void TForm1::dropEvent(QDropEvent* e) {
  const QStringList files = DroppedFiles(e->mimeData());
  if (files.isEmpty()) return;
  e->acceptProposedAction();
  // The 1 stands for this window, here as in HandleKey, PointerAt and SetLinked.
  FormMain->DropFiles(files, 1);
}

void TForm1::keyPressEvent(QKeyEvent* e) {
  // A key that FormMain does not take goes on to Qt's default handling.
  if (FormMain && FormMain->HandleKey(1, e)) e->accept();
  else QWidget::keyPressEvent(e);
}

void TForm1::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The zero timer puts ShareScreen off until the event loop runs again, after this state change
  // has been handled. FormMain is the timer's context, so the call is dropped if that window is
  // destroyed first.
  if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized) && FormMain)
    QTimer::singleShot(0, FormMain, LvGuarded([m = FormMain] { m->ShareScreen(); }));
}

// Makes both windows, then joins them. The pair owns them; Form1 and FormMain inside the windows
// are plain pointers to each other, so neither window may be used after the other is gone.
TLvWindowPair CreateWindowPair() {
  TLvWindowPair p;
  p.FormMain = std::make_unique<TFormMain>();
  p.Form1 = std::make_unique<TForm1>();
  TFormMain* m = p.FormMain.get();
  TForm1* c = p.Form1.get();
  m->Form1 = c;
  c->FormMain = m;
  // What reaches the main window from the companion beyond the first design.
  c->ImageView1->OnProgress = [m](TImageView* s, int per) { m->ImageView1Progress(s, per); };
  // The companion's work and pointer reports go to the main window, which handles them for both
  // views.
  c->ImageView1->OnFinishWork = [m](TImageView* s) { m->ImageView1FinishWork(s); };
  c->ImageView1->OnPointer = [m](TImageView*, QPointF at, bool inside) { m->PointerAt(1, at, inside); };
  c->ImageView1->OnLayoutChange = [m](TImageView*) { m->RefitLater(); };
  // Connected once both pointers are set, since toggling the lock goes straight to the main
  // window.
  QObject::connect(c->Lock1, &QToolButton::toggled, c, LvGuarded([m](bool on) { m->SetLinked(on, 1); }));
  m->BuildViewMenu(c, c->Compare1, 1);
  // Returning the pair moves the owning pointers but not the windows, so the captured m and the
  // cross pointers stay valid.
  return p;
}
