// One partition of a drive as the disk-clone screen works with it: the partition record, whether
// it is chosen for the clone, and the size it is to have on the target.
#pragma once

#include "PartitionInfo.h"

class ClonePartitionInfo : public PartitionInfo {
  Q_OBJECT
  Q_PROPERTY(qulonglong parrCapacityClone READ parrCapacityClone NOTIFY dataChanged)
  Q_PROPERTY(qulonglong clonedMaxSize READ clonedMaxSize WRITE setClonedMaxSize NOTIFY clonedMaxSizeChanged)

 public:
  // A copy of the partition without a parent; its clone size is its own size.
  explicit ClonePartitionInfo(const PartitionInfo& source);
  ~ClonePartitionInfo() override;

  // Bytes.
  qulonglong parrCapacityClone() const { return parrCapacityClone_; }
  // 512-byte sectors.
  qulonglong clonedMaxSize() const { return clonedMaxSize_; }
  void setClonedMaxSize(qulonglong value);
  bool isSelectedToClone() const { return isSelectedToClone_; }

  // The size on the target, in sectors: a partition may grow, never shrink below its own size.
  Q_INVOKABLE void resize(qulonglong newValue);
  Q_INVOKABLE void setIsSelectedToClone(bool newIsSelected);

 signals:
  void clonedMaxSizeChanged();

 private:
  quint64 parrCapacityClone_ = 0;
  bool isSelectedToClone_ = false;
  quint64 clonedMaxSize_ = 0;
};
