// The firmware catalogue "firmware_v2.xml": its packages ("Firmware" elements with "AppliesTo"
// and "AppliesToVersioned" rules) and the choice of a package for every drive of the computer.
// The catalogue comes from the download server, so it is outside input: an XML error stops the
// reading, over-long values and too deep nesting are errors too, and a pattern that is not a valid
// expression matches nothing.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QRegExp>
#include <QString>
#include <QStringList>
#include <QVector>

#include "XmlElement.h"

class FwDeviceInfo;
class QFile;
class QXmlStreamReader;

class FwPkgInfo : public XmlElement {
 public:
  QString name() const override { return QStringLiteral("Firmware"); }
  void setAttribute(const QStringRef& name, const QStringRef& value) override;
  void addChild(XmlElement* child) override { children.append(child); }
  QString toString() const override;
  ~FwPkgInfo() override = default;

  // The package's file name: the last "/"-separated part of URL.
  QString fileName() const;

  QString Version;
  QString URL;  // relative to the firmware folder of the download server
  QString DisplayVersion;
  quint64 SequenceNumber = 0;
  // The rules; owned by the store of the parse that made them. A copy of the package made for a
  // drive leaves them out: a new catalogue frees them.
  QList<XmlElement*> children;
};

// One rule for the drives a package fits.
class AppliesTo : public XmlElement {
 public:
  QString name() const override { return QStringLiteral("AppliesTo"); }
  void setAttribute(const QStringRef& name, const QStringRef& value) override;
  void addChild(XmlElement*) override {}
  QString toString() const override;

  QRegExp ModelPattern;    // its text must contain the drive's model number
  QRegExp SerialPattern;   // must match the whole serial number
  QRegExp VersionPattern;  // must match the whole current firmware text
  // The ConfigurationID number as the one-character text of that character code; empty when absent.
  QString ConfigurationID;
  quint64 SizeGB = 0;  // 0: no size test
};

// The same rule with a range of program versions, which is kept but not matched.
class AppliesToVersioned : public AppliesTo {
 public:
  QString name() const override { return QStringLiteral("AppliesToVersioned"); }
  void setAttribute(const QStringRef& name, const QStringRef& value) override;
  QString toString() const override;

  QString ApplicationVersionMin;
  QString ApplicationVersionMax;
};

class FwPkgInfoFactory : public XmlObjectFactory {
 public:
  XmlElement* create(const QString& name) override;
};

// What the match knows of a drive.
struct FwDriveRecord {
  QString modelNumber;
  QString serialNumber;
  QString firmware;
  QString configurationId;
  quint64 sizeGB = 0;  // sector count >> 21
};

// A drive of the controller's list as the match sees it.
struct FwMatchDrive {
  FwDriveRecord record;
  bool supported = false;  // the drive's support level is not 0
};

class FwPkgMgr : public QObject {
  Q_OBJECT
 public:
  // Limits on outside input.
  static constexpr int kMaxAttributeChars = 4096;
  static constexpr int kMaxDepth = 32;

  explicit FwPkgMgr(QObject* parent = nullptr);
  ~FwPkgMgr() override;

  // The one reader both catalogue parses use (GUI thread).
  static QXmlStreamReader* xmlReader();

  // Reads a whole catalogue file into `list` (one entry per top-level element made), every element
  // made going into `made`, which owns it; collects the model names of the rules without the
  // maker's prefix when `names` is given. A missing or unreadable file reads nothing. False when
  // the reading stopped at an error (what was read before stays in the list).
  static bool parse(QXmlStreamReader& reader, QFile& file, XmlObjectFactory& factory, QList<XmlElement*>& list,
                    XmlElementStore& made, QStringList* names = nullptr);
  // Reads one level of elements below the reader's position into *parent (see parse).
  static void parseElement(QXmlStreamReader& reader, XmlObjectFactory& factory, XmlElement** parent,
                           XmlElementStore& made, QStringList* names = nullptr, int depth = 0);

  // Reads `file` as the catalogue in place of the one read before (see parse): its packages replace
  // the old ones, whose elements are freed, and the matches made from those are forgotten.
  bool load(QXmlStreamReader& reader, QFile& file, QStringList* names = nullptr);

  QList<XmlElement*>& packages() { return packages_; }
  XmlObjectFactory& factory() { return *factory_; }

  // Rebuilds the match map from the drives' positions; true when some drive got a package.
  bool matchDevices(const QVector<FwMatchDrive>& drives);
  // The same over the firmware controller's drive list (a null entry gets nothing).
  bool matchDevices(const QList<FwDeviceInfo*>& drives);
  // The first package of the catalogue with a rule that applies to the drive, or null.
  FwPkgInfo* findPackage(const FwDriveRecord& drive) const;
  const QMap<quint32, FwPkgInfo*>& matches() const { return matches_; }

 private:
  QList<XmlElement*> packages_;
  XmlElementStore elements_;  // of the catalogue read last
  XmlObjectFactory* factory_;
  QMap<quint32, FwPkgInfo*> matches_;
};
