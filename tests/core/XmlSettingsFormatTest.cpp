// The XML settings format: what the writer puts in the file, and what the reader makes of the
// files it may meet (its own, the installer's, damaged ones).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QSettings>
#include <QTemporaryDir>

#include "CoreTestSupport.h"
#include "XmlSettingsFormat.h"

namespace {

// Serialises `map` into memory and returns the bytes. A failed write is reported by EXPECT_TRUE
// without ending the helper, so the caller still compares whatever reached the buffer.
QByteArray written(const QSettings::SettingsMap& map) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(writeSettingsXml(buffer, map));
  return buffer.data();
}

// Parses `document` from memory. The data goes in before the buffer is opened, because QBuffer
// ignores setData() while it is open. The result is the reader's own verdict, so a case can expect
// a refusal as well as a success.
bool read(const QByteArray& document, QSettings::SettingsMap& map) {
  QBuffer buffer;
  buffer.setData(document);
  buffer.open(QIODevice::ReadOnly);
  return readSettingsXml(buffer, map);
}

// `levels` groups inside each other, with one value in the innermost.
QByteArray nestedGroups(int levels) {
  // nestedGroups(2) gives <settings><group name="g"><group name="g"><value
  // name="deep">1</value></group></group></settings>. The count covers the group elements alone,
  // not the settings root, which matters for the cases right at the depth limit.
  QByteArray doc = "<settings>";
  for (int i = 0; i < levels; ++i) doc += "<group name=\"g\">";
  doc += "<value name=\"deep\">1</value>";
  for (int i = 0; i < levels; ++i) doc += "</group>";
  return doc + "</settings>";
}

// The map that nestedGroups(levels) should parse to, built from the inside out: the loop wraps the
// map made so far as the value of a new "g". nestedMap(2) is {g: {g: {deep: "1"}}}, and
// nestedMap(0) is just {deep: "1"}.
QVariantMap nestedMap(int levels) {
  QVariantMap map = {{QStringLiteral("deep"), QStringLiteral("1")}};
  for (int i = 0; i < levels; ++i) map = QVariantMap{{QStringLiteral("g"), map}};
  return map;
}

}  // namespace

// A slash in a key does not open a group; a map as the value does. So "Startup/Startup" becomes
// one value element, while "Language/List" becomes a group holding its two languages. The entries
// are listed out of order here, and the sorted map brings "Language/List" to the front and
// "Language/de_DE" before "Language/en_US".
TEST(XmlSettingsFormat, WritesEntriesInKeyOrderOneTabPerLevel) {
  const QSettings::SettingsMap map = {
      {QStringLiteral("Threshold/UsedSpace"), 90u},
      {QStringLiteral("Startup/Startup"), false},
      {QStringLiteral("Language/List"),
       QVariantMap{{QStringLiteral("Language/en_US"), QStringLiteral("English (American English)")},
                   {QStringLiteral("Language/de_DE"), QStringLiteral("German (Deutsch)")}}},
  };
  // The comparison is byte for byte, so the declaration, the tabs and the final newline are part
  // of the format.
  EXPECT_EQ(written(map).toStdString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<settings>\n"
            "\t<group name=\"Language/List\">\n"
            "\t\t<value name=\"Language/de_DE\">German (Deutsch)</value>\n"
            "\t\t<value name=\"Language/en_US\">English (American English)</value>\n"
            "\t</group>\n"
            "\t<value name=\"Startup/Startup\">false</value>\n"
            "\t<value name=\"Threshold/UsedSpace\">90</value>\n"
            "</settings>\n");
}

TEST(XmlSettingsFormat, RoundTripsThroughTheSettingsStore) {
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("Qsten2.xml"));
  // Text that is awkward for XML: both kinds of quotes, an ampersand, angle brackets, the sequence
  // ]]> that may not stand raw in character data, and characters outside ASCII.
  const QString markup = QStringLiteral("<b class=\"x\">Tom & 'Jerry'</b> ]]> \u00e9\u65e5");
  {
    // The inner scope ends this store before the second one opens the same file; the destructor of
    // QSettings writes the pending changes out.
    QSettings s(file, xmlSettingsFormat());
    s.setValue(QStringLiteral("Threshold/UsedSpace"), 90u);
    s.setValue(QStringLiteral("Text/Markup"), markup);
    s.setValue(QStringLiteral("Text/Empty"), QString());
    s.setValue(
        QStringLiteral("Language/List"),
        QVariantMap{
            {QStringLiteral("Language/ru_RU"), QStringLiteral("Russian (P\u0443\u0441\u0441\u043a\u0438\u0439)")},
            {QStringLiteral("Nested"), QVariantMap{{QStringLiteral("Inner"), QStringLiteral("x < y")}}}});
  }
  QSettings s(file, xmlSettingsFormat());
  EXPECT_EQ(s.status(), QSettings::NoError);
  EXPECT_EQ(s.value(QStringLiteral("Threshold/UsedSpace")).toString(), QStringLiteral("90"));
  EXPECT_EQ(s.value(QStringLiteral("Text/Markup")).toString(), markup);
  // The fallback "default" tells an empty value from a missing one: if the writer or the reader
  // dropped the entry, "default" would come back instead of an empty string.
  EXPECT_EQ(s.value(QStringLiteral("Text/Empty"), QStringLiteral("default")).toString(), QString());
  const QVariantMap list = s.value(QStringLiteral("Language/List")).toMap();
  EXPECT_EQ(list.value(QStringLiteral("Language/ru_RU")).toString(),
            QStringLiteral("Russian (P\u0443\u0441\u0441\u043a\u0438\u0439)"));
  // A map inside a map has to survive as two nested levels, with its own text escaped as well.
  EXPECT_EQ(list.value(QStringLiteral("Nested")).toMap().value(QStringLiteral("Inner")).toString(),
            QStringLiteral("x < y"));
  // Markup characters are escaped in the file, not written raw.
  EXPECT_TRUE(coretest::readFile(file).contains("&lt;b class=&quot;x&quot;&gt;Tom &amp; 'Jerry'&lt;/b&gt; ]]&gt;"));
}

// Two rules run through the table. Unknown structure is tolerated: a foreign root, a nameless
// group or an unknown element lets the values inside count for the level around it. Broken syntax
// and too much depth refuse the document. A document without a settings element still succeeds,
// with an empty map.
TEST(XmlSettingsFormat, ReadsTheDocumentsItMayMeet) {
  const QVariantMap one = {{QStringLiteral("a"), QStringLiteral("1")}};
  struct Case {
    const char* what;
    QByteArray document;
    // What the reader should return. `expected` is compared only when this is true, so the cases
    // that fail say nothing about the contents of the map.
    bool ok;
    QVariantMap expected;
  } cases[] = {
      {"its own layout", "<?xml version=\"1.0\"?><settings><value name=\"a\">1</value></settings>", true, one},
      {"a group is one map-valued key",
       "<settings><group name=\"Threshold\"><value name=\"UsedSpace\">90</value></group></settings>",
       true,
       {{QStringLiteral("Threshold"), QVariantMap{{QStringLiteral("UsedSpace"), QStringLiteral("90")}}}}},
      {"no settings element", "<root><value name=\"a\">1</value></root>", true, {}},
      {"settings inside another root", "<root><settings><value name=\"a\">1</value></settings></root>", true, one},
      {"a value without a name is ignored", "<settings><value>lost</value><value name=\"a\">1</value></settings>", true,
       one},
      {"an unknown element passes its content on", "<settings><extra><value name=\"a\">1</value></extra></settings>",
       true, one},
      {"a nameless group does not end the level",
       "<settings><group><value name=\"a\">1</value></group><value name=\"b\">2</value></settings>",
       true,
       {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("2")}}},
      {"the later of two equal names wins",
       "<settings><value name=\"a\">0</value><value name=\"a\">1</value></settings>", true, one},
      {"child elements' text belongs to the value",
       "<settings><value name=\"a\">x<b>y</b>z</value></settings>",
       true,
       {{QStringLiteral("a"), QStringLiteral("xyz")}}},
      {"escaped markup",
       "<settings><value name=\"a\">&lt;&amp;&gt;</value></settings>",
       true,
       {{QStringLiteral("a"), QStringLiteral("<&>")}}},
      {"not well-formed", "<settings><value name=\"a\">1</value>", false, {}},
      {"garbage", "\x01\x02 not xml", false, {}},
      {"groups as deep as allowed", nestedGroups(kMaxSettingsGroupDepth), true, nestedMap(kMaxSettingsGroupDepth)},
      {"one group deeper than allowed", nestedGroups(kMaxSettingsGroupDepth + 1), false, {}},
      {"a very deep file", nestedGroups(200000), false, {}},
  };
  // The map is made anew for each document, so entries of one case cannot satisfy the next. At the
  // limit, kMaxSettingsGroupDepth groups are accepted and one more is refused.
  for (const auto& c : cases) {
    QSettings::SettingsMap map;
    EXPECT_EQ(read(c.document, map), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(map, c.expected) << c.what;
    }
  }
}

// An empty file is a normal first start and reports no error, while a damaged or too deep one
// reports FormatError. In the three cases the store ends up without keys.
TEST(XmlSettingsFormat, EmptyOrDamagedFileLeavesEverySettingAtItsDefault) {
  QTemporaryDir dir;
  struct Case {
    const char* what;
    // The damaged document holds a complete value, 50, before the place where it breaks off. That
    // value must not survive, or the program would run on part of a file.
    QByteArray content;
    QSettings::Status status;
  } cases[] = {
      {"empty", "", QSettings::NoError},
      {"damaged", "<settings><value name=\"Threshold/UsedSpace\">50</value><value", QSettings::FormatError},
      {"too deep", nestedGroups(100), QSettings::FormatError},
  };
  for (const auto& c : cases) {
    // The case name is the file name, for instance "too deep.xml", so the stores do not share a
    // file.
    const QString file = dir.filePath(QString::fromLatin1(c.what) + QStringLiteral(".xml"));
    coretest::writeFile(file, c.content);
    QSettings s(file, xmlSettingsFormat());
    EXPECT_EQ(s.status(), c.status) << c.what;
    EXPECT_TRUE(s.allKeys().isEmpty()) << c.what;
    // The fallback 90 differs from the 50 in the damaged file, so a partly applied read would show
    // here.
    EXPECT_EQ(s.value(QStringLiteral("Threshold/UsedSpace"), 90u).toUInt(), 90u) << c.what;
  }
}

TEST(XmlSettingsFormat, AValueThatCannotBeWrittenAnywhereFailsTheWrite) {
  // A value with no text form: a list of lists.
  const QVariant unwritable = QVariant::fromValue(QVariantList{QVariantList{1, 2}});
  // The precondition of the table: if this variant had a text form, the writer could rightly
  // succeed and the cases would prove nothing.
  ASSERT_FALSE(unwritable.canConvert<QString>());
  const struct {
    const char* name;
    // In the group case, "z" and "h" come after the bad value and can be written. The failure must
    // outlast those later successes, and in the last case it must climb through two levels of
    // groups.
    QSettings::SettingsMap map;
  } cases[] = {
      {"at the top", {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), unwritable}}},
      {"inside a group",
       {{QStringLiteral("g"),
         QVariantMap{{QStringLiteral("a"), unwritable}, {QStringLiteral("z"), QStringLiteral("2")}}},
        {QStringLiteral("h"), QStringLiteral("3")}}},
      {"two groups down",
       {{QStringLiteral("g"), QVariantMap{{QStringLiteral("g2"), QVariantMap{{QStringLiteral("x"), unwritable}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    EXPECT_FALSE(writeSettingsXml(buffer, c.map));
  }
  // The same maps without the value are written.
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  // The counterpart to the table: the group with its good entry alone succeeds, so it was the
  // unwritable value that made the writes above fail.
  EXPECT_TRUE(
      writeSettingsXml(buffer, {{QStringLiteral("g"), QVariantMap{{QStringLiteral("z"), QStringLiteral("2")}}}}));
}
