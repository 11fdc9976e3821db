// The main controller as the services below the front end reach it: the one instance, the
// drive list with its selected drive, the Windows Home flag and the signal that closes the
// front end's open pop-up. QML sees it as `drivesController`.
#pragma once

#include <QObject>

#include "DriveListModel.h"

class QuillstoneController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isWinHome READ isWinHome WRITE setIsWinHome NOTIFY isWinHomeChanged)
  Q_PROPERTY(int selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)

 public:
  // Created on the first call, which must come from the GUI thread.
  static QuillstoneController* instance();

  bool isWinHome() const { return isWinHome_; }
  void setIsWinHome(bool value);

  // The drive at the selected index, or null when the index is outside the list.
  DriveModel* driveSelection() const;
  int selectedIndex() const { return selectedIndex_; }
  void setSelectedIndex(int index);
  DriveListModel* drivesModel() { return &drivesModel_; }

 signals:
  void isWinHomeChanged();
  void selectedIndexChanged();
  void reloadFinished();

 private:
  explicit QuillstoneController(QObject* parent = nullptr);

  bool isWinHome_ = false;
  int selectedIndex_ = -1;
  DriveListModel drivesModel_;
};
