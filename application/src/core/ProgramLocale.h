#pragma once

#include <QString>

// Windows always gives a process a user locale; a POSIX shell without one gives Qt's "C" locale,
// in which times read "00:00:00" and dates in ISO form. There the program formats numbers, dates
// and times as its own language does ("en_US" when none is set). A real system locale stays.
void useLanguageLocaleWithoutSystemLocale(const QString& language);
