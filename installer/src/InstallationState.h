// A state of the setup wizard: it names the page the window shows and carries out the page's two
// actions. The controller owns exactly one.
#pragma once

#include <QObject>
#include <QString>

class InstallationState : public QObject {
  Q_OBJECT

 public:
  virtual void doAction() = 0;
  virtual void cancelAction() = 0;
  virtual QString currentPage() = 0;
};
