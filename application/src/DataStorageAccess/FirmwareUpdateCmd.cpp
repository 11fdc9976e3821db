/*
 * Picks one of two update routes by the drive's model text, runs it to its end on the calling
 * thread and reports one result. The helper route starts an outside program, waits for it and
 * turns its end into OK or FAIL, leaving any failure text in the progress record, where report()
 * picks it up. The other route hands that record to the storage layer. After an OK the drive is
 * scanned again, and a new version is passed on before the end signals go out.
 */
#include "FirmwareUpdateCmd.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>

#include "Intervals.h"
#include "ToolOperations.h"

namespace {
// The helper's answer when it could not load its flashing library.
constexpr int kHelperLibraryMissing = 58;
}  // namespace

FirmwareUpdateCmd::FirmwareUpdateCmd(quint64 slotId) : DriveSlotCommand(slotId) {}

QString FirmwareUpdateCmd::helperProgram() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/hoistlibs/Hoistlib.exe");
}

StorageApi::eRetCode FirmwareUpdateCmd::runHelper(bool knu) {
  QProcess helper;
#ifdef _WIN32
  // Windows starts the quoted path as one program name, blanks in the folder included.
  const QString program = QLatin1Char('"') + helperProgram() + QLatin1Char('"');
#else
  const QString program = helperProgram();
#endif
  const QStringList arguments = {QString::number(slotId()), filePath_, knu ? QStringLiteral("1") : QStringLiteral("2")};
  helper.start(program, arguments, QIODevice::ReadWrite);
  const int limit = static_cast<int>(Intervals::ms(Intervals::ToolTimeout));
  QString failure;
  // A false return covers a program that never started as well as one still running at the limit,
  // so error() tells the two apart.
  if (!helper.waitForFinished(limit)) {
    qDebug() << "Error:" << helper.errorString();
    if (helper.error() == QProcess::FailedToStart) {
      failure = QStringLiteral("The firmware update program could not be started: ") + helper.errorString();
    } else {
      // A helper stopped half-way may have left the drive half-flashed: never a success.
      failure = QStringLiteral("The firmware update program did not finish within %1 ms and was stopped").arg(limit);
      helper.kill();
      // Waits without a limit after the kill, so that the QProcess is not destroyed while its
      // program still runs.
      helper.waitForFinished(-1);
    }
  } else if (helper.exitStatus() == QProcess::CrashExit) {
    failure = QStringLiteral("The firmware update program ended abnormally");
  }
  qDebug() << "m_filePath: " << filePath_;
  qDebug() << "arguments: " << arguments;
  qDebug() << "Output:" << helper.readAllStandardOutput();
  qDebug() << "Errors:" << helper.exitCode();
  if (!failure.isEmpty()) {
    qWarning() << failure;
    progress()->setFailureText(failure.toStdString());
    return StorageApi::FAIL;
  }
  if (helper.exitCode() == kHelperLibraryMissing) {
    progress()->setFailureText("Failed to load library");
    return StorageApi::FAIL;
  }
  // The helper's other exit codes are its own business; they reach only the log.
  return StorageApi::OK;
}

void FirmwareUpdateCmd::execute() {
  qDebug() << "Start FirmwareUpdate process";
  const QString model = drive() ? drive()->modelNumber() : QString();
  const bool knu = model.contains(QLatin1String("KNU"));
  StorageApi::eRetCode result;
  // A null drive gives an empty model text, which matches neither name and takes the storage
  // layer's route.
  if (knu || model.contains(QLatin1String("KMU"))) {
    result = runHelper(knu);
    // runHelper() sets only the failure text, so the progress record is finished here.
    progress()->finish(result);
  } else {
    result = toolOperations()->updateFirmware(deviceName(), filePath_.toUtf8().toStdString(), progress());
  }
  if (result == StorageApi::OK && drive()) {
    StorageApi::sDriveInfo record;
    rescan(record);
    // A record that carries another serial leaves the shown version alone.
    if (QString::fromStdString(record.identify.serial) == drive()->serialNumber()) {
      const QString version = QString::fromStdString(record.identify.firmware);
      // The version is captured by value because the change may run later, on the drive's own
      // thread.
      updateDrive([version](DriveInfo* d) { d->setCurrentFwVersion(version); });
    }
  }
  report(result);
  AbstractCommand::execute();
}
