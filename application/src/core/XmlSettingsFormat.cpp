#include "XmlSettingsFormat.h"

namespace {
const QString kSettings = QStringLiteral("settings");
const QString kGroup = QStringLiteral("group");
const QString kValue = QStringLiteral("value");
const QString kName = QStringLiteral("name");
}  // namespace

bool readSettingsXml(QIODevice& device, QSettings::SettingsMap& map) {
  QXmlStreamReader reader(&device);
  while (!reader.atEnd() && !reader.hasError()) {
    reader.readNext();
    if (reader.isStartElement() && reader.name() == kSettings) {
      if (!readSettingsGroup(reader, map, 0)) return false;
    }
  }
  return !reader.hasError();
}

bool readSettingsGroup(QXmlStreamReader& reader, QSettings::SettingsMap& map, int depth) {
  if (reader.atEnd()) return true;
  // Elements opened inside this level and skipped (no name, unknown name): their end tags do
  // not end the level, so a nameless "group" does not cut off the elements after it.
  int skipped = 0;
  for (;;) {
    if (reader.hasError()) return false;
    if (reader.readNext() == QXmlStreamReader::Invalid) return false;
    if (reader.isStartElement()) {
      const QXmlStreamAttributes attributes = reader.attributes();
      if (!attributes.hasAttribute(kName)) {
        ++skipped;
      } else if (reader.name() == kGroup) {
        if (depth >= kMaxSettingsGroupDepth) {
          reader.raiseError(QStringLiteral("Settings groups nested too deeply"));
          return false;
        }
        const QString name = attributes.value(kName).toString();
        QSettings::SettingsMap group;
        const bool whole = readSettingsGroup(reader, group, depth + 1);
        // What was read of a damaged group is kept, for a caller that saves what it can.
        if (!group.isEmpty() || whole) map.insert(name, group);
        if (!whole) return false;
      } else if (reader.name() == kValue) {
        const QString name = attributes.value(kName).toString();
        const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
        if (reader.hasError()) return false;  // a value cut short is not kept
        map.insert(name, text);
      } else {
        ++skipped;
      }
    } else if (reader.isEndElement()) {
      if (skipped > 0)
        --skipped;
      else if (reader.name() == kGroup)
        return true;
    }
    if (reader.hasError()) return false;
    if (reader.atEnd()) return true;
  }
}

bool writeSettingsXml(QIODevice& device, const QSettings::SettingsMap& map) {
  QXmlStreamWriter writer(&device);
  writer.setAutoFormatting(true);
  writer.setAutoFormattingIndent(-1);  // one tab per level
  writer.writeStartDocument();
  writer.writeStartElement(kSettings);
  // A value that cannot be written fails the whole write, so that QSettings keeps the old file
  // instead of one cut short at that value.
  if (!writeSettingsGroup(writer, map)) return false;
  writer.writeEndElement();
  writer.writeEndDocument();
  return !writer.hasError();
}

bool writeSettingsGroup(QXmlStreamWriter& writer, const QSettings::SettingsMap& map) {
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (it.value().canConvert<QVariantMap>()) {
      writer.writeStartElement(kGroup);
      writer.writeAttribute(kName, it.key());
      // A value that cannot be written anywhere below fails the whole write too.
      if (!writeSettingsGroup(writer, it.value().toMap())) return false;
      writer.writeEndElement();
    } else if (it.value().canConvert<QString>()) {
      writer.writeStartElement(kValue);
      writer.writeAttribute(kName, it.key());
      writer.writeCharacters(it.value().toString());
      writer.writeEndElement();
    } else {
      return false;
    }
  }
  return true;
}

QSettings::Format xmlSettingsFormat() {
  static const QSettings::Format format =
      QSettings::registerFormat(QStringLiteral("xml"), readSettingsXml, writeSettingsXml, Qt::CaseSensitive);
  return format;
}
