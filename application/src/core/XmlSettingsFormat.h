// The settings file format shared by the program and the setup programs: a QSettings custom
// format, registered as "xml" with case-sensitive keys. Root element "settings"; one "value"
// element (attribute "name" = the full key path, text = the value) per key, and a "group" element
// with a "name" attribute for a key whose value is itself a map.
#pragma once

#include <QIODevice>
#include <QSettings>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

bool readSettingsXml(QIODevice& device, QSettings::SettingsMap& map);
bool writeSettingsXml(QIODevice& device, const QSettings::SettingsMap& map);

// One level of the file: the elements up to the end tag of the "group" that `reader` is in (or to
// the end of the document), into `map`. `depth` counts the groups around that level.
bool readSettingsGroup(QXmlStreamReader& reader, QSettings::SettingsMap& map, int depth = 0);
bool writeSettingsGroup(QXmlStreamWriter& writer, const QSettings::SettingsMap& map);

// The format identifier, registered on the first call (Qt has room for sixteen custom formats,
// so it is registered once per process).
QSettings::Format xmlSettingsFormat();

// Groups nested deeper than this make the file unreadable; the program writes one level.
constexpr int kMaxSettingsGroupDepth = 32;
