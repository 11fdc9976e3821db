// Notifications: ids and replacement, the two lists, update offers and their removal, with both
// list models checked by QAbstractItemModelTester throughout.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <memory>

#include "NotificationsController.h"

namespace {

// Tests push messages into a controller and read back its history and its toasts, with the newest
// entry at row 0. A push puts one shared Notification into both lists. Its id, either given or
// hashed from the text, decides which older entry it replaces, while removal by row touches only
// the list it is called on. The model testers are declared after the controller, so they attach to
// finished models and are destroyed before them.
class NotificationsControllerTest : public ::testing::Test {
 protected:
  NotificationsController c;
  QAbstractItemModelTester historyTester{&c.history(), QAbstractItemModelTester::FailureReportingMode::Fatal};
  QAbstractItemModelTester toastTester{&c.toasts(), QAbstractItemModelTester::FailureReportingMode::Fatal};

  // A null notification gives an empty string. The content has to be a NotificationContent or a
  // subclass such as ActionNotification, because the cast result is used directly.
  static QString messageOf(const Notification* n) {
    return n ? qobject_cast<NotificationContent*>(n->content())->message() : QString();
  }
  // Goes through data() and ElementRole, the path a view takes, instead of at(). A value that is
  // not a Notification casts to null and so ends up as an empty message.
  static QString messageAt(NotificationListModel& m, int row) {
    QObject* o = m.data(m.index(row), NotificationListModel::ElementRole).value<QObject*>();
    return messageOf(qobject_cast<Notification*>(o));
  }
};

TEST_F(NotificationsControllerTest, HashIsSixtyFourBitFnv1aOfTheUtf8Bytes) {
  // Reference values of the 64-bit FNV-1a function.
  EXPECT_EQ(NotificationsController::hashId(QString()), 0xcbf29ce484222325ull);
  // One byte means one round: the start value is XORed with 0x61 and then multiplied by the prime.
  EXPECT_EQ(NotificationsController::hashId("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(NotificationsController::hashId("foobar"), 0x85944171f73967e8ull);
  // Non-ASCII text is hashed as UTF-8: "é" is C3 A9.
  quint64 h = 0xcbf29ce484222325ull;
  // XOR comes before the multiplication; the reverse order would be FNV-1. The product wraps
  // modulo 2^64 in the unsigned type. Hashing the Latin-1 form would run one round over E9 instead
  // of these two.
  for (quint8 b : {0xC3, 0xA9}) h = (h ^ b) * 0x100000001b3ull;
  EXPECT_EQ(NotificationsController::hashId(QString::fromUtf8("\xC3\xA9")), h);
}

TEST_F(NotificationsControllerTest, SameMessageReplacesAndMovesToTheTop) {
  QSignalSpy changed(&c, &NotificationsController::notificationListModelChanged);
  QSignalSpy count(&c.history(), &NotificationListModel::countChanged);
  c.pushNotification("Disk 0 is busy", Notification::Warning_Notification);
  c.pushNotification("Refresh finished", Notification::Success_Notification);
  // The id comes from the text alone, so this Alert replaces the earlier Warning. The lists go
  // from "Refresh finished", "Disk 0 is busy" to the reverse order.
  c.pushNotification("Disk 0 is busy", Notification::Alert_Notification);

  for (NotificationListModel* m : {&c.history(), &c.toasts()}) {
    ASSERT_EQ(m->count(), 2);
    EXPECT_EQ(messageAt(*m, 0), "Disk 0 is busy");
    EXPECT_EQ(m->at(0)->type(), Notification::Alert_Notification);  // the second one
    EXPECT_EQ(messageAt(*m, 1), "Refresh finished");
  }
  EXPECT_EQ(c.history().at(0), c.toasts().at(0));  // one object in both lists
  EXPECT_EQ(c.history().at(0)->id(), NotificationsController::hashId("Disk 0 is busy"));
  // One signal for each push, whether it adds an entry or replaces one.
  EXPECT_EQ(changed.size(), 3);
  // The count runs 1, 2, 2, yet the replacement emits countChanged once as well.
  EXPECT_EQ(count.size(), 3);
}

// With an explicit id the text no longer matters: equal texts under 5 and 6 stay two entries, and
// a different text under 77 replaces the old one.
TEST_F(NotificationsControllerTest, AnExplicitIdDecidesWhatIsReplaced) {
  c.pushNotification("Self-test on Disk 1 successfully completed.", Notification::Success_Notification, 77);
  c.pushNotification("Same text", Notification::Info_Notification, 5);
  c.pushNotification("Same text", Notification::Info_Notification, 6);
  ASSERT_EQ(c.history().count(), 3);
  // Entry 77 was the oldest, at row 2; its replacement moves to row 0 and the count stays 3.
  c.pushNotification("Self-test on Disk 1 failed.", Notification::Alert_Notification, 77);
  ASSERT_EQ(c.history().count(), 3);
  EXPECT_EQ(messageAt(c.history(), 0), "Self-test on Disk 1 failed.");
  EXPECT_EQ(c.history().at(0)->id(), 77u);
}

TEST_F(NotificationsControllerTest, DefaultIconsAndTitlesByType) {
  struct Case {
    NotificationType type;
    const char* icon;
    const char* title;
  };
  // The value 9 lies outside the named types and falls back to the Info icon and title. The Update
  // type has an icon but no default title.
  const Case cases[] = {
      {Notification::Alert_Notification, "qrc:/ui/asset/notification_icons/alert.svg", "Alert"},
      {Notification::Warning_Notification, "qrc:/ui/asset/notification_icons/warning.svg", "Warning"},
      {Notification::Success_Notification, "qrc:/ui/asset/notification_icons/success.svg", "Success"},
      {Notification::Info_Notification, "qrc:/ui/asset/notification_icons/info.svg", "Info"},
      {static_cast<NotificationType>(9), "qrc:/ui/asset/notification_icons/info.svg", "Info"},
      {Notification::Update_Notification, "qrc:/ui/asset/notification_icons/update.svg", ""},
  };
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.title);
    // The running number gives each text its own id, so every case adds an entry at row 0 and
    // replaces none.
    c.pushNotification(QStringLiteral("message %1").arg(i++), k.type);
    const Notification* n = c.history().at(0);
    EXPECT_EQ(n->icon(), k.icon);
    EXPECT_EQ(n->title(), k.title);
    EXPECT_EQ(n->viewName(), "qrc:/ui/Delegates/MessageDelegate.qml");
    EXPECT_EQ(n->uiType(), Notification::Toast_Notification);
  }
}

// All three offers carry the same message, so without the serial as suffix the offer for Disk 1
// would replace the one for Disk 0.
TEST_F(NotificationsControllerTest, ActionNotificationsForDrivesStayApartBySuffix) {
  const QString view = "qrc:/ui/Delegates/UpdateNotificationDelegate.qml";
  const QString message = "The new version 2.1 is available for download.";
  c.pushActionNotification("Update available: V20 (Disk 0).", message, Notification::Update_Notification, view, 1, 0,
                           "SER0");
  c.pushActionNotification("Update available: V20 (Disk 1).", message, Notification::Update_Notification, view, 1, 1,
                           "SER1");
  // Repeats the first offer with the same suffix, so it replaces that entry and moves above Disk
  // 1, leaving two.
  c.pushActionNotification("Update available: V20 (Disk 0).", message, Notification::Update_Notification, view, 1, 0,
                           "SER0");
  ASSERT_EQ(c.history().count(), 2);
  const Notification* top = c.history().at(0);
  // The id covers message and suffix but not the title.
  EXPECT_EQ(top->id(), NotificationsController::hashId(message + "SER0"));
  EXPECT_EQ(top->title(), "Update available: V20 (Disk 0).");
  EXPECT_EQ(top->viewName(), view);
  EXPECT_EQ(top->icon(), "qrc:/ui/asset/notification_icons/update.svg");
  const auto* action = qobject_cast<ActionNotification*>(top->content());
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->message(), message);
  EXPECT_EQ(action->buttonText(), "Update now");
  EXPECT_EQ(action->driveId(), 0);
  EXPECT_EQ(action->typeAction(), 1);
  EXPECT_TRUE(action->isPopupAction());
  EXPECT_EQ(action->view(), "qrc:/ui/Delegates/FirmwareUpdateDelegate.qml");
  EXPECT_EQ(action->title(), "Firmware Update");
  QSignalSpy triggered(action, &ActionNotification::actionTriggered);
  // Called by name through the meta-object, as QML does, so doAction has to stay a slot or
  // invokable. The const_cast is needed because invokeMethod takes a non-const object.
  QMetaObject::invokeMethod(const_cast<ActionNotification*>(action), "doAction");
  EXPECT_EQ(triggered.size(), 1);
}

TEST_F(NotificationsControllerTest, ActionKindsGiveTheirPopups) {
  struct Case {
    int typeAction;
    const char* title;
    const char* view;
    bool popup;
  };
  // Kinds 0 and 1 each open a popup with their own title and view; kind 2 has no popup and leaves
  // both strings empty.
  const Case cases[] = {
      {0, "Software Updates", "qrc:/ui/Delegates/SwUpdateDelegate.qml", true},
      {1, "Firmware Update", "qrc:/ui/Delegates/FirmwareUpdateDelegate.qml", true},
      {2, "", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.typeAction);
    ActionNotification a("m", k.typeAction, -1, "b");
    EXPECT_EQ(a.title(), k.title);
    EXPECT_EQ(a.view(), k.view);
    EXPECT_EQ(a.isPopupAction(), k.popup);
  }
}

TEST_F(NotificationsControllerTest, ATimedOutToastComesBackWhileTheHistoryEntryIsReplaced) {
  c.pushNotification("older", Notification::Info_Notification);
  c.pushNotification("Disk 0 is busy", Notification::Warning_Notification);
  // Only the toast goes. The history still holds "Disk 0 is busy" above "older", so the lists now
  // differ in length.
  c.toasts().removeIndex(0);  // the toast timed out
  ASSERT_EQ(c.toasts().count(), 1);
  c.pushNotification("older", Notification::Info_Notification);
  // The history replaces its entry and stays at 2, while the toasts have nothing to replace and
  // grow from 1 to 2.
  c.pushNotification("Disk 0 is busy", Notification::Warning_Notification);
  EXPECT_EQ(c.toasts().count(), 2);
  EXPECT_EQ(c.history().count(), 2);
  EXPECT_EQ(messageAt(c.toasts(), 0), "Disk 0 is busy");
  EXPECT_EQ(messageAt(c.history(), 0), "Disk 0 is busy");
  EXPECT_EQ(messageAt(c.history(), 1), "older");
}

TEST_F(NotificationsControllerTest, RemovalsKeepTheOtherListAndIgnoreBadRows) {
  for (const char* m : {"one", "two", "three"}) c.pushNotification(m, Notification::Info_Notification);
  QSignalSpy count(&c.history(), &NotificationListModel::countChanged);
  // Row 3 equals the count and is thus the first one past the end. Bad rows must neither change
  // the list nor emit countChanged.
  for (int bad : {-1, 3, 100}) c.history().removeIndex(bad);
  EXPECT_EQ(c.history().count(), 3);
  EXPECT_TRUE(count.isEmpty());

  // Newest first, the rows are "three", "two", "one", so row 1 is "two".
  c.history().removeIndex(1);
  EXPECT_EQ(count.size(), 1);
  ASSERT_EQ(c.history().count(), 2);
  EXPECT_EQ(messageAt(c.history(), 0), "three");
  EXPECT_EQ(messageAt(c.history(), 1), "one");

  c.toasts().removeAll();
  EXPECT_EQ(c.toasts().count(), 0);
  EXPECT_EQ(c.history().count(), 2);
  // Both lists share the object, so leaving one of them must not destroy it while the other still
  // shows it.
  EXPECT_EQ(messageAt(c.history(), 0), "three");  // still alive after leaving the toasts
  EXPECT_FALSE(c.history().data(c.history().index(0), Qt::DisplayRole).isValid());
  // QML delegates reach the notification under this role name, so renaming it breaks them without
  // a compile error.
  EXPECT_EQ(c.history().roleNames().value(NotificationListModel::ElementRole), "element");
}

TEST_F(NotificationsControllerTest, RemoveFirmwareActionsLeavesMessagesAndSoftwareOffers) {
  const QString view = "qrc:/ui/Delegates/UpdateNotificationDelegate.qml";
  c.pushNotification("Refresh finished", Notification::Success_Notification);
  // The software offer has action kind 0, drive id -1 and an empty suffix, so its id is the hash
  // of the message alone.
  c.pushActionNotification("Update available: SSDQuillStone Software.",
                           "The new version 2.1 is available for download.", Notification::Update_Notification, view, 0,
                           -1, "");
  for (int i = 0; i < 3; ++i)
    c.pushActionNotification(QStringLiteral("Update available: V20 (Disk %1).").arg(i),
                             "The new version FW2 is available for download.", Notification::Update_Notification, view,
                             1, i, QStringLiteral("SER%1").arg(i));
  // Row 0 is the offer for Disk 2, pushed last. The removal below therefore meets an entry that is
  // in the history but not in the toasts.
  c.toasts().removeIndex(0);  // one firmware toast already gone
  ASSERT_EQ(c.history().count(), 5);
  ASSERT_EQ(c.toasts().count(), 4);

  // Firmware and software offers share the type Update_Notification, so the type alone cannot
  // select what to remove. The history drops from 5 to 2 and the toasts from 4 to 2, with the
  // order kept.
  c.removeFirmwareActions();
  for (NotificationListModel* m : {&c.history(), &c.toasts()}) {
    ASSERT_EQ(m->count(), 2);
    EXPECT_EQ(messageAt(*m, 0), "The new version 2.1 is available for download.");
    EXPECT_EQ(messageAt(*m, 1), "Refresh finished");
  }
}

TEST_F(NotificationsControllerTest, PropertyWritersEmitOnlyOnChange) {
  Notification n(new NotificationContent("m"), Notification::Info_Notification, "v", "t");
  QSignalSpy title(&n, &Notification::titleChanged);
  QSignalSpy type(&n, &Notification::typeChanged);
  // Writing the current value again must stay silent; only the two real changes further down emit,
  // once each.
  n.setTitle("t");
  n.setType(Notification::Info_Notification);
  EXPECT_TRUE(title.isEmpty());
  EXPECT_TRUE(type.isEmpty());
  n.setTitle("u");
  n.setType(Notification::Alert_Notification);
  EXPECT_EQ(title.size(), 1);
  EXPECT_EQ(type.size(), 1);
  EXPECT_EQ(n.property("title").toString(), "u");
}

TEST_F(NotificationsControllerTest, QmlSeesTheListsAsProperties) {
  EXPECT_EQ(c.property("notificationListModel").value<NotificationListModel*>(), &c.history());
  EXPECT_EQ(c.property("tempNotificationListModel").value<NotificationListModel*>(), &c.toasts());
  // instance() returns the same object on each call. The fixture's controller is a separate
  // object, so its entries do not depend on that shared one.
  EXPECT_EQ(NotificationsController::instance(), NotificationsController::instance());
}

}  // namespace
