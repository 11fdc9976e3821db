#include "FwPkgMgr.h"

#include "FwController.h"

#include <QDebug>
#include <QFile>
#include <QXmlStreamReader>

namespace {

const QString kMakerPrefix = QStringLiteral("Velmora ");

// The attribute as an unsigned 32-bit decimal number; 0 when it is not one.
quint32 decimal(const QStringRef& value) {
  bool ok = false;
  const uint n = value.toUInt(&ok, 10);
  return ok ? n : 0;
}

QRegExp expression(const QStringRef& value) {
  return QRegExp(value.toString(), Qt::CaseSensitive, QRegExp::RegExp);
}

// A rule's pattern must match the whole text; a pattern that is not a valid expression matches nothing.
bool wholeMatch(const QRegExp& pattern, const QString& text) {
  return pattern.isValid() && pattern.exactMatch(text);
}

// Reads to the next start element inside the current element; false at the first end element, at
// the end of the document or at an error. (readNextStartElement would read past the end of a
// complete document and call that an error.)
bool nextStartElement(QXmlStreamReader& reader) {
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement:
        return true;
      case QXmlStreamReader::EndElement:
      case QXmlStreamReader::EndDocument:
      case QXmlStreamReader::Invalid:
        return false;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

// --- elements ---

void FwPkgInfo::setAttribute(const QStringRef& name, const QStringRef& value) {
  if (name == QLatin1String("Version"))
    Version = value.toString();
  else if (name == QLatin1String("URL"))
    URL = value.toString();
  else if (name == QLatin1String("DisplayVersion"))
    DisplayVersion = value.toString();
  else if (name == QLatin1String("SequenceNumber"))
    SequenceNumber = decimal(value);
}

QString FwPkgInfo::toString() const {
  QString text = QStringLiteral("FirmwareVersion: ") + Version + QStringLiteral("\nUrl:") + URL +
                 QStringLiteral("\nDisplayVersion: ") + DisplayVersion + QStringLiteral("\nSequenceNumber: ") +
                 QString::number(SequenceNumber);
  for (const XmlElement* child : children) text += QStringLiteral("\nAppliesTo:") + child->toString();
  return text;
}

QString FwPkgInfo::fileName() const {
  return URL.section(QLatin1Char('/'), -1);
}

void AppliesTo::setAttribute(const QStringRef& name, const QStringRef& value) {
  if (name == QLatin1String("ModelPattern")) {
    ModelPattern = expression(value);
  } else if (name == QLatin1String("SerialPattern")) {
    SerialPattern = expression(value);
  } else if (name == QLatin1String("VersionPattern")) {
    VersionPattern = expression(value);
  } else if (name == QLatin1String("ConfigurationID")) {
    const uint code = decimal(value);
    ConfigurationID = QString::fromUcs4(&code, 1);
    // A number beyond Unicode has no character; it still marks the attribute as present.
    if (ConfigurationID.isEmpty()) ConfigurationID = QString(QChar(QChar::ReplacementCharacter));
  } else if (name == QLatin1String("SizeGB")) {
    SizeGB = decimal(value);
  }
}

QString AppliesTo::toString() const {
  return QStringLiteral(" ModelPattern: ") + ModelPattern.pattern() + QStringLiteral(" SerialPattern: ") +
         SerialPattern.pattern() + QStringLiteral(" VersionPattern: ") + VersionPattern.pattern() +
         QStringLiteral(" ConfigurationId: ") + ConfigurationID + QStringLiteral(" SizeGB: ") + QString::number(SizeGB);
}

void AppliesToVersioned::setAttribute(const QStringRef& name, const QStringRef& value) {
  if (name == QLatin1String("ApplicationVersionMin"))
    ApplicationVersionMin = value.toString();
  else if (name == QLatin1String("ApplicationVersionMax"))
    ApplicationVersionMax = value.toString();
  else
    AppliesTo::setAttribute(name, value);
}

QString AppliesToVersioned::toString() const {
  return AppliesTo::toString() + QStringLiteral(" ApplicationVersionMin: ") + ApplicationVersionMin +
         QStringLiteral(" ApplicationVersionMax: ") + ApplicationVersionMax;
}

XmlElement* FwPkgInfoFactory::create(const QString& name) {
  if (name == QLatin1String("Firmware")) return new FwPkgInfo;
  if (name == QLatin1String("AppliesTo")) return new AppliesTo;
  if (name == QLatin1String("AppliesToVersioned")) return new AppliesToVersioned;
  return nullptr;
}

// --- FwPkgMgr ---

FwPkgMgr::FwPkgMgr(QObject* parent) : QObject(parent), factory_(new FwPkgInfoFactory) {}

FwPkgMgr::~FwPkgMgr() {
  delete factory_;
}

QXmlStreamReader* FwPkgMgr::xmlReader() {
  static QXmlStreamReader* reader = new QXmlStreamReader();
  return reader;
}

bool FwPkgMgr::parse(QXmlStreamReader& reader, QFile& file, XmlObjectFactory& factory, QList<XmlElement*>& list,
                     XmlElementStore& made, QStringList* names) {
  if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) return true;
  reader.setDevice(&file);
  while (!reader.atEnd()) {
    XmlElement* slot = nullptr;
    parseElement(reader, factory, &slot, made, names);
    if (slot) list.append(slot);
  }
  const bool clean = !reader.hasError();
  if (!clean)
    qWarning() << "catalogue" << file.fileName() << "unreadable at line" << reader.lineNumber() << ":"
               << reader.errorString();
  // The reader is shared: it must not keep a file that is about to go.
  reader.setDevice(nullptr);
  file.close();
  return clean;
}

void FwPkgMgr::parseElement(QXmlStreamReader& reader, XmlObjectFactory& factory, XmlElement** parent,
                            XmlElementStore& made, QStringList* names, int depth) {
  while (nextStartElement(reader)) {
    XmlElement* element = factory.create(reader.name().toString());
    // An unknown element makes nothing; the next round reads inside it.
    if (!element) continue;
    made.emplace_back(element);
    // Each known element below another one is a level of recursion here.
    if (depth >= kMaxDepth) {
      reader.raiseError(QStringLiteral("elements nested too deep"));
      return;
    }
    const QXmlStreamAttributes attributes = reader.attributes();
    for (const QXmlStreamAttribute& a : attributes) {
      if (a.value().size() > kMaxAttributeChars) {
        reader.raiseError(QStringLiteral("attribute %1 too long").arg(a.name().toString()));
        return;
      }
      element->setAttribute(a.name(), a.value());
      if (names && a.name() == QLatin1String("ModelPattern")) {
        const QString model = a.value().toString().remove(kMakerPrefix);
        if (!model.isEmpty() && !names->contains(model)) names->append(model);
      }
    }
    parseElement(reader, factory, &element, made, names, depth + 1);
    if (reader.hasError()) {
      // A broken element is not handed on; what was complete before it stays.
      return;
    }
    if (!*parent) {
      *parent = element;
      return;
    }
    (*parent)->addChild(element);
  }
}

bool FwPkgMgr::load(QXmlStreamReader& reader, QFile& file, QStringList* names) {
  QList<XmlElement*> list;
  XmlElementStore made;
  const bool clean = parse(reader, file, *factory_, list, made, names);
  matches_.clear();
  packages_.swap(list);
  elements_.swap(made);
  return clean;
}

FwPkgInfo* FwPkgMgr::findPackage(const FwDriveRecord& drive) const {
  // A drive that did not tell its model is never offered a package (every text contains "").
  if (drive.modelNumber.isEmpty()) return nullptr;
  const quint64 driveSize = drive.sizeGB >> 21;
  for (XmlElement* element : packages_) {
    auto* package = dynamic_cast<FwPkgInfo*>(element);
    if (!package) return nullptr;
    for (XmlElement* child : package->children) {
      const auto* rule = dynamic_cast<const AppliesTo*>(child);
      if (!rule) continue;
      if (!rule->ModelPattern.pattern().contains(drive.modelNumber, Qt::CaseSensitive)) continue;
      if (!wholeMatch(rule->SerialPattern, drive.serialNumber)) continue;
      if (!wholeMatch(rule->VersionPattern, drive.firmware)) continue;
      // Both act as exclusions; for real drives neither excludes anything except SizeGB 1.
      if (!rule->ConfigurationID.isEmpty() && rule->ConfigurationID == drive.configurationId) continue;
      if (rule->SizeGB != 0 && (rule->SizeGB == driveSize || rule->SizeGB - 1 == driveSize)) continue;
      return package;
    }
  }
  return nullptr;
}

bool FwPkgMgr::matchDevices(const QVector<FwMatchDrive>& drives) {
  matches_.clear();
  for (int i = 0; i < drives.size(); ++i) {
    if (!drives[i].supported) continue;
    if (FwPkgInfo* package = findPackage(drives[i].record)) matches_.insert(static_cast<quint32>(i), package);
  }
  return !matches_.isEmpty();
}

bool FwPkgMgr::matchDevices(const QList<FwDeviceInfo*>& drives) {
  QVector<FwMatchDrive> records;
  records.reserve(drives.size());
  for (const FwDeviceInfo* d : drives) {
    FwMatchDrive m;
    if (d) {
      m.record = {d->modelNumber(), d->serial(), d->versionFW(), d->configurationId(),
                  static_cast<quint64>(d->sizeGB())};
      m.supported = d->isSupported();
    }
    records.append(m);
  }
  return matchDevices(records);
}
