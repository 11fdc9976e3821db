#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTranslator>
#include <QtQml>

#include <memory>

#include "AppSettings.h"
#include "NotificationsController.h"
#include "ToolListModel.h"
#include "UiHarness.h"

namespace {

// The drive the boot-data dialog names.
class Drive : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString modelNumber MEMBER modelNumber CONSTANT)
 public:
  // The text expected by the boot data test contains this name, so the two have to change
  // together.
  QString modelNumber = "Velmora V9 2TB";
};

// The members of the main controller that the main window calls and listens to; every call is
// recorded by name and arguments.
class MainController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString view READ view NOTIFY viewChanged)
  Q_PROPERTY(bool isDisableDiskClone MEMBER isDisableDiskClone NOTIFY isDisableDiskCloneChanged)
  Q_PROPERTY(bool automountEnable MEMBER automountEnable NOTIFY automountEnableChanged)
  Q_PROPERTY(int driveSelectionIndex MEMBER driveSelectionIndex CONSTANT)
  Q_PROPERTY(QObject* driveSelection READ driveSelection CONSTANT)
 public:
  QString view() const { return view_; }
  QObject* driveSelection() { return &drive_; }
  // Records the raw index, then switches the view at once. It does not emit toolSelectionChanged:
  // a test plays that confirmation itself through confirm(), which lets it look at the window
  // between the request and the answer.
  Q_INVOKABLE void setToolSelection(int index) {
    selections << index;
    // The position in this table is the side bar's row number: 3 is Disk Clone and 6 is Settings.
    static const char* const views[] = {"Screens/DrivesOverview.qml",  "Screens/SmartStatusView.qml",
                                        "Screens/SelfTestView.qml",    "Screens/DiskCloneView.qml",
                                        "Screens/SecureEraseView.qml", "Screens/OptimizeView.qml",
                                        "Screens/SettingsView.qml"};
    // An index outside 0 to 6 falls back to the overview: 1 gives SmartStatusView, while -1 or 7
    // gives DrivesOverview.
    view_ = index >= 0 && index < 7 ? views[index] : "Screens/DrivesOverview.qml";
    emit viewChanged();
  }
  Q_INVOKABLE void openHelpUrl() { calls << "openHelpUrl"; }
  Q_INVOKABLE void initReload() { calls << "initReload"; }
  Q_INVOKABLE void clickedEvent(const QString& name) { calls << "clickedEvent " + name; }
  Q_INVOKABLE void enableAutomount() { calls << "enableAutomount"; }
  Q_INVOKABLE void reloadData() { calls << "reloadData"; }
  Q_INVOKABLE void restartWindow() { calls << "restartWindow"; }
  Q_INVOKABLE void openURL(const QString& tag) { calls << "openURL " + tag; }
  // The bool is formatted as a number, so the recorded text ends in 1 or 0, not true or false; the
  // boot data test compares with exactly that.
  Q_INVOKABLE void wakeUpCommand(bool shouldDo) { calls << QString("wakeUpCommand %1").arg(shouldDo); }
  // Plays the controller's confirmation of a row. It leaves the view and both recorded lists
  // untouched, so expected selections hold clicks alone.
  void confirm(int index) { emit toolSelectionChanged(index); }

  // Kept apart from calls, so a click on a side bar row does not disturb the exact comparisons of
  // the other recorded calls.
  QList<int> selections;
  QStringList calls;
  // Being a MEMBER property with a NOTIFY signal, this emits the signal when changed through
  // setProperty(); a plain assignment changes the value silently.
  bool isDisableDiskClone = false;
  bool automountEnable = true;
  int driveSelectionIndex = 1;

 signals:
  void viewChanged();
  void toolSelectionChanged(int index);
  void isDisableDiskCloneChanged();
  void automountEnableChanged();
  void reloadFinished();
  void bringWindowToForegroundTrigged();
  void errorOccurred(QString title, QString messsage);
  void automount(int value);
  void bootDataRestoreRequest();

 private:
  QString view_ = "Screens/DrivesOverview.qml";
  // Held by value and handed out as a pointer through driveSelection(), so it lives exactly as
  // long as the controller.
  Drive drive_;
};

// A translation of every text of the program: its English text with a mark in front.
class MarkingTranslator : public QTranslator {
 public:
  // A QTranslator that has loaded no file reports itself empty, and installTranslator() then sends
  // no language change event. This override makes it count as a filled one.
  bool isEmpty() const override { return false; }
  // Ignores context, disambiguation and plural count, so the result depends on the source text
  // alone: "Help" becomes "[T] Help".
  QString translate(const char*, const char* source, const char* = nullptr, int = -1) const override {
    return QStringLiteral("[T] ") + QString::fromUtf8(source);
  }
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Makes a fresh window; a test may call it again to see how the window starts in another
  // controller state. A failed assertion in here ends open() alone: from SetUp() it also keeps the
  // test body from running, but a test that calls open() itself goes on.
  void open() {
    // The old window goes first, so that it no longer reacts to the shared controller's signals
    // while its successor is made.
    window_.reset();
    qmlRegisterType<ToolListModel>("ToolListModel", 1, 0, "ToolListModel");
    auto* context = engine_.rootContext();
    QObject* const none = nullptr;
    // The context properties are set before the component is created, because bindings read them
    // during creation.
    context->setContextProperty("drivesController", &controller_);
    context->setContextProperty("appSettings", AppSettings::instance());
    context->setContextProperty("notifyController", NotificationsController::instance());
    // A name that is not set at all would raise a ReferenceError in the bindings that use it; set
    // to null, it is at least defined.
    for (const char* name : {"firmwareController", "softwareController", "selfTestModel", "tableSmart", "drivesModel",
                             "optimizeModel", "targetDrivesModel"})
      context->setContextProperty(name, none);
    QQmlComponent component(&engine_, QUrl("qrc:/main.qml"));
    // The caller owns what create() returns. The cast gives null both when creation failed and
    // when the root is no window, and the assertion below then prints the component's errors.
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    // Mouse clicks and grabbed images need a window that is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), 20000));
  }
  // Undoes what a case leaves in process-wide state. Removing a translator that was not installed
  // does nothing. A history left behind would show the badge at the start of the badge test and
  // falsify the counts; the toasts are not cleared here, so the toast tests do that at their
  // start.
  void TearDown() override {
    QCoreApplication::removeTranslator(&translator_);
    NotificationsController::instance()->history().removeAll();
  }

  // Walks the item tree depth first with a stack, later siblings before earlier ones, and returns
  // the first match, or null. With visibleOnly a hidden match is passed over but its children are
  // still searched. Since isVisible() includes the parents' visibility, a non-null result also
  // proves that the item is shown.
  QQuickItem* item(const QString& name, bool visibleOnly = true) {
    QList<QQuickItem*> stack{window_->contentItem()};
    while (!stack.isEmpty()) {
      QQuickItem* i = stack.takeLast();
      if (i->objectName() == name && (i->isVisible() || !visibleOnly)) return i;
      stack << i->childItems();
    }
    return nullptr;
  }
  // Clicks the centre of the item: one of 20 x 10 at scene position (100, 50) is clicked at (110,
  // 55). The event goes to the window, not to the item, so whatever lies on top receives it; the
  // open dialog test depends on this. A null item is recorded as a failure and the calling test
  // continues.
  void click(QQuickItem* i) {
    ASSERT_TRUE(i);
    const QPoint p = i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, p);
  }
  int currentRow() { return item("toolList")->property("currentIndex").toInt(); }
  // The grey level of the window's pixel at `p` in side-bar row `row`'s own units.
  int greyInRow(int row, QPointF p) {
    // Every call grabs a new frame, so two calls in one comparison may look at different moments
    // of an animation.
    const QImage image = window_->grabWindow();
    // The grabbed image is in device pixels and scene positions are not, hence the factor. At a
    // ratio of 1.5, scene point (1, 116) becomes (1.5, 174) and is read at pixel (2, 174).
    const QPointF at = item(QString("toolRow%1").arg(row))->mapToScene(p) * image.devicePixelRatio();
    return qGray(image.pixel(at.toPoint()));
  }
  // Looked up in the QObject tree, not with item(), which sees nothing but items below the
  // window's content item.
  QObject* popup() { return window_->findChild<QObject*>("appPopup"); }
  // Either property is enough to count as open, so waitClosed() does not return until both are
  // false.
  bool popupOpen() { return popup()->property("opened").toBool() || popup()->property("visible").toBool(); }
  QString popupSource() { return popup()->property("source").toUrl().toString(); }
  // A missing item yields a text naming it, so a comparison fails with a readable message instead
  // of using a null pointer.
  QString textOf(const QString& name) {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString("<no %1>").arg(name);
  }
  void waitClosed() { UI_WAIT_TRUE(!popupOpen(), 5000); }
  // Waits for the popup and the named dialog together, since the same popup shows different
  // dialogs in turn.
  void waitOpen(const QString& dialog) { UI_WAIT_TRUE(popupOpen() && item(dialog), 5000); }
  void saveShot(const QString& name) {
    EXPECT_TRUE(window_->grabWindow().save(uitest::screensDir("MainWindowTest") + "/" + name + ".png"));
  }

  // Clicks the first point of the text item where its link to `target` lies.
  void clickLink(const QString& textName, const QString& target) {
    QQuickItem* text = item(textName);
    ASSERT_TRUE(text);
    // Probes the text on a grid of 3 units, asking the item at each point which link lies there.
    for (int y = 1; y < text->height(); y += 3)
      for (int x = 1; x < text->width(); x += 3) {
        QString link;
        QMetaObject::invokeMethod(text, "linkAt", Q_RETURN_ARG(QString, link), Q_ARG(qreal, x), Q_ARG(qreal, y));
        if (link == target) {
          // Clicks one unit further in than the hit, off the link's very edge: a link first met at
          // (31, 7) is clicked at (32, 8).
          const QPoint p = text->mapToScene(QPointF(x + 1, y + 1)).toPoint();
          QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, p);
          return;
        }
      }
    ADD_FAILURE() << "no link to " << target.toStdString() << " in " << textName.toStdString();
  }

  MarkingTranslator translator_;

  QQmlEngine engine_;
  MainController controller_;
  // Declared last and so destroyed first, while the controller and the engine that its bindings
  // use still exist.
  std::unique_ptr<QQuickWindow> window_;
};

}  // namespace

TEST_F(MainWindowTest, OpensWithTheSideBarAndTheOverview) {
  EXPECT_EQ(window_->width(), 1368);
  EXPECT_EQ(window_->height(), 768);
  for (int row = 0; row < 6; ++row) EXPECT_TRUE(item(QString("toolRow%1").arg(row))) << row;
  EXPECT_TRUE(item("toolRow6"));
  QQuickItem* loader = item("contentLoader");
  ASSERT_TRUE(loader);
  EXPECT_TRUE(loader->property("source").toUrl().toString().endsWith("Screens/DrivesOverview.qml"));
  const QImage image = window_->grabWindow();
  EXPECT_TRUE(image.save(uitest::screensDir("MainWindowTest") + "/main-window.png"));
}

// Clicking any row calls setToolSelection() at once; the difference lies in the highlight, which
// from Disk Clone on moves with toolSelectionChanged.
TEST_F(MainWindowTest, RowsZeroToTwoHighlightOnClickTheOthersOnConfirmation) {
  click(item("toolRow1"));
  EXPECT_EQ(currentRow(), 1);
  EXPECT_EQ(controller_.selections, QList<int>{1});
  QQuickItem* loader = item("contentLoader");
  EXPECT_TRUE(loader->property("source").toUrl().toString().endsWith("Screens/SmartStatusView.qml"));

  click(item("toolRow3"));
  EXPECT_EQ(currentRow(), 1) << "Disk Clone waits for the controller";
  EXPECT_EQ(controller_.selections, (QList<int>{1, 3}));
  controller_.confirm(3);
  EXPECT_EQ(currentRow(), 3);
  // An index of -1, no tool selected, is shown as row 0.
  controller_.confirm(-1);
  EXPECT_EQ(currentRow(), 0);
}

TEST_F(MainWindowTest, CurrentRowBarGlowsAndFollowsTheRow) {
  // The white bar at the row's left edge (0 to 3), and its glow beside it where the row's own
  // icon and name (from 20 on) do not reach.
  const QPointF bar(1, 16), glow(5, 16);
  EXPECT_GT(greyInRow(0, bar), 230);
  // Compares the same point in a row without the bar, so the background cancels out and the
  // difference of 40 grey levels is the glow.
  EXPECT_GT(greyInRow(0, glow), greyInRow(1, glow) + 40);
  click(item("toolRow2"));
  // Waits for both ends of the change: the bar has arrived in row 2 and has left row 0.
  UI_WAIT_TRUE(greyInRow(2, bar) > 230 && greyInRow(0, bar) < 120, 5000);
  EXPECT_GT(greyInRow(2, glow), greyInRow(0, glow) + 40);
  EXPECT_GT(greyInRow(2, glow), greyInRow(1, glow) + 40);
  saveShot("current-row-glow");
}

TEST_F(MainWindowTest, SettingsStandsAtTheFootAndTheOtherRowsStayUsable) {
  QQuickItem* bar = item("leftBar");
  ASSERT_TRUE(bar);
  QList<QPointF> before;
  for (int row = 0; row < 6; ++row) before << item(QString("toolRow%1").arg(row))->mapToScene(QPointF(0, 0));
  click(item("toolRow6"));
  // Settings is highlighted on confirmation, so the test has to play the controller's answer.
  controller_.confirm(6);
  UI_WAIT_TRUE(item("contentLoader")->property("source").toUrl().toString().endsWith("Screens/SettingsView.qml"),
               5000);
  QTest::qWait(300);  // the list's own movements, if any, have ended
  saveShot("settings-open");
  for (int row = 0; row < 6; ++row) {
    QQuickItem* r = item(QString("toolRow%1").arg(row));
    ASSERT_TRUE(r) << row;
    EXPECT_EQ(r->mapToScene(QPointF(0, 0)), before[row]) << "row " << row << " moved";
  }
  // Settings at the foot of the bar, its own bar white; the list's bar is not drawn elsewhere.
  QQuickItem* settings = item("toolRow6");
  const qreal foot = bar->mapToScene(QPointF(0, bar->height())).y();
  // With the foot of the bar at 768, the row has to end between 754.5 and 757.5.
  EXPECT_NEAR(settings->mapToScene(QPointF(0, settings->height())).y(), foot - 12, 1.5);
  EXPECT_GT(greyInRow(6, QPointF(1, 16)), 230);
  EXPECT_LT(greyInRow(0, QPointF(1, 16)), 120);
  // The label of "Drive Information" is drawn (light text on the dark bar) and takes the click.
  const QImage shot = window_->grabWindow();
  // The label's name recurs in other rows, so the search starts from the row itself.
  QQuickItem* label = item("toolRow0")->findChild<QQuickItem*>("toolLabel");
  int light = 0;
  for (int x = 0; x < label->width(); ++x)
    for (int y = 0; y < label->height(); ++y)
      if (qGray(shot.pixel((label->mapToScene(QPointF(x, y)) * shot.devicePixelRatio()).toPoint())) > 110) ++light;
  // Counting bright pixels proves that the text is really painted; the item's visible flag would
  // not show that something covers it.
  EXPECT_GT(light, 20) << "the label of row 0 is not on screen";
  click(item("toolRow0"));
  // The confirmation above left no entry, so the list holds just the two clicks.
  EXPECT_EQ(controller_.selections, (QList<int>{6, 0}));
  UI_WAIT_TRUE(item("contentLoader")->property("source").toUrl().toString().endsWith("Screens/DrivesOverview.qml"),
               5000);
  EXPECT_EQ(currentRow(), 0);
}

TEST_F(MainWindowTest, ToastsFadeOneByOneFromTheLastAndGo) {
  NotificationsController* n = NotificationsController::instance();
  n->toasts().removeAll();
  window_->setProperty("toastInterval", 2000);
  n->pushNotification("The older message", Notification::Info_Notification);
  n->pushNotification("The newer message", Notification::Info_Notification);
  // New toasts are put in at index 0, so the older message is now toast1, the last of the column.
  UI_WAIT_TRUE(item("toast1"), 5000);
  saveShot("toasts-before-fade");
  // The last toast of the column (the older) fades out, then goes; the newer stays a while.
  QQuickItem* last = item("toast1");
  // Both limits are needed: they catch the toast halfway through its fade, neither still whole nor
  // already transparent.
  UI_WAIT_TRUE(last->opacity() < 0.99 && last->opacity() > 0.01, 5000);
  EXPECT_EQ(item("toast0")->opacity(), 1.0);
  UI_WAIT_EQ(n->toasts().count(), 1, 5000);
  ASSERT_TRUE(item("toast0"));
  // Unwraps the model's entry step by step: the role gives the notification object, its content is
  // another object, and that one holds the message.
  EXPECT_EQ(qvariant_cast<QObject*>(n->toasts().data(n->toasts().index(0), NotificationListModel::ElementRole))
                ->property("content")
                .value<QObject*>()
                ->property("message")
                .toString(),
            "The newer message");
  UI_WAIT_EQ(n->toasts().count(), 0, 8000);
  UI_WAIT_TRUE(!item("listNotification"), 5000);
  EXPECT_EQ(n->history().count(), 2) << "the panel keeps them";
  saveShot("toasts-gone");
}

// Each toast stays whole for its interval from when it becomes the last of the column: the first
// from its arrival (a newer one above does not restart it), the newer one from the first one's
// going. The times are taken as the opacity and the list change, so a late test sees them right;
// timers never fire early by more than the coarse timers' 5 %.
TEST_F(MainWindowTest, EachToastStaysItsIntervalFromWhenItBecomesTheLast) {
  constexpr int kInterval = 2000;  // longer than the fade (1.5 s), as the program's 5 s is
  NotificationsController* n = NotificationsController::instance();
  n->toasts().removeAll();
  window_->setProperty("toastInterval", kInterval);
  QElapsedTimer clock;
  // Index 0 is for the older toast and 1 for the newer; -1 means that no fade has been seen.
  qint64 firstFades[2] = {-1, -1};
  // The receiver of the connections below. They end with it, so the notification controller, which
  // lives on, cannot call lambdas whose captured locals are gone.
  QObject context;
  const auto watchFade = [&](QQuickItem* toast, qint64* at) {
    QObject::connect(toast, &QQuickItem::opacityChanged, &context, [&clock, toast, at] {
      // Keeps the first moment below full opacity; the later steps of the fade do not overwrite
      // it.
      if (*at < 0 && toast->opacity() < 1.0) *at = clock.elapsed();
    });
  };
  qint64 firstGone = -1;
  QObject::connect(&n->toasts(), &QAbstractItemModel::rowsRemoved, &context, [&] {
    if (firstGone < 0) firstGone = clock.elapsed();
  });
  // Started before the push, so the measured time can be longer than the toast's real one but not
  // shorter.
  clock.start();
  n->pushNotification("The older message", Notification::Info_Notification);
  UI_WAIT_TRUE(item("toast0"), 5000);
  watchFade(item("toast0"), &firstFades[0]);
  // About 666 ms, well inside the older toast's interval, so a timer wrongly restarted by the
  // arrival would be possible here.
  QTest::qWait(kInterval / 3);
  n->pushNotification("The newer message", Notification::Info_Notification);
  // The newer toast's delegate shows once the list has laid it out.
  UI_WAIT_TRUE(item("toast1") && item("toast0"), 5000);
  // The name toast0 now means the newer toast. The first watch is bound to its item, not to the
  // name, and goes on following the older one.
  watchFade(item("toast0"), &firstFades[1]);
  UI_WAIT_EQ(n->toasts().count(), 0, 30000);
  ASSERT_GE(firstFades[0], 0);
  ASSERT_GE(firstFades[1], 0);
  ASSERT_GE(firstGone, 0);
  EXPECT_GE(firstFades[0], kInterval * 95 / 100) << "the older toast faded early";
  // The limit is 1900 ms: if the older toast goes at 3600, the newer one may not begin to fade
  // before 5500.
  EXPECT_GE(firstFades[1] - firstGone, kInterval * 95 / 100) << "the newer toast faded early after the older went";
}

// A toast that becomes the last while the time of the one below it runs (that one closed by its
// x) gets its whole interval from then on, not what was left of the closed one's.
TEST_F(MainWindowTest, AToastThatBecomesTheLastByACloseGetsItsWholeInterval) {
  constexpr int kInterval = 2000;
  NotificationsController* n = NotificationsController::instance();
  n->toasts().removeAll();
  window_->setProperty("toastInterval", kInterval);
  n->pushNotification("The older message", Notification::Info_Notification);
  UI_WAIT_TRUE(item("toast0"), 5000);
  n->pushNotification("The newer message", Notification::Info_Notification);
  UI_WAIT_TRUE(item("toast1") && item("toast0"), 5000);
  // The older toast, the last of the column, has used up a good part of its time.
  QTest::qWait(kInterval / 2);
  QQuickItem* older = item("toast1");
  ASSERT_TRUE(older);
  ASSERT_EQ(older->opacity(), 1.0) << "the older toast faded before it was closed";
  QElapsedTimer clock;
  qint64 closed = -1, faded = -1;
  QObject context;
  QObject::connect(&n->toasts(), &QAbstractItemModel::rowsRemoved, &context, [&] {
    if (closed < 0) closed = clock.elapsed();
  });
  clock.start();
  // Each toast has its own exit button, so it is searched for inside the older one.
  click(older->findChild<QQuickItem*>("toastExit"));
  UI_WAIT_TRUE(closed >= 0 && n->toasts().count() == 1, 5000);
  // The row count changes before the names are sure to have settled; waiting until toast1 is gone
  // makes toast0 the remaining, newer toast.
  UI_WAIT_TRUE(item("toast0") && !item("toast1"), 5000);
  QQuickItem* newer = item("toast0");
  QObject::connect(newer, &QQuickItem::opacityChanged, &context, [&] {
    if (faded < 0 && newer->opacity() < 1.0) faded = clock.elapsed();
  });
  saveShot("toast-after-close");
  UI_WAIT_EQ(n->toasts().count(), 0, 30000);
  ASSERT_GE(faded, 0);
  EXPECT_GE(faded - closed, kInterval * 95 / 100) << "the toast that became the last faded early";
}

TEST_F(MainWindowTest, DiskCloneIsDisabledWhileTheControllerSaysSo) {
  // Set through setProperty() so that the change signal is emitted and the open window follows.
  controller_.setProperty("isDisableDiskClone", true);
  click(item("toolRow3"));
  EXPECT_TRUE(controller_.selections.isEmpty());
  controller_.setProperty("isDisableDiskClone", false);
  click(item("toolRow3"));
  EXPECT_EQ(controller_.selections, QList<int>{3});
}

TEST_F(MainWindowTest, NotificationBadgeShowsTheCountUpToNine) {
  // Searched for among hidden items too, since the badge is not shown while there are no
  // notifications.
  QQuickItem* badge = item("badge", false);
  ASSERT_TRUE(badge);
  EXPECT_FALSE(badge->isVisible());
  for (int i = 0; i < 12; ++i)
    NotificationsController::instance()->pushNotification(QString("Message %1").arg(i),
                                                          Notification::Info_Notification);
  UI_WAIT_TRUE(badge->isVisible(), 5000);
  // Twelve messages exceed what the badge can show: it stays at 9 while the tool tip gives the
  // true 12.
  EXPECT_EQ(item("badgeText")->property("text").toString(), "9");
  QQuickItem* noti = item("notiButton");
  ASSERT_TRUE(noti);
  EXPECT_EQ(noti->property("toolTipString").toString(), "12 new notification(s)");
}

TEST_F(MainWindowTest, RefreshShowsTheScanningPopupUntilTheReloadHasFinished) {
  click(item("refreshButton"));
  waitOpen("scanningPopup");
  EXPECT_EQ(controller_.calls, QStringList{"clickedEvent Refresh Drives"}) << "the reload waits half a second";
  EXPECT_EQ(textOf("popupTitle"), "Scanning for drive information");
  EXPECT_EQ(textOf("scanningText"), "Please wait while we scan for drives, this may take a few seconds.");
  EXPECT_FALSE(item("popupClose")) << "the user cannot dismiss the scan";
  UI_WAIT_EQ(controller_.calls, (QStringList{"clickedEvent Refresh Drives", "initReload"}), 5000);
  saveShot("scanning");
  EXPECT_TRUE(popupOpen());
  // The start of the reload leaves the popup open; it is this signal that closes it.
  emit controller_.reloadFinished();
  waitClosed();
}

TEST_F(MainWindowTest, WhileADialogIsOpenOnlyHelpAndTheWindowIconsReact) {
  emit controller_.errorOccurred("Drive failure", "The drive stopped answering.");
  waitOpen("errorDialog");
  click(item("refreshButton"));
  click(item("notiButton"));
  click(item("closedButton"));
  // Longer than the half second by which a refresh delays its reload, so a call wrongly started by
  // the clicks would be recorded by now.
  QTest::qWait(700);
  EXPECT_TRUE(controller_.calls.isEmpty()) << controller_.calls.join(", ").toStdString();
  EXPECT_TRUE(window_->isVisible()) << "close did nothing";
  EXPECT_TRUE(item("errorDialog")) << "the notification panel did not replace the dialog";
  click(item("helpButton"));
  EXPECT_EQ(controller_.calls, QStringList{"openHelpUrl"});
  click(item("minimizedButton"));
  UI_WAIT_TRUE(window_->windowStates() & Qt::WindowMinimized, 5000);
}

TEST_F(MainWindowTest, ErrorDialogExitClosesTheProgram) {
  emit controller_.errorOccurred("Drive failure", "The drive stopped answering.");
  waitOpen("errorDialog");
  EXPECT_EQ(textOf("popupTitle"), "Drive failure");
  EXPECT_TRUE(item("dialogText")->property("text").toString().contains("The drive stopped answering."));
  EXPECT_EQ(item("errorButton")->property("text").toString(), "Exit");
  saveShot("error-dialog");
  click(item("errorButton"));
  UI_WAIT_TRUE(!window_->isVisible(), 5000);
}

TEST_F(MainWindowTest, AutomountDialogAtStartWhenAutomountIsOffAndItsButtons) {
  const struct {
    const char* button;
    QStringList calls;
  } cases[] = {
      {"restartNowButton", {"enableAutomount", "reloadData", "restartWindow"}},
      {"restartLaterButton", {"enableAutomount", "reloadData"}},
      {"cancelButton", {"reloadData"}},
  };
  EXPECT_FALSE(popupOpen()) << "automount on: no dialog at start";
  // A plain assignment emits no change signal, so the value takes effect through the new window
  // that open() makes for each case.
  controller_.automountEnable = false;
  for (const auto& c : cases) {
    open();
    // Cleared after opening and before the click, so the comparison below covers this case's
    // dialog alone, order of calls included.
    controller_.calls.clear();
    waitOpen("automountDialog");
    EXPECT_EQ(textOf("popupTitle"), "Automount Check");
    EXPECT_TRUE(
        item("dialogText")
            ->property("text")
            .toString()
            .contains("Disk Clone requires Automount of volumes to be enabled in Windows. A restart is required to "
                      "apply this "
                      "change. The Disk Clone function will be unavailable until the restart has been completed."));
    click(item(c.button));
    waitClosed();
    EXPECT_EQ(controller_.calls, c.calls) << c.button;
  }
}

TEST_F(MainWindowTest, AutomountSignalShowsTheDialogAndItsLinkOpensTheHelpPage) {
  emit controller_.automount(1);
  waitOpen("automountDialog");
  saveShot("automount-dialog");
  clickLink("dialogText", "automount");
  EXPECT_EQ(controller_.calls, QStringList{"openURL automount"});
  EXPECT_TRUE(popupOpen()) << "the link leaves the dialog open";
}

TEST_F(MainWindowTest, BootDataDialogAnswersThroughWakeUpCommand) {
  const struct {
    const char* button;
    const char* call;
  } cases[] = {
      {"restoreButton", "wakeUpCommand 1"}, {"keepButton", "wakeUpCommand 0"}, {"popupClose", "wakeUpCommand 0"}};
  for (const auto& c : cases) {
    controller_.calls.clear();
    emit controller_.bootDataRestoreRequest();
    waitOpen("restoreBcdDialog");
    EXPECT_EQ(textOf("popupTitle"), "Incorrect Source Boot Data Information");
    EXPECT_TRUE(item("dialogText")
                    ->property("text")
                    .toString()
                    .contains("SSD Quillstone detected that Windows Boot Manager is not present on disk 1 - Velmora V9 "
                              "2TB. Do you want to "
                              "restore to a previous version of the Windows Boot Manager?"));
    click(item(c.button));
    waitClosed();
    EXPECT_EQ(controller_.calls, QStringList{c.call}) << c.button;
  }
  // The dialog closed with the last case, so it is requested again to try its link.
  emit controller_.bootDataRestoreRequest();
  waitOpen("restoreBcdDialog");
  clickLink("dialogText", "bdf");
  EXPECT_EQ(controller_.calls.last(), "openURL bdf");
}

TEST_F(MainWindowTest, LanguageChangeRetranslatesTheSideBarAndKeepsTheTitleBarWorking) {
  QCoreApplication::installTranslator(&translator_);
  // Installing the translator changes no setting, so the signal that the program's language has
  // changed is sent by hand.
  emit AppSettings::instance()->currentLanguageChanged();
  UI_WAIT_EQ(item("toolRow0")->findChild<QQuickItem*>("toolLabel")->property("text").toString(),
             QString("[T] Drive Information"), 5000);
  EXPECT_EQ(item("toolRow6")->property("label").toString(), "[T] Settings");
  EXPECT_EQ(item("helpButton")->property("toolTipString").toString(), "[T] Help");
  saveShot("translated");
  click(item("helpButton"));
  click(item("refreshButton"));
  // Proves that the title bar's buttons still reach the controller, once each, after the texts
  // were replaced.
  EXPECT_EQ(controller_.calls, (QStringList{"openHelpUrl", "clickedEvent Refresh Drives"}));
  waitOpen("scanningPopup");
  emit controller_.reloadFinished();
  waitClosed();
  click(item("toolRow1"));
  EXPECT_EQ(controller_.selections, QList<int>{1});
}

TEST_F(MainWindowTest, BringToFrontShowsTheWindowAgain) {
  // Hidden first, so that the window being visible afterwards can come from nothing but the
  // signal.
  window_->hide();
  emit controller_.bringWindowToForegroundTrigged();
  UI_WAIT_TRUE(window_->isVisible(), 5000);
}

#include "MainWindowTest.moc"
