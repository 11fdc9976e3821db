// One connection to WMI's ROOT\CIMV2 for the calling thread: COM is initialised on construction
// and uninitialised again on release, so a reader can run on any thread for one call.
#pragma once

#include <QString>
#include <QStringList>

#include "platform/win32.h"

namespace DataCollection {

class WmiQuery {
 public:
  WmiQuery();
  ~WmiQuery();
  WmiQuery(const WmiQuery&) = delete;
  WmiQuery& operator=(const WmiQuery&) = delete;

  bool isReady() const { return connected && services; }
  // Runs a forward-only WQL query; the caller releases the enumerator.
  bool execQuery(const QString& wql, IEnumWbemClassObject** result);
  void release();

 private:
  void initializeCom();
  void connect();

  bool comInitialized = false;
  bool connected = false;
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
};

// The string properties of the first object a query returns, in the order of `properties`
// (empty where the object has no string of that name). Empty when WMI or the query fails or
// returns nothing.
QStringList readFirstObjectStrings(const QString& wql, const QStringList& properties);

// A VT_BSTR property of `object`, or nothing when it has none of that type.
bool readStringProperty(IWbemClassObject* object, const wchar_t* name, QString& value);

}  // namespace DataCollection
