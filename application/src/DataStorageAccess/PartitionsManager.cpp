#include "PartitionsManager.h"

#include "OptimizeCmd.h"

namespace {
constexpr int kOptimizeKind = 5;
}

PartitionsManager* PartitionsManager::instance() {
  static PartitionsManager* manager = new PartitionsManager;
  return manager;
}

AbstractCommand* PartitionsManager::createCommand(int kind, quint64 slotId) {
  if (kind != kOptimizeKind) return nullptr;
  auto* command = new OptimizeCmd(slotId);
  connect(command, &AbstractCommand::slotFinished, this,
          [this](qlonglong code, qlonglong slot) { onSlotFinished(code, static_cast<qulonglong>(slot)); });
  slots_.emplace(slotId, command);  // an id already recorded keeps its command
  return command;
}

AbstractCommand* PartitionsManager::getSlot(quint64 slotId) const {
  const auto it = slots_.find(slotId);
  return it == slots_.end() ? nullptr : it->second;
}

bool PartitionsManager::isSlotAvailable(quint64 slotId) const {
  return slots_.find(slotId) == slots_.end();
}

void PartitionsManager::registerMonitor(quint64 slotId, StorageApi::sProgress* progress) {
  if (monitor_ && !monitor_->isFinished() && monitor_->addSlot(slotId, progress)) {
    monitor_->start();
    return;
  }
  // The watcher has ended (or ends right now and refused the pair): a new one takes over.
  if (monitor_) monitor_->deleteWhenFinished();
  monitor_ = new ProgressMonitoring;
  monitor_->addSlot(slotId, progress);
  monitor_->start();
}

void PartitionsManager::onSlotFinished(qlonglong, qulonglong slotId) {
  const auto it = slots_.find(slotId);
  if (it == slots_.end()) return;
  if (it->second) {
    if (monitor_) monitor_->removeSlot(slotId);
    it->second->deleteWhenFinished();
  }
  slots_.erase(it);
}

void PartitionsManager::onMonitoringFinished(qlonglong, qulonglong slotId) {
  if (monitor_) monitor_->removeSlot(slotId);
}
