// Every dialog of the program's dialog host at the program's size, with the texts the screens give
// it and the longest names a drive can give (a model fills its 40 characters): each text reads
// whole, clear of the buttons and inside the dialog, and the dialog inside the window. The same
// cases run once more at a device pixel ratio of 1.5 (this folder's scaled executable).
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <functional>
#include <memory>

#include "AppSettings.h"
#include "NotificationsController.h"
#include "ScaledProcess.h"
#include "ShellTestSupport.h"
#include "UiHarness.h"

namespace {

// The drive the boot-data dialog names.
class Drive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString modelNumber MEMBER modelNumber CONSTANT)
 public:
  QString modelNumber;
};

// What the dialogs read from the main controller when they are made; their buttons are not
// pressed here.
class Controller : public QObject {
  Q_OBJECT
  Q_PROPERTY(int driveSelectionIndex MEMBER driveSelectionIndex CONSTANT)
  Q_PROPERTY(QObject* driveSelection READ driveSelection CONSTANT)
  Q_PROPERTY(bool isEnableToRunFunction MEMBER isEnableToRunFunction CONSTANT)
 public:
  QObject* driveSelection() { return &drive; }
  Q_INVOKABLE void clickedEvent(const QString&, const QString& = QString(), bool = false) {}
  Q_INVOKABLE void openURL(const QString&) {}
  Q_INVOKABLE void wakeUpCommand(bool) {}
  Q_INVOKABLE void enableWindowsScheduledTrim(bool) {}
  Q_INVOKABLE void enableAutomount() {}
  Q_INVOKABLE void restartWindow() {}

  int driveSelectionIndex = 15;  // the highest drive number the scan looks at
  bool isEnableToRunFunction = true;
  Drive drive;
};

// Models that fill the 40 characters of the identify data: words of a usual name, and one word
// wider than a dialog's line.
const char* const kModels[] = {"Velmora VN780 NVMe PCIe Gen4 SSD 2TB Pro", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW"};

struct Dialog {
  const char* name;
  const char* source;
  // Sets what the screen that opens the dialog sets, for a drive "Disk 15 - <model>".
  std::function<void(QObject* dialog, const QString& disk)> fill;
};

const QString kLink = QStringLiteral("<a href=\"diskClone\" style=\"text-decoration:none;color:#00AAFF\">");

const Dialog kDialogs[] = {
    {"clone-start", "StartConfirmationDelegate.qml",
     [](QObject* d, const QString& disk) {
       d->setProperty("title", "Disk Clone");
       d->setProperty("isShowExclamationMark", true);
       d->setProperty("notificationString",
                      "Destination: <b>" + disk +
                          "</b><br><br>The destination drive will be formatted and all data will be erased. Click " +
                          kLink + "here</a> for more detail.<br><br>Please confirm to proceed?");
     }},
    {"self-test-start", "StartConfirmationDelegate.qml",
     [](QObject* d, const QString& disk) {
       d->setProperty("title", "Drive Selft-Test");
       d->setProperty("notificationString",
                      "Disk: <b>" + disk +
                          "</b><br><br>Once the Self-Test starts, you cannot stop it until it is finished.\n\nOnce "
                          "finished, you need to wait 10 minutes before starting a new one.\n\nDo you want to "
                          "proceed with the Self-Test?");
     }},
    {"erase-start", "StartConfirmationDelegate.qml",
     [](QObject* d, const QString& disk) {
       d->setProperty("title", "Secure Erase");
       d->setProperty("notificationString",
                      "Disk: <b>" + disk +
                          "</b><br><br>Secure Erase will be delete all data on the selected disk.<br><br>Once the "
                          "process has been started, data cannot be recovered.<br><br>Do you want to start  Secure "
                          "Erase process?");
     }},
    {"clone-cancel", "CancelConfirmationDelegate.qml",
     [](QObject* d, const QString&) {
       d->setProperty("title", "Disk Clone");
       d->setProperty("notificationString",
                      "The cloning process will be cancelled and the destination drive will not be usable until "
                      "reformatted.\n\nDo you want to stop the cloning process?");
     }},
    {"erase-cancel", "CancelConfirmationDelegate.qml",
     [](QObject* d, const QString&) {
       d->setProperty("title", "Secure Erase");
       d->setProperty("notificationString",
                      "Secure Erase process will be cancelled.\n\nData may have been deleted already.\n\nPlease "
                      "reformat drive.\n\nDo you want to stop the Secure Erase process?");
     }},
    {"trim-off", "DisableWindowsTrimPopup.qml", nullptr},
    {"scan", "ScanningPopupDelegate.qml", nullptr},
    {"automount", "AutomountDelegate.qml", nullptr},
    {"error", "ErrorMessagePopupDelegate.qml",
     [](QObject* d, const QString&) {
       d->setProperty("title", "Error");
       d->setProperty("notificationString",
                      "Quillstone cannot read the information of partition C, source disk or destination disk. "
                      "Please check them and try again.");
       d->setProperty("buttonString", "Exit");
       d->setProperty("isExit", true);
     }},
    {"boot-restore", "RestoreBCDDelegate.qml", nullptr},
};

class DialogLayout : public ::testing::Test {
 protected:
  void show() {
    QVariantMap props{{"drivesController", QVariant::fromValue<QObject*>(&controller_)},
                      {"appSettings", QVariant::fromValue<QObject*>(AppSettings::instance())},
                      {"notifyController", QVariant::fromValue<QObject*>(NotificationsController::instance())}};
    view_ = std::make_unique<uitest::QmlView>(QUrl::fromLocalFile(QSTEN2_UPDATE_HOST), props);
    ASSERT_TRUE(view_->loaded()) << view_->errors().toStdString();
  }
  QObject* popup() { return view_->object("appPopup"); }

  shelltest::StoreFixture fixture_;
  Controller controller_;
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(DialogLayout, EveryDialogReadsWholeWithTheLongestDriveNames) {
  for (const char* model : kModels) {
    controller_.drive.modelNumber = model;
    show();
    for (const Dialog& d : kDialogs) {
      SCOPED_TRACE(std::string(d.name) + " with " + model);
      QMetaObject::invokeMethod(view_->root(), "openDialog",
                                Q_ARG(QVariant, QString("qrc:/ui/Delegates/") + d.source));
      UI_WAIT_TRUE(popup()->property("opened").toBool(), 5000);
      auto* frame = qobject_cast<QQuickItem*>(view_->item("popupContent"));
      ASSERT_TRUE(frame);
      QObject* dialog = frame->property("item").value<QObject*>();
      ASSERT_TRUE(dialog);
      if (QString(d.source) == "RestoreBCDDelegate.qml")
        dialog->setProperty("controller", QVariant::fromValue<QObject*>(&controller_));
      if (d.fill) d.fill(dialog, "Disk 15 - " + QString(model));
      QTest::qWait(50);
      view_->save(QString("dialog-") + d.name + (model == kModels[0] ? "" : "-unbroken"));  // lays it out
      const QStringList faults = uitest::textLayoutFaults(frame);
      EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
      const QRectF window(0, 0, view_->view().width(), view_->view().height());
      EXPECT_TRUE(window.contains(frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()))))
          << "the dialog leaves the window";
      QMetaObject::invokeMethod(popup(), "close");
      UI_WAIT_TRUE(!popup()->property("visible").toBool(), 5000);
    }
    view_.reset();
  }
}

#include "DialogLayoutTest.moc"
