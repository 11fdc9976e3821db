// Notifications: short messages shown as toasts and kept in a history list that the title bar
// opens. Any part of the program pushes a message (a text with a severity) or an update offer
// with a button; a notification pushed again under the same id replaces the earlier one and moves
// to the top. QML sees the controller as `notifyController`. GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

class Notification : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString icon READ icon WRITE setIcon NOTIFY iconChanged)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  Q_PROPERTY(QObject* content READ content WRITE setContent NOTIFY contentChanged)
  Q_PROPERTY(QString viewName READ viewName WRITE setViewName NOTIFY viewNameChanged)
  Q_PROPERTY(qulonglong duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(NotificationType type READ type WRITE setType NOTIFY typeChanged)
  Q_PROPERTY(NotificationUiType uiType READ uiType WRITE setUiType NOTIFY uiTypeChanged)

 public:
  // Fixed underlying type: a caller may pass a value above the last one (shown as info).
  enum NotificationType : int {
    Alert_Notification = 0,
    Warning_Notification = 1,
    Success_Notification = 2,
    Info_Notification = 3,
    Update_Notification = 4,
  };
  Q_ENUM(NotificationType)
  enum NotificationUiType { Toast_Notification = 0, Modal_Notification = 1 };
  Q_ENUM(NotificationUiType)

  // Takes `content`; the icon comes from the type, and so does the title when none is given
  // (except for update offers, which keep theirs, even empty).
  Notification(QObject* content, NotificationType type, const QString& viewName, const QString& title,
               QObject* parent = nullptr);

  quint64 id() const { return id_; }
  void setId(quint64 id) { id_ = id; }

  QString icon() const { return icon_; }
  QString title() const { return title_; }
  QObject* content() const { return content_; }
  QString viewName() const { return viewName_; }
  qulonglong duration() const { return duration_; }
  NotificationType type() const { return type_; }
  NotificationUiType uiType() const { return uiType_; }
  void setIcon(const QString& value);
  void setTitle(const QString& value);
  // The notification owns its content; a replaced content is deleted.
  void setContent(QObject* value);
  void setViewName(const QString& value);
  void setDuration(qulonglong value);
  void setType(NotificationType value);
  void setUiType(NotificationUiType value);

  static QString iconFor(NotificationType type);

 signals:
  void iconChanged();
  void titleChanged();
  void contentChanged();
  void viewNameChanged();
  void durationChanged();
  void typeChanged();
  void uiTypeChanged();

 private:
  quint64 id_ = 0;
  QString icon_;
  QString title_;
  QObject* content_ = nullptr;
  QString viewName_;
  qulonglong duration_ = 0;
  NotificationType type_ = Info_Notification;
  NotificationUiType uiType_ = Toast_Notification;
};

using NotificationType = Notification::NotificationType;
using NotificationUiType = Notification::NotificationUiType;

class NotificationContent : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString message READ message NOTIFY messageChanged)
 public:
  explicit NotificationContent(const QString& message, QObject* parent = nullptr)
      : QObject(parent), message_(message) {}
  QString message() const { return message_; }

 signals:
  void messageChanged();

 private:
  QString message_;
};

// An update offer: the button opens the software (typeAction 0) or firmware (1) update popup.
class ActionNotification : public NotificationContent {
  Q_OBJECT
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY buttonTextChanged)
  Q_PROPERTY(int driveId READ driveId CONSTANT)
  Q_PROPERTY(bool isPopupAction READ isPopupAction CONSTANT)
  Q_PROPERTY(QString view READ view CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(int typeAction READ typeAction CONSTANT)
 public:
  enum { SoftwareUpdate = 0, FirmwareUpdate = 1 };

  ActionNotification(const QString& message, int typeAction, int driveId, const QString& buttonText,
                     QObject* parent = nullptr);

  QString buttonText() const { return buttonText_; }
  int driveId() const { return driveId_; }
  int typeAction() const { return typeAction_; }
  bool isPopupAction() const { return isPopupAction_; }
  QString view() const { return view_; }
  QString title() const { return title_; }

  Q_INVOKABLE void doAction() { emit actionTriggered(); }

 signals:
  void buttonTextChanged();
  void actionTriggered();

 private:
  QString buttonText_;
  int driveId_;
  int typeAction_;
  bool isPopupAction_ = false;
  QString view_;
  QString title_;
};

// One list of notifications, newest first. The list holds pointers only; the controller owns them.
class NotificationListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  // QML reaches the notification by the role name "element". Not the display role: item views
  // and the model checks expect text there.
  enum { ElementRole = Qt::UserRole + 1 };

  explicit NotificationListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return items_.size(); }
  Notification* at(int row) const { return items_.value(row); }
  bool contains(const Notification* n) const;

  // Puts the notification on top, taking out the first entry with the same id.
  void add(Notification* n);
  // Takes out every entry that `drop` selects.
  template <typename Pred>
  void removeIf(Pred drop) {
    for (int row = items_.size() - 1; row >= 0; --row)
      if (drop(items_[row])) removeIndex(row);
  }

  // An index outside the list is ignored.
  Q_INVOKABLE void removeIndex(int index);
  Q_INVOKABLE void removeAll();

 signals:
  void countChanged();
  // A notification left this list (the controller frees it when no list holds it).
  void released(Notification* n);

 private:
  QVector<Notification*> items_;
};

class NotificationsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant notificationListModel READ notificationListModel NOTIFY notificationListModelChanged)
  Q_PROPERTY(QVariant tempNotificationListModel READ tempNotificationListModel NOTIFY notificationListModelChanged)
 public:
  // The program's one controller, made on first use and kept until exit.
  static NotificationsController* instance();

  explicit NotificationsController(QObject* parent = nullptr);
  ~NotificationsController() override;

  QVariant notificationListModel() { return QVariant::fromValue(&history_); }
  QVariant tempNotificationListModel() { return QVariant::fromValue(&toasts_); }
  NotificationListModel& history() { return history_; }
  NotificationListModel& toasts() { return toasts_; }

  // 64-bit FNV-1a of the text's UTF-8 bytes: the id of a notification pushed without one.
  static quint64 hashId(const QString& text);

  // id 0: the hash of the message.
  void pushNotification(const QString& message, NotificationType type, quint64 id = 0);
  // The id is the hash of the message followed by idSuffix.
  void pushActionNotification(const QString& title, const QString& message, NotificationType type,
                              const QString& viewName, int typeAction, int driveId, const QString& idSuffix);
  // Takes the firmware update offers out of both lists.
  void removeFirmwareActions();

 signals:
  void notificationListModelChanged();

 private:
  void add(Notification* n);
  void onReleased(Notification* n);

  NotificationListModel history_;
  NotificationListModel toasts_;
};
