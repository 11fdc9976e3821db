// The one-page PDF report of a drive: its identity, its total written and its S.M.A.R.T. table,
// written as HTML into a text document and printed to an A4 PDF file that the user names in a
// save dialog. The class exists for its translation context ("PdfGenerator"); nothing creates an
// object of it.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class DriveInfo;

class PdfGenerator : public QObject {
  Q_OBJECT

 public:
  // Writes the report of the drive at that row of the drive store, with the total written of the
  // controller's selected drive. False when there is no such drive or no selection, when the user
  // cancelled the dialog (nothing is written), and when the file could not be written (a warning
  // notice then tells the user).
  static bool generate(int index);

  // The save dialog: caption, starting path and filter in, the chosen name out (empty when
  // cancelled). QFileDialog's unless a test put another in; an empty function puts it back.
  using SaveDialog = std::function<QString(const QString& caption, const QString& path, const QString& filter)>;
  static void setSaveDialog(SaveDialog dialog);

  // The report's HTML text for that drive and total written (512-byte units).
  static QString reportHtml(const DriveInfo& drive, quint64 totalWritten);
  // "https://" and the help-centre host of the report's links: the setting
  // "HelpCentre/help_centre_host" of the settings file, else the maker's.
  static QString helpCentreOrigin();

 private:
  PdfGenerator() = default;
};
