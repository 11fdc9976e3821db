// The firmware catalogue: its parse into packages and rules, the names list, the choice of a
// package per drive, and catalogues that are broken on purpose.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "FwPkgMgr.h"

namespace {

// Writes small catalogues to files in a temporary folder, loads them through one FwPkgMgr and
// checks the packages, the names list and the package chosen for a drive. parseText does the
// writing and loading, drive builds the record to look up, and findPackage or matchDevices then
// answer from the list of the latest load. The elements behind packages() and matches() are
// reached by pointer, so a test must look at them before it loads again. GoogleTest builds a new
// fixture per test, so no catalogue carries over from one test to the next.
class FwPkgMgrTest : public ::testing::Test {
 protected:
  // Parses the text as a catalogue file into mgr's list; the result of parse.
  bool parseText(const QByteArray& xml, QStringList* names = nullptr) {
    // The counter is raised before use, so a test that loads twice writes firmware_v2_1.xml and
    // then firmware_v2_2.xml instead of overwriting the first.
    QFile file(dir.path() + QStringLiteral("/firmware_v2_%1.xml").arg(++files));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(xml);
    // Closing flushes the buffered text to disk. load gets the same QFile object, closed, and has
    // to open it for reading itself.
    file.close();
    return mgr.load(*FwPkgMgr::xmlReader(), file, names);
  }

  // Null both when i is past the end, where value gives a default pointer, and when the entry is
  // not a package, where the cast fails. Callers therefore assert on the pointer before using it.
  FwPkgInfo* package(int i) { return dynamic_cast<FwPkgInfo*>(mgr.packages().value(i)); }

  static FwDriveRecord drive(const QString& model, const QString& serial = "0123456789AB",
                             const QString& firmware = "FW1.2", quint64 sectors = 1000215216ull) {
    // The record holds the size in units of 2^21 sectors, rounded down: the default 1000215216
    // sectors give 476.
    return {model, serial, firmware, QStringLiteral("config"), sectors >> 21};
  }

  QTemporaryDir dir;
  int files = 0;
  FwPkgMgr mgr;
};

// One rule of each kind. The first leaves out SizeGB and ConfigurationID, and the second has a
// SizeGB that is not a number, so one package covers both the missing and the unreadable
// attribute.
const QByteArray kPackageV20 =
    R"xml(<Firmware Version="V20FW200" URL="V20/sub/V20FW200.bin" DisplayVersion="FW2.0" SequenceNumber="7">
         <AppliesTo ModelPattern="Velmora V20 Max Z" SerialPattern="[0-9A-F]{12}" VersionPattern="FW1\.[0-9]"/>
         <AppliesToVersioned ModelPattern="Velmora K10" SerialPattern="K.*" VersionPattern="K[12]"
                             ApplicationVersionMin="2.0.0" ApplicationVersionMax="2.9.9" SizeGB="x"/>
       </Firmware>)xml";

TEST_F(FwPkgMgrTest, PackagesUnderARootOrAtTopLevelReadTheSame) {
  // The first form has Firmware as the root element. The second wraps it in two elements that are
  // neither package nor rule, which the parse has to look through.
  for (const QByteArray& xml : {QByteArray("<?xml version=\"1.0\"?>\n") + kPackageV20,
                                "<Catalogue><Group>" + kPackageV20 + "</Group></Catalogue>"}) {
    SCOPED_TRACE(xml.left(40).toStdString());
    mgr.packages().clear();
    ASSERT_TRUE(parseText(xml));
    ASSERT_EQ(mgr.packages().size(), 1);
    const FwPkgInfo* p = package(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Version, "V20FW200");
    EXPECT_EQ(p->URL, "V20/sub/V20FW200.bin");
    EXPECT_EQ(p->fileName(), "V20FW200.bin");
    EXPECT_EQ(p->DisplayVersion, "FW2.0");
    EXPECT_EQ(p->SequenceNumber, 7u);
    ASSERT_EQ(p->children.size(), 2);
    // The cast alone would also accept a type derived from AppliesTo, so the name is compared as
    // well.
    const auto* rule = dynamic_cast<const AppliesTo*>(p->children[0]);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->name(), "AppliesTo");
    EXPECT_EQ(rule->ModelPattern.pattern(), "Velmora V20 Max Z");
    EXPECT_TRUE(rule->ConfigurationID.isEmpty());
    EXPECT_EQ(rule->SizeGB, 0u);
    const auto* versioned = dynamic_cast<const AppliesToVersioned*>(p->children[1]);
    ASSERT_NE(versioned, nullptr);
    EXPECT_EQ(versioned->name(), "AppliesToVersioned");
    EXPECT_EQ(versioned->ApplicationVersionMin, "2.0.0");
    EXPECT_EQ(versioned->ApplicationVersionMax, "2.9.9");
    EXPECT_EQ(versioned->SerialPattern.pattern(), "K.*");
    EXPECT_EQ(versioned->SizeGB, 0u);  // not a number
    // K10 stands only in the versioned rule, so this shows that toString labels such a rule
    // AppliesTo too.
    EXPECT_TRUE(p->toString().contains("\nAppliesTo: ModelPattern: Velmora K10"));
  }
}

TEST_F(FwPkgMgrTest, NamesListDropsTheMakerPrefixAndRepeats) {
  QStringList names;
  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="a"><AppliesTo ModelPattern="Velmora V20"/><AppliesTo ModelPattern="Velmora V20 Velmora X"/></Firmware>
      <Firmware URL="b"><AppliesToVersioned ModelPattern="Velmora V20"/><AppliesTo ModelPattern="K10"/></Firmware>
      <Firmware URL="c"><AppliesTo ModelPattern="Velmora "/><AppliesTo ModelPattern="velmora Q1"/></Firmware>
    </C>)xml",
                        &names));
  // Names come in order of first appearance. "Velmora V20 Velmora X" loses the prefix at both
  // places and becomes "V20 X". "Velmora " leaves an empty name, which is not listed, and "velmora
  // Q1" stays whole because the prefix is case-sensitive. The V20 of the second package is dropped
  // as a repeat although it comes from the other kind of rule.
  EXPECT_EQ(names, (QStringList{"V20", "V20 X", "K10", "velmora Q1"}));
  EXPECT_EQ(mgr.packages().size(), 3);
}

TEST_F(FwPkgMgrTest, RulesMatchModelInPatternTextAndWholeSerialAndVersion) {
  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="first.bin">
        <AppliesTo ModelPattern="Velmora V20 Max Z" SerialPattern="[0-9A-F]{12}" VersionPattern="FW1\.[0-9]"/>
      </Firmware>
      <Firmware URL="second.bin">
        <AppliesTo ModelPattern="Velmora V20 Max" SerialPattern=".*" VersionPattern=".*"/>
        <AppliesTo ModelPattern="Velmora K10" VersionPattern=".*"/>
      </Firmware>
    </C>)xml"));
  struct Case {
    const char* name;
    FwDriveRecord drive;
    const char* url;  // null: no package
  };
  // The model test runs from drive to rule: the drive's model has to occur inside the pattern's
  // text. "V20" occurs in the patterns of both packages, and the earlier one wins. The serial
  // 0123456789ABC has 13 characters and fails [0-9A-F]{12}, so the search goes on to second.bin. A
  // missing SerialPattern is an empty expression, which matches just the empty serial. An empty
  // model would occur in every text, so it has to be refused separately.
  const Case cases[] = {
      {"model occurs in the pattern text", drive("Velmora V20 Max"), "first.bin"},
      {"a shorter model occurs too", drive("V20"), "first.bin"},
      {"model not in the text", drive("Velmora V30"), nullptr},
      {"model is case-sensitive", drive("velmora v20 max"), nullptr},
      {"serial must match whole: first does not, second does", drive("V20 Max", "0123456789ABC"), "second.bin"},
      {"version must match whole", drive("V20 Max", "0123456789AB", "FW1.2b"), "second.bin"},
      {"no serial pattern fits no drive with a serial", drive("Velmora K10", "K1"), nullptr},
      {"no serial pattern fits an empty serial", drive("Velmora K10", ""), "second.bin"},
      {"an unknown model never fits", drive(""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FwPkgInfo* p = mgr.findPackage(c.drive);
    if (c.url) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->URL, c.url);
    } else {
      EXPECT_EQ(p, nullptr);
    }
  }
}

TEST_F(FwPkgMgrTest, ConfigurationIdAndSizeExcludeRules) {
  struct Case {
    const char* name;
    const char* attributes;
    // A QString because one case holds the character U+0000, at which a C string would end and
    // read as empty.
    QString configuration;
    quint64 sectors;
    bool fits;
  };
  const quint64 half = 1ull << 41;  // 1 TiB in sectors
  // After the shift by 21 the drives have sizes 0 (2^20 sectors), 2^20 (2^41 sectors) and 2^21
  // (2^42 sectors). SizeGB names what a rule leaves out: 1 rejects the two smaller drives and 2
  // rejects the largest. ConfigurationID is read as a character code and also excludes: 65 rejects
  // configuration "A" but not "B". Text that is no number counts as code 0, so "A" written as the
  // attribute does not reject configuration "A".
  const Case cases[] = {
      {"no attributes", "", "A", half, true},
      {"SizeGB 0", R"xml(SizeGB="0")xml", "A", half, true},
      {"SizeGB 1 excludes drives below 2^42 sectors", R"xml(SizeGB="1")xml", "A", half, false},
      {"SizeGB 1 and a tiny drive", R"xml(SizeGB="1")xml", "A", 1u << 20, false},
      {"SizeGB 2 leaves drives below 2^42 sectors", R"xml(SizeGB="2")xml", "A", half, true},
      {"SizeGB 2 excludes 2^42 sectors", R"xml(SizeGB="2")xml", "A", 1ull << 42, false},
      {"SizeGB 3 and 2^42 sectors", R"xml(SizeGB="3")xml", "A", 1ull << 42, true},
      {"ConfigurationID 65 is the text A", R"xml(ConfigurationID="65")xml", "A", half, false},
      {"ConfigurationID 65 and another configuration", R"xml(ConfigurationID="65")xml", "B", half, true},
      {"ConfigurationID not a number is 0", R"xml(ConfigurationID="A")xml", "A", half, true},
      {"ConfigurationID 0 against the character 0", R"xml(ConfigurationID="zz")xml", QString(QChar(0)), half, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.packages().clear();
    ASSERT_TRUE(parseText(QByteArray("<Firmware URL=\"x\"><AppliesTo ModelPattern=\"V20\" SerialPattern=\"S\" "
                                     "VersionPattern=\"F\" ") +
                          c.attributes + "/></Firmware>"));
    // Model, serial and version equal the rule's patterns, so the attribute under test alone
    // decides the outcome.
    FwDriveRecord d{"V20", "S", "F", c.configuration, c.sectors >> 21};
    EXPECT_EQ(mgr.findPackage(d) != nullptr, c.fits);
  }
}

TEST_F(FwPkgMgrTest, MatchDevicesSkipsUnsupportedDrivesAndMapsPositions) {
  ASSERT_TRUE(parseText(
      R"xml(<C><Firmware URL="v20.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern=".*"/></Firmware></C>)xml"));
  // The first drive would fit but is unsupported, and the second is supported but has no package.
  // The third is left, and its key in matches() is 2, its position in this vector and not a
  // running number.
  QVector<FwMatchDrive> drives = {
      {drive("V20"), false},
      {drive("K10"), true},
      {drive("V20"), true},
  };
  EXPECT_TRUE(mgr.matchDevices(drives));
  ASSERT_EQ(mgr.matches().size(), 1);
  ASSERT_TRUE(mgr.matches().contains(2));
  EXPECT_EQ(mgr.matches().value(2)->URL, "v20.bin");

  // With no drive left to match, the call returns false and the entry of the previous call is
  // gone: matches() is rebuilt on each call.
  drives[2].supported = false;
  EXPECT_FALSE(mgr.matchDevices(drives));
  EXPECT_TRUE(mgr.matches().isEmpty());
}

TEST_F(FwPkgMgrTest, ARuleOutsideAPackageEndsTheSearch) {
  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="a.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern=".*"/></Firmware>
      <AppliesTo ModelPattern="K10" SerialPattern=".*" VersionPattern=".*"/>
      <Firmware URL="b.bin"><AppliesTo ModelPattern="K10" SerialPattern=".*" VersionPattern=".*"/></Firmware>
    </C>)xml"));
  // The stray rule takes a place of its own in the list, between the two packages, so code that
  // walks packages() cannot assume each entry is a FwPkgInfo.
  ASSERT_EQ(mgr.packages().size(), 3);
  EXPECT_EQ(mgr.packages()[1]->name(), "AppliesTo");
  ASSERT_NE(mgr.findPackage(drive("V20")), nullptr);
  // b.bin has a rule that would fit K10, but the search stops at the stray rule before reaching
  // it. V20 is still found because a.bin comes earlier.
  EXPECT_EQ(mgr.findPackage(drive("K10")), nullptr);
}

TEST_F(FwPkgMgrTest, BadCataloguesFailClearlyAndKeepWhatCameBefore) {
  const QByteArray good =
      R"xml(<Firmware URL="good.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern=".*"/></Firmware>)xml";
  // Well-formed, but deep enough to exhaust the stack of a parse that recursed without limit.
  const QByteArray deep = QByteArray("<Firmware>").repeated(200000) + QByteArray("</Firmware>").repeated(200000);
  // These elements are neither packages nor rules and are never closed, so deep nesting is also
  // tried on elements the parse makes no objects for.
  const QByteArray deepUnknown = QByteArray("<x>").repeated(20000);
  struct Case {
    const char* name;
    QByteArray tail;
  };
  const Case cases[] = {
      {"unclosed element", "<Firmware URL=\"b\"><AppliesTo ModelPattern=\"K10\""},
      {"garbage", "\x01\x02<<>>&&;"},
      {"mismatched tags", "<Firmware URL=\"b\"></AppliesTo>"},
      {"huge attribute", "<Firmware URL=\"" + QByteArray(100000, 'a') + "\"/>"},
      {"deep nesting of packages", deep},
      {"deep nesting of unknown elements", deepUnknown},
      {"undefined entity", "<Firmware URL=\"&nothing;\"/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mgr.packages().clear();
    // The text never closes Catalogue, so the good package is complete while the document is not.
    // load reports false and still keeps that package.
    EXPECT_FALSE(parseText("<Catalogue>" + good + c.tail));
    // At least one and not exactly one, because a tail may add a package of its own before the
    // parse gives up.
    ASSERT_GE(mgr.packages().size(), 1);
    ASSERT_NE(package(0), nullptr);
    EXPECT_EQ(package(0)->URL, "good.bin");
    for (const XmlElement* e : mgr.packages()) EXPECT_NE(e, nullptr);
    EXPECT_NE(mgr.findPackage(drive("V20")), nullptr);
  }

  mgr.packages().clear();
  QFile missing(dir.path() + "/none.xml");
  // A file that does not exist counts as an empty catalogue and not as a failure: the result is
  // true and the list is empty.
  EXPECT_TRUE(mgr.load(*FwPkgMgr::xmlReader(), missing));
  EXPECT_TRUE(mgr.packages().isEmpty());
}

// A factory of the catalogue's elements that counts those alive.
class CountingFactory : public XmlObjectFactory {
 public:
  template <typename Element>
  struct Counted : Element {
    // Counting in the constructor and destructor catches each element however it is destroyed,
    // also through a pointer to its base, since the destructor is virtual.
    explicit Counted(int& live) : live_(live) { ++live_; }
    ~Counted() override { --live_; }
    // Refers to the factory's own counter, so the factory has to outlive the elements it made.
    int& live_;
  };
  XmlElement* create(const QString& name) override {
    if (name == QLatin1String("Firmware")) return new Counted<FwPkgInfo>(live);
    if (name == QLatin1String("AppliesTo")) return new Counted<AppliesTo>(live);
    // Null stands for an element without an object, such as the C around the packages. The parse
    // goes on to its children all the same.
    return nullptr;
  }
  int live = 0;
};

TEST_F(FwPkgMgrTest, AParseOwnsEveryElementItMadeCompleteOrNot) {
  const QByteArray package = R"xml(<Firmware URL="a.bin"><AppliesTo ModelPattern="V20"/><AppliesTo/></Firmware>)xml";
  struct Case {
    const char* name;
    QByteArray xml;
    int made;
    int listed;
  };
  // A complete package makes three elements, itself and two rules, so two of them make 6. In the
  // cut-off case the last tag never ends and its rule is not made: 3 + 1 = 4. Nested packages stop
  // being made at kMaxDepth + 1. The rule with the long attribute exists before the attribute is
  // refused, hence 2. A package is listed once it is complete, so unfinished ones count as made
  // but not as listed.
  const Case cases[] = {
      {"complete packages", "<C>" + package + package + "</C>", 6, 2},
      {"a rule cut off inside its package", "<C>" + package + R"xml(<Firmware URL="b"><AppliesTo ModelPattern=")xml", 4,
       1},
      {"elements nested too deep", "<C>" + QByteArray("<Firmware>").repeated(40), FwPkgMgr::kMaxDepth + 1, 0},
      {"an attribute too long", "<C><Firmware><AppliesTo ModelPattern=\"" + QByteArray(5000, 'a') + "\"/>", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile file(dir.path() + QStringLiteral("/owned_%1.xml").arg(++files));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.xml);
    file.close();
    CountingFactory factory;
    {
      QList<XmlElement*> list;
      // The store owns the elements, while list holds plain pointers that free nothing. Leaving
      // this block destroys the store, after which the live count has to be 0, also for elements
      // that never reached the list.
      XmlElementStore made;
      FwPkgMgr::parse(*FwPkgMgr::xmlReader(), file, factory, list, made);
      EXPECT_EQ(list.size(), c.listed);
      EXPECT_EQ(factory.live, c.made);
      EXPECT_EQ(made.size(), static_cast<size_t>(c.made));
    }
    EXPECT_EQ(factory.live, 0);
  }
}

TEST_F(FwPkgMgrTest, ANewCatalogueReplacesTheOldOneAndItsMatches) {
  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="old.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern=".*"/></Firmware>
      <Firmware URL="old2.bin"><AppliesTo ModelPattern="K10" SerialPattern=".*" VersionPattern=".*"/></Firmware>
    </C>)xml"));
  ASSERT_TRUE(mgr.matchDevices(QVector<FwMatchDrive>{{drive("V20"), true}}));
  ASSERT_EQ(mgr.packages().size(), 2);

  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="new.bin"><AppliesTo ModelPattern="K10" SerialPattern=".*" VersionPattern=".*"/></Firmware>
    </C>)xml"));
  ASSERT_EQ(mgr.packages().size(), 1);
  EXPECT_EQ(package(0)->URL, "new.bin");
  // matches() points at packages of the replaced catalogue, so its entries have to go together
  // with them.
  EXPECT_TRUE(mgr.matches().isEmpty());
  EXPECT_EQ(mgr.findPackage(drive("V20")), nullptr);

  // A catalogue that reads as nothing leaves nothing of the one before.
  ASSERT_FALSE(parseText("<C><Firmware URL=\"broken.bin\""));
  EXPECT_TRUE(mgr.packages().isEmpty());
  EXPECT_EQ(mgr.findPackage(drive("K10")), nullptr);
}

TEST_F(FwPkgMgrTest, InvalidExpressionsMatchNothing) {
  ASSERT_TRUE(parseText(R"xml(<C>
      <Firmware URL="bad.bin"><AppliesTo ModelPattern="V20" SerialPattern="([" VersionPattern=".*"/></Firmware>
      <Firmware URL="bad2.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern="*)"/></Firmware>
      <Firmware URL="ok.bin"><AppliesTo ModelPattern="V20" SerialPattern=".*" VersionPattern=".*"/></Firmware>
    </C>)xml"));
  // The drive's serial is the very text of the broken pattern "([", so a fallback to plain
  // comparison would wrongly choose bad.bin. In bad2.bin the serial fits and the broken version
  // pattern decides.
  const FwPkgInfo* p = mgr.findPackage(drive("V20", "(["));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->URL, "ok.bin");
}

}  // namespace
