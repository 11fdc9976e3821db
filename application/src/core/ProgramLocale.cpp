/*
 * Replaces the default QLocale only when it is "C", with en_US for an unrecognised language.
 */
#include "ProgramLocale.h"

#include <QLocale>

void useLanguageLocaleWithoutSystemLocale(const QString& language) {
  if (QLocale().language() != QLocale::C) return;
  const QLocale own(language.isEmpty() ? QStringLiteral("en_US") : language);
  QLocale::setDefault(own.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : own);
}
