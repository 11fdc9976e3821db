// The setup programs' worker thread: it installs the system from its payload, updates it in
// place, or removes it, as the controller's mode asks, and reports progress and a final result
// to the controller. Registration with Windows (uninstall entry, privacy values, shortcuts) and
// the removal steps are further operations of the same class.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class InstallationProcess : public QThread {
  Q_OBJECT

 public:
  static InstallationProcess* instance();
  static void destroy();  // tests between cases

  int install();
  int uninstall();
  bool checkFreeSpace();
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

  quint64 treeWalks_ = 0;
};
