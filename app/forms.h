#pragma once
// The two windows: the main window ("Lorvane View 1") with the Open command and the tool
// menu, and its companion ("Lorvane View 2"). Each reaches the other's controls directly.
#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "controls.h"
#include "imageview.h"

class TForm1;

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
  // refused while a load runs and for names that are not existing files.
  void OpenFile(const QString& FileName);
  void BuildOpenFilter();

  void PlaceCompanion();
  void WriteZoomPanel();
  void WriteViewPanels();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void LoadAndHandOver(const QString& FileName);
  bool fLoading = false;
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
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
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
