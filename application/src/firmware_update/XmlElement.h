// The element-object framework of the update catalogues: a factory turns each known XML element
// into an object, which takes its attributes and its child elements. Unknown elements make no
// object; the parse walks through them.
#pragma once

#include <QString>
#include <QStringRef>

#include <memory>
#include <vector>

class XmlElement {
 public:
  // Elements are owned by the store of the parse that made them (XmlElementStore) and deleted
  // through this base.
  virtual ~XmlElement() = default;

  virtual QString name() const = 0;
  virtual void setAttribute(const QStringRef& name, const QStringRef& value) = 0;
  virtual void addChild(XmlElement* child) = 0;
  // The element's values on several lines, for diagnostics.
  virtual QString toString() const = 0;
};

class XmlObjectFactory {
 public:
  virtual ~XmlObjectFactory() = default;
  // A new element for that name, or null for a name this factory does not make.
  virtual XmlElement* create(const QString& name) = 0;
};

// Every element one catalogue's parse made, parents and children alike: they are freed with the
// store, or when it takes the elements of the next catalogue in their place.
using XmlElementStore = std::vector<std::unique_ptr<XmlElement>>;
