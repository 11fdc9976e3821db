// Fixtures of the core tests.
#pragma once

#include <QByteArray>
#include <QString>

#include "TestMachine.h"

namespace coretest {

// A small machine of its own, made current, with "AppData" pointed at its roaming folder for the
// object's life (and put back afterwards), so that settings and registry start empty.
class ProgramMachine {
 public:
  ProgramMachine();
  ~ProgramMachine();
  ProgramMachine(const ProgramMachine&) = delete;
  ProgramMachine& operator=(const ProgramMachine&) = delete;

  testsupport::ScopedMachine& machine() { return machine_; }
  QString appData() const { return appData_; }
  // The program's folder and its settings file.
  QString programFolder() const;
  QString settingsFile() const;
  // A restart of the machine: this process forgets its view and reads the state folder again.
  void restart();

 private:
  testsupport::ScopedMachine machine_;
  QString appData_;
  bool hadAppData_ = false;
  QByteArray savedAppData_;
};

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& bytes);

}  // namespace coretest
