#include "DataCollectorWorker.h"

#include <QStringList>
#include <algorithm>
#include <mutex>

#include "AppSettings.h"
#include "DataCollector.h"
#include "DataSender.h"
#include "Database.h"
#include "EventBatch.h"

namespace DataCollection {

namespace {
constexpr int kEventsPerBatch = 100;
}

DataCollectorWorker::DataCollectorWorker(DataCollector* owner) : collector(owner) {
  // What an earlier run posted and could not delete ("row:fingerprint", separated by commas).
  QString text;
  {
    std::lock_guard<std::mutex> lock(collector->queueLock);
    text = collector->confirmedBatches;
  }
  for (const QString& item : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const int colon = item.indexOf(QLatin1Char(':'));
    bool ok = false;
    const qint64 id = item.left(colon).toLongLong(&ok);
    const QByteArray digest = item.mid(colon + 1).toLatin1();
    if (colon > 0 && ok && !digest.isEmpty()) posted.push_back({id, digest});
  }
  postedStoreGeneration = Database::setAsideCount();
}

DataCollectorWorker::~DataCollectorWorker() {
  dropStoredBatches();
}

void DataCollectorWorker::shutdown() {
  bool storeQueue;
  {
    std::lock_guard<std::mutex> lock(collector->queueLock);
    storeQueue = collector->storeQueueAtFinish;
  }
  removalRefused = false;
  carryOutWithdrawal();
  // The exit waited as long as it may: what a stalled post carries (it stays queued until the
  // service confirms it) is not lost with it.
  if (storeQueue && collector->hasUserIdentity()) storePendingEvents();
  dropStoredBatches();
  delete sender;
  sender = nullptr;
  Database::releaseInstance();
  // Last: everything done here reaches the collector's thread with this.
  std::lock_guard<std::mutex> lock(collector->queueLock);
  collector->workerFinished = true;
}

void DataCollectorWorker::ensureSender() {
  if (sender) return;
  // The worker's own sender, so that it lives and ends on this thread.
  sender = new DataSender;
  connect(sender, &DataSender::dataSent, this, &DataCollectorWorker::onEventSent);
  connect(sender, &DataSender::networkErrorOccurred, this, &DataCollectorWorker::onNetworkErrorOccurred);
}

void DataCollectorWorker::dropStoredBatches() {
  for (EventBatch* b : storedBatches) delete b;
  storedBatches.clear();
}

bool DataCollectorWorker::cleanupPending() const {
  std::lock_guard<std::mutex> lock(collector->queueLock);
  return collector->cleanupsDone < collector->cleanupsAsked;
}

bool DataCollectorWorker::carryOutWithdrawal() {
  collector->dropWithdrawn();
  quint64 asked;
  {
    std::lock_guard<std::mutex> lock(collector->queueLock);
    asked = collector->cleanupsAsked;
    if (collector->cleanupsDone >= asked) return true;
  }
  // Read from the store before the withdrawal: never posted.
  dropStoredBatches();
  // Without a store there is nothing to empty, and no file is made for it.
  Database* store = Database::existingInstance();
  if (store && !(store->cleanAll() && store->vacuum())) {
    qWarning("telemetry: the event store refused the clean-up after consent was withdrawn; it stays pending");
    return false;
  }
  posted.clear();
  {
    std::lock_guard<std::mutex> lock(collector->queueLock);
    collector->cleanupsDone = asked;
    collector->confirmedBatches.clear();
  }
  QMetaObject::invokeMethod(collector, "persistStoreState", Qt::QueuedConnection);
  return true;
}

void DataCollectorWorker::publishPosted() {
  QStringList items;
  for (const PostedBatch& p : posted) items << QString::number(p.id) + QLatin1Char(':') + QString::fromLatin1(p.digest);
  const QString text = items.join(QLatin1Char(','));
  {
    std::lock_guard<std::mutex> lock(collector->queueLock);
    if (collector->confirmedBatches == text) return;
    collector->confirmedBatches = text;
  }
  QMetaObject::invokeMethod(collector, "persistStoreState", Qt::QueuedConnection);
}

bool DataCollectorWorker::isPosted(const EventBatch& batch) const {
  QByteArray digest;
  for (const PostedBatch& p : posted) {
    if (p.id != batch.storedId) continue;
    if (digest.isEmpty()) digest = batch.digest();
    if (p.digest == digest) return true;
  }
  return false;
}

bool DataCollectorWorker::forgetPostedOfAnotherStore() {
  // The file they were rows of went aside: their numbers now name other batches, or none.
  if (Database::setAsideCount() == postedStoreGeneration) return false;
  postedStoreGeneration = Database::setAsideCount();
  if (!posted.empty()) {
    posted.clear();
    publishPosted();
  }
  return true;
}

void DataCollectorWorker::removePostedBatches() {
  if (removalRefused || cleanupPending()) return;
  Database* store = Database::existingInstance();
  forgetPostedOfAnotherStore();
  if (!store) {
    if (!posted.empty()) {
      posted.clear();
      publishPosted();
    }
    return;
  }
  QList<qint64> ids;
  for (const PostedBatch& p : posted) ids << p.id;
  if (ids.isEmpty() && store->passedOver().isEmpty()) return;
  // Every posted batch in one deletion: the store numbers its rows afresh after each one.
  if (store->removeEventBatches(ids)) {
    posted.clear();
  } else {
    removalRefused = true;
    qWarning("telemetry: the event store refused to delete %d posted batches; they are not posted again",
             static_cast<int>(ids.size()));
  }
  publishPosted();
}

void DataCollectorWorker::onEventReceived() {
  removalRefused = false;
  const bool clean = carryOutWithdrawal();
  if (!collector->hasUserIdentity() || busy) return;
  // Before anything is posted, the batches an earlier run posted leave the store.
  if (clean && !postedLookedAt && !posted.empty()) {
    loadStoredBatches();
    dropStoredBatches();
  }
  postedLookedAt = true;
  if (!collector->isEventQueueEmpty()) {
    processPendingEvents();
    return;
  }
  if (!collector->uploadStoredBatches) return;
  if (storedBatches.empty()) loadStoredBatches();
  postStoredBatches();
}

void DataCollectorWorker::loadStoredBatches() {
  dropStoredBatches();
  // Nothing stored before a withdrawal is read while its clean-up is pending.
  if (cleanupPending()) return;
  // Without a store of an earlier run there is nothing to load, and no file is made for it.
  Database* store = Database::existingInstance();
  if (!store) {
    removePostedBatches();
    return;
  }
  forgetPostedOfAnotherStore();
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<EventBatch*> loaded = store->loadEventBatches();
    if (posted.empty()) {
      storedBatches = std::move(loaded);
      return;
    }
    std::vector<PostedBatch> stillStored;
    for (EventBatch* b : loaded) {
      if (isPosted(*b)) {
        stillStored.push_back({b->storedId, b->digest()});
        delete b;
      } else {
        storedBatches.push_back(b);
      }
    }
    if (!store->lastLoadComplete()) return;  // what was not read may still hold them
    // Those the load passed over (too old by now) go with the next deletion all the same; those
    // it did not find have gone.
    for (const PostedBatch& p : posted) {
      const bool kept = std::any_of(stillStored.begin(), stillStored.end(),
                                    [&](const PostedBatch& s) { return s.id == p.id; });
      if (!kept && store->passedOver().contains(p.id)) stillStored.push_back(p);
    }
    if (stillStored.size() != posted.size()) {
      posted = std::move(stillStored);
      publishPosted();
    }
    if (posted.empty()) return;
    removePostedBatches();
    if (!posted.empty()) return;  // refused: the loaded rows keep their numbers
    // Deleted: the rows were numbered afresh, so the batches are loaded again by their new rows.
    dropStoredBatches();
  }
}

void DataCollectorWorker::postStoredBatches() {
  if (!storedBatches.empty() && collector->isDataSharingEnabled()) {
    ensureSender();
    busy = true;
    posting = Posted::Stored;
    sender->sendBulkEvents(QList<EventBatch*>(storedBatches.begin(), storedBatches.end()));
    return;
  }
  if (storedBatches.empty()) removePostedBatches();  // and the rows the load passed over
  collector->uploadStoredBatches = false;
  busy = false;
}

void DataCollectorWorker::storePendingEvents() {
  busy = false;
  // Not into a store that still owes a withdrawal's clean-up, which would take these too: they
  // stay queued for a flush after it.
  if (cleanupPending()) {
    if (collector->pendingCount() > 0)
      qWarning("telemetry: the event store still owes a clean-up; %d events stay queued", collector->pendingCount());
    return;
  }
  for (;;) {
    quint64 first = 0;
    const QList<BaseEvent*> events = collector->firstPending(kEventsPerBatch, &first);
    if (events.isEmpty()) return;
    EventBatch batch(collector->mpid(), collector->machineId(), collector->appVersion_);
    batch.setEvents(events);
    if (!Database::instance()->insertEventBatch(&batch)) {
      // A locked, full or unwritable store: the events stay queued (as many as the queue holds)
      // and the next flush tries again.
      qWarning("telemetry: the event store refused a batch; %d events stay queued", collector->pendingCount());
      return;
    }
    collector->dropPendingBefore(first + static_cast<quint64>(events.size()));
  }
}

void DataCollectorWorker::processPendingEvents() {
  if (collector->offline) {
    storePendingEvents();
    return;
  }
  quint64 first = 0;
  const QList<BaseEvent*> events = collector->firstPending(kEventsPerBatch, &first);
  // Nothing leaves the computer without consent.
  if (events.isEmpty() || !collector->isDataSharingEnabled()) {
    busy = false;
    return;
  }
  ensureSender();
  EventBatch batch(collector->mpid(), collector->machineId(), collector->appVersion_);
  batch.setEvents(events);
  postedBefore = first + static_cast<quint64>(events.size());
  busy = true;
  posting = Posted::Pending;
  sender->sendEvents(&batch);
}

void DataCollectorWorker::onEventSent() {
  removalRefused = false;
  const Posted confirmed = posting;
  posting = Posted::Nothing;
  // Exactly the events the post carried: those queued since (after a withdrawal too) stay.
  if (confirmed == Posted::Pending) collector->dropPendingBefore(postedBefore);
  carryOutWithdrawal();
  if (confirmed == Posted::Stored && !storedBatches.empty()) {
    // Exactly the batches this post carried, and at once: a later post that fails must not
    // bring them back to be sent a second time. A store that refuses the deletion keeps them,
    // but they are not posted again.
    if (!forgetPostedOfAnotherStore())
      for (const EventBatch* b : storedBatches) posted.push_back({b->storedId, b->digest()});
    dropStoredBatches();
    removePostedBatches();
  }
  if (!collector->isEventQueueEmpty()) {
    processPendingEvents();
    return;
  }
  if (!collector->uploadStoredBatches) {
    busy = false;
    return;
  }
  loadStoredBatches();
  postStoredBatches();
}

void DataCollectorWorker::onNetworkErrorOccurred() {
  removalRefused = false;
  posting = Posted::Nothing;
  carryOutWithdrawal();
  collector->gotoOfflineMode(collector->offlineAfterErrorMs);
  processPendingEvents();
  dropStoredBatches();  // they stay in the store
}

void DataCollectorWorker::onConsentWithdrawn() {
  removalRefused = false;
  carryOutWithdrawal();
}

}  // namespace DataCollection
