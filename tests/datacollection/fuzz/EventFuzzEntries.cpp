#include "EventFuzzEntries.h"

#include <QByteArray>
#include <QJsonDocument>

#include <memory>

#include "Events.h"

int FuzzStoredEvent(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray attributes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  std::unique_ptr<DataCollection::BaseEvent> event(
      DataCollection::eventFromRow(data[0], QStringLiteral("fuzz"), 1, attributes));
  if (event) QJsonDocument(event->attributesToJson()).toJson();
  return 0;
}

#if defined(QSTEN2_FUZZ_ENTRY_events)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzStoredEvent(data, size);
}
#endif
