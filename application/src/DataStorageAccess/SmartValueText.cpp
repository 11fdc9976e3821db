#include "SmartValueText.h"

#include "api/DriveReport.h"

QString smartValueText(const StorageApi::sSmartAttribute& a) {
  return QString::fromStdString(StorageApi::GetSmartRawText(a.ID, a.rawLow, a.rawHigh));
}
