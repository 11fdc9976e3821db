/*
 * Turns a catalogue URL into a local path in two steps: plainFileName vets the last URL part, and
 * pathInside checks the joined result again. Both answer a refusal with an empty string.
 */
#include "UpdateFiles.h"

#include <QDir>
#include <QFileInfo>

namespace UpdateFiles {

namespace {
constexpr int kMaxNameChars = 128;

bool allowedChar(QChar c) {
  if (c.unicode() >= 0x80) return false;
  return c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('.') || c == QLatin1Char('-') ||
         c == QLatin1Char('_') || c == QLatin1Char('+') || c == QLatin1Char('(') || c == QLatin1Char(')');
}
}  // namespace

// "win/setup-2.1.exe" gives "setup-2.1.exe"; a backslash or colon fails the character check.
QString plainFileName(const QString& url) {
  const QString name = url.section(QLatin1Char('/'), -1);
  if (name.isEmpty() || name.size() > kMaxNameChars || name.contains(QLatin1String(".."))) return QString();
  // Windows drops trailing dots and spaces, which would make two names one file.
  if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')) || name.startsWith(QLatin1Char(' ')))
    return QString();
  for (QChar c : name)
    if (!allowedChar(c)) return QString();
  return name;
}

QString pathInside(const QString& folder, const QString& name) {
  if (folder.isEmpty() || name.isEmpty()) return QString();
  const QString base = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
  // The slash after the base matters: without it, "C:/data/installer2" would pass as inside
  // "C:/data/installer".
  if (!path.startsWith(base + QLatin1Char('/')) || path.mid(base.size() + 1).contains(QLatin1Char('/')))
    return QString();
  return path;
}

}  // namespace UpdateFiles
