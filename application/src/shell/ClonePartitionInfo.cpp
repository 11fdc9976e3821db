/*
 * Keeps a partition's planned clone size in bytes, while capacities and resize arguments count
 * 512-byte sectors.
 */
#include "ClonePartitionInfo.h"

ClonePartitionInfo::ClonePartitionInfo(const PartitionInfo& source)
    : PartitionInfo(source), parrCapacityClone_(capacity() * 512), clonedMaxSize_(capacity()) {}

ClonePartitionInfo::~ClonePartitionInfo() = default;

void ClonePartitionInfo::setClonedMaxSize(qulonglong value) {
  if (clonedMaxSize_ == value) return;
  clonedMaxSize_ = value;
  emit clonedMaxSizeChanged();
}

// For a partition of 100 sectors, resize(80) keeps 100 and stores 51200 bytes; resize(200) stores
// 102400.
void ClonePartitionInfo::resize(qulonglong newValue) {
  const quint64 sectors = newValue > capacity() ? newValue : capacity();
  parrCapacityClone_ = sectors * 512;
  emit dataChanged();
}

void ClonePartitionInfo::setIsSelectedToClone(bool newIsSelected) {
  isSelectedToClone_ = newIsSelected;
}
