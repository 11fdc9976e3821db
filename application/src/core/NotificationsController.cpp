/*
 * Builds notifications and puts each one in two lists, the history and the toasts, which share the
 * same pointer. A push creates the object as a child of the controller, gives it its id and then
 * adds it to both lists; the id has to be set first, because the lists use it to find the entry
 * being replaced. When a list lets an entry go it emits released, and the controller frees the
 * object once neither list holds it. Dismissing a toast therefore leaves its history entry alive.
 */
#include "NotificationsController.h"

#include <QCoreApplication>

#include <algorithm>
#include <utility>

namespace {

const char kMessageView[] = "qrc:/ui/Delegates/MessageDelegate.qml";

}  // namespace

// --- Notification ---

Notification::Notification(QObject* content, NotificationType type, const QString& viewName, const QString& title,
                           QObject* parent)
    : QObject(parent), icon_(iconFor(type)), title_(title), content_(content), viewName_(viewName), type_(type) {
  // The content usually arrives without a parent; adopting it here makes it die with the
  // notification.
  if (content_) content_->setParent(this);
  if (title_.isEmpty()) {
    switch (type) {
      case Alert_Notification:
        title_ = QCoreApplication::translate("Notification", "Alert");
        break;
      case Warning_Notification:
        title_ = QCoreApplication::translate("Notification", "Warning");
        break;
      case Success_Notification:
        title_ = QCoreApplication::translate("Notification", "Success");
        break;
      case Update_Notification:
        break;  // an update offer keeps the title it was given
      case Info_Notification:
      default:
        title_ = QCoreApplication::translate("Notification", "Info");
        break;
    }
  }
}

QString Notification::iconFor(NotificationType type) {
  switch (type) {
    case Alert_Notification:
      return QStringLiteral("qrc:/ui/asset/notification_icons/alert.svg");
    case Warning_Notification:
      return QStringLiteral("qrc:/ui/asset/notification_icons/warning.svg");
    case Success_Notification:
      return QStringLiteral("qrc:/ui/asset/notification_icons/success.svg");
    case Update_Notification:
      return QStringLiteral("qrc:/ui/asset/notification_icons/update.svg");
    case Info_Notification:
    default:
      return QStringLiteral("qrc:/ui/asset/notification_icons/info.svg");
  }
}

void Notification::setIcon(const QString& value) {
  if (icon_ == value) return;
  icon_ = value;
  emit iconChanged();
}

void Notification::setTitle(const QString& value) {
  if (title_ == value) return;
  title_ = value;
  emit titleChanged();
}

// The early return also protects the content: without it, setting the same object again would
// delete it and then keep the dead pointer. Null is accepted and just drops the old content.
void Notification::setContent(QObject* value) {
  if (content_ == value) return;
  delete content_;
  content_ = value;
  if (content_) content_->setParent(this);
  emit contentChanged();
}

void Notification::setViewName(const QString& value) {
  if (viewName_ == value) return;
  viewName_ = value;
  emit viewNameChanged();
}

void Notification::setDuration(qulonglong value) {
  if (duration_ == value) return;
  duration_ = value;
  emit durationChanged();
}

// Changes the type alone. The icon and title that the constructor derived from the old type stay
// until setIcon and setTitle are called.
void Notification::setType(NotificationType value) {
  if (type_ == value) return;
  type_ = value;
  emit typeChanged();
}

void Notification::setUiType(NotificationUiType value) {
  if (uiType_ == value) return;
  uiType_ = value;
  emit uiTypeChanged();
}

// --- ActionNotification ---

ActionNotification::ActionNotification(const QString& message, int typeAction, int driveId, const QString& buttonText,
                                       QObject* parent)
    : NotificationContent(message, parent), buttonText_(buttonText), driveId_(driveId), typeAction_(typeAction) {
  // Any other typeAction leaves the title and view empty and isPopupAction false.
  if (typeAction == SoftwareUpdate) {
    title_ = QCoreApplication::translate("ActionNotification", "Software Updates");
    view_ = QStringLiteral("qrc:/ui/Delegates/SwUpdateDelegate.qml");
    isPopupAction_ = true;
  } else if (typeAction == FirmwareUpdate) {
    title_ = QCoreApplication::translate("ActionNotification", "Firmware Update");
    view_ = QStringLiteral("qrc:/ui/Delegates/FirmwareUpdateDelegate.qml");
    isPopupAction_ = true;
  }
}

// --- NotificationListModel ---

int NotificationListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invisible root has rows, so a valid parent reports none.
  return parent.isValid() ? 0 : items_.size();
}

QVariant NotificationListModel::data(const QModelIndex& index, int role) const {
  if (role != ElementRole || !index.isValid() || index.row() < 0 || index.row() >= items_.size()) return QVariant();
  // Stored as a plain QObject*, the form in which QML can read the object's properties.
  return QVariant::fromValue<QObject*>(items_[index.row()]);
}

QHash<int, QByteArray> NotificationListModel::roleNames() const {
  return {{ElementRole, "element"}};
}

// Compares pointers and never looks inside n.
bool NotificationListModel::contains(const Notification* n) const {
  return std::find(items_.cbegin(), items_.cend(), n) != items_.cend();
}

// With entries A, B, C, adding a new one with B's id takes out row 1 and inserts at row 0, giving
// new, A, C. Removal and insertion are announced to the views as two separate steps, each wrapped
// around its own change of items_.
void NotificationListModel::add(Notification* n) {
  Notification* replaced = nullptr;
  for (int row = 0; row < items_.size(); ++row) {
    if (items_[row]->id() == n->id()) {
      beginRemoveRows(QModelIndex(), row, row);
      replaced = items_.takeAt(row);
      endRemoveRows();
      break;
    }
  }
  beginInsertRows(QModelIndex(), 0, 0);
  items_.prepend(n);
  endInsertRows();
  emit countChanged();
  // Emitted last, when the list is consistent again, because the receiver looks into it. Adding an
  // entry that is already here merely moves it up, so it must not be reported as released.
  if (replaced && replaced != n) emit released(replaced);
}

// The entry has to be out of items_ before released is emitted; otherwise the controller would
// still find it here and not free it.
void NotificationListModel::removeIndex(int index) {
  if (index < 0 || index >= items_.size()) return;
  beginRemoveRows(QModelIndex(), index, index);
  Notification* n = items_.takeAt(index);
  endRemoveRows();
  emit countChanged();
  emit released(n);
}

void NotificationListModel::removeAll() {
  beginResetModel();
  // Emptying items_ first means that contains() is already false for every entry when the loop
  // below reports them.
  const QVector<Notification*> old = std::exchange(items_, {});
  endResetModel();
  emit countChanged();
  for (Notification* n : old) emit released(n);
}

// --- NotificationsController ---

NotificationsController* NotificationsController::instance() {
  static NotificationsController* controller = new NotificationsController();
  return controller;
}

NotificationsController::NotificationsController(QObject* parent) : QObject(parent) {
  connect(&history_, &NotificationListModel::released, this, &NotificationsController::onReleased);
  connect(&toasts_, &NotificationListModel::released, this, &NotificationsController::onReleased);
}

NotificationsController::~NotificationsController() {
  // The notifications are children of the controller and go with it; the lists forget them first.
  disconnect(&history_, nullptr, this, nullptr);
  disconnect(&toasts_, nullptr, this, nullptr);
}

// The exclusive-or comes before the multiplication, which wraps modulo 2^64. An empty text gives
// the starting value, which is not 0.
quint64 NotificationsController::hashId(const QString& text) {
  quint64 hash = 0xcbf29ce484222325ull;
  for (const char byte : text.toUtf8()) {
    // The cast keeps a byte above 0x7F from being sign-extended where char is signed, which would
    // flip the upper bits of the hash as well.
    hash ^= static_cast<quint8>(byte);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void NotificationsController::pushNotification(const QString& message, NotificationType type, quint64 id) {
  auto* n =
      new Notification(new NotificationContent(message), type, QString::fromLatin1(kMessageView), QString(), this);
  // The type is not part of the id: the same text pushed first as a warning and then as an alert
  // leaves only the alert.
  n->setId(id != 0 ? id : hashId(message));
  add(n);
  emit notificationListModelChanged();
}

void NotificationsController::pushActionNotification(const QString& title, const QString& message,
                                                     NotificationType type, const QString& viewName, int typeAction,
                                                     int driveId, const QString& idSuffix) {
  auto* content = new ActionNotification(message, typeAction, driveId,
                                         QCoreApplication::translate("ActionNotification", "Update now"));
  auto* n = new Notification(content, type, viewName, title, this);
  // The suffix keeps offers with equal wording apart: one message with suffixes "1" and "2" makes
  // two entries, while the same suffix again replaces the first.
  n->setId(hashId(message + idSuffix));
  add(n);
  emit notificationListModelChanged();
}

void NotificationsController::removeFirmwareActions() {
  const auto isFirmwareOffer = [](const Notification* n) {
    // The cast gives null for plain messages and for a notification without content, so both are
    // kept.
    const auto* action = qobject_cast<const ActionNotification*>(n->content());
    return action && action->typeAction() == ActionNotification::FirmwareUpdate;
  };
  // An offer in both lists survives this first pass because the toasts still hold it; the second
  // pass frees it. removeIf walks from the last row up, so a removal does not shift rows still to
  // be checked.
  history_.removeIf(isFirmwareOffer);
  toasts_.removeIf(isFirmwareOffer);
}

void NotificationsController::add(Notification* n) {
  history_.add(n);
  toasts_.add(n);
}

void NotificationsController::onReleased(Notification* n) {
  // Nothing else holds a notification: one that neither list shows any more is freed (later,
  // as a QML delegate may still be drawing it).
  if (!history_.contains(n) && !toasts_.contains(n)) n->deleteLater();
}
