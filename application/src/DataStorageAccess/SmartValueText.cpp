#include "SmartValueText.h"

// The layer's renderer comes with its drive report; until a tree has it, the low half of the raw
// value stands in, so that the attribute list still shows a number.
#if __has_include("api/DriveReport.h")
#include "api/DriveReport.h"

QString smartValueText(const StorageApi::sSmartAttribute& a) {
  return QString::fromStdString(StorageApi::GetSmartRawText(a.ID, a.rawLow, a.rawHigh));
}
#else
QString smartValueText(const StorageApi::sSmartAttribute& a) {
  return QString::number(a.rawLow);
}
#endif
