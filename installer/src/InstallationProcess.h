// The setup programs' worker thread: it installs the system from its payload, updates it in
// place, or removes it, as the controller's mode asks, and reports progress and a final result
// to the controller. Registration with Windows (uninstall entry, privacy values, shortcuts) and
// the removal steps are further operations of the same class.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>

#include "platform/win32.h"

struct MergeJournal;

class InstallationProcess : public QThread {
  Q_OBJECT

 public:
  static InstallationProcess* instance();
  static void destroy();  // tests between cases

  int install();
  int uninstall();
  bool checkFreeSpace();
  // The archive checked (checkPayload) and unpacked by tar into the folder beside the target,
  // both through one handle held between them; false when it is refused, or tar failed or left
  // the program out.
  bool uncompressData(const QString& archivePath);
  bool directorySize(const QString& path, quint64& fileCount, quint64& dirCount, quint64& totalSize);

  bool registerUninstallEntry();
  bool writePrivacySettings();
  bool createDesktopShortcut(const QString& targetDir, const QString& exeName);
  bool createStartMenuShortcut(const QString& targetDir, const QString& exeName);
  bool removeFile(const QString& path);
  bool removeStartMenuShortcut();
  bool removeUninstallRegistryKey();
  bool deleteUninstallerByBatchScript(const QString& folder);

  // The lines of the clean-up script that finishes a removal once the setup program has ended.
  static QByteArray cleanupScript();

  // Where the SHA-256 (hex) that the payload "data.zip" must have comes from; without a source
  // (the default) it is the one written into the installer when it was built.
  static void setPayloadDigestSource(std::function<QByteArray()> source);
  // The payload checked where it lies: false with the reason when it cannot be read, its digest
  // is not the expected one, or an entry's name or kind is unsafe to unpack.
  static bool checkPayload(const QString& archivePath, QString& why);

  quint64 dirCount = 0;
  quint64 fileCount = 0;
  quint64 totalSize = 0;
  const quint64 expectedPayloadSize = 98500000;
  // How often the extraction has counted the target folder (the progress loop's recounts and the
  // final count); a measure of what the progress costs.
  quint64 treeWalks() const { return treeWalks_; }

 protected:
  void run() override;

 private:
  InstallationProcess() = default;
  void setProgress(double value);
  void setResult(int value);
  QString startMenuFolder(bool& found);
  bool enoughRoomOn(const QString& rootFolder);
  // The payload checked and unpacked into a folder beside the target; nothing else changes.
  int stagePayload();
  // The checked payload behind `payload`, at its start, unpacked by tar into the staging folder;
  // `sizes`: its entries' sizes by name, which show the progress.
  bool unpack(HANDLE payload, const QHash<QString, quint64>& sizes);
  // The unpacked folder in the target's place, registered and linked; on a failure the target is
  // as it was before (an update's old installation back in place).
  int commitInstallation();
  // An update's old installation moved beside the target until the new one stands, waiting a
  // bounded time for a folder in use; false, with nothing changed, when it cannot be moved.
  bool setAside(const QString& location);
  // The unpacked folder and the folders made for it gone again.
  void discardStaged();
  // After a failed commit (`moved`: the new files had reached the target), the target as it was:
  // an update's old installation whole there, or else the new one, which starts, with a cause
  // that says where the old one is kept.
  void takeBackCommit(bool whole, bool moved, MergeJournal& merged);
  // The old installation moved back to the target, each step waiting a bounded time for a
  // moment's holder; false, with it still aside, when it cannot go back.
  bool restoreSetAside();
  // The old installation aside no longer marked as the setup's own, so that no later run takes it
  // for a leftover; false when the marker stays.
  bool keepSetAside();
  void removeMadeFolders();

  quint64 treeWalks_ = 0;
  QString setAside_;          // where the old installation waits, or empty
  QString staging_;           // where this run unpacks the payload, or empty
  QString folder_;            // the folder the target names, through a directory link at it too
  QString cause_;             // what stopped the work, in the user's words, or empty
  QStringList madeFolders_;   // the folders on the way to the target this run made, deepest first
};
