// The collector's worker, on a thread of its own: takes the queued events in batches of up to
// 100 and posts them, or stores them while offline; when nothing is queued it posts the stored
// batches and deletes exactly those the service confirmed. Every store operation and every
// request runs on this thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <vector>

namespace DataCollection {

class DataCollector;
class DataSender;
class EventBatch;

class DataCollectorWorker : public QObject {
  Q_OBJECT
 public:
  explicit DataCollectorWorker(DataCollector* collector);
  ~DataCollectorWorker() override;

  void processPendingEvents();

 public slots:
  void onEventReceived();
  void onEventSent();
  void onNetworkErrorOccurred();
  // The user withdrew consent: nothing queued or stored before may leave the computer any more.
  void onConsentWithdrawn();
  // Releases the sender and the store on this thread before it ends (DataCollector::finishWorker
  // calls it). At the program's exit the whole queue goes into the store first, a post still in
  // flight given up.
  void shutdown();

 private:
  // A stored batch the service took: its row, and its document's fingerprint, so that a row
  // that came to hold another batch is not taken for it.
  struct PostedBatch {
    qint64 id;
    QByteArray digest;
  };

  void ensureSender();
  // Stores the queue in batches of up to 100 while the store takes them.
  void storePendingEvents();
  void loadStoredBatches();
  // Posts the loaded batches, or, when the load found none, forgets the rows it passed over and
  // ends the upload of stored batches.
  void postStoredBatches();
  void dropStoredBatches();

  // Carries out the withdrawals asked for so far: drops what was queued before them and empties
  // the store. False while the store refuses; the clean-up then stays pending.
  bool carryOutWithdrawal();
  bool cleanupPending() const;
  // Deletes the posted batches (and the rows the last load passed over) from the store; once per
  // call of a slot, as a store that refuses keeps this thread waiting each time.
  void removePostedBatches();
  bool isPosted(const EventBatch& batch) const;
  // Forgets the posted batches when the store's file went aside since they were looked at; true
  // then.
  bool forgetPostedOfAnotherStore();
  // Hands the list of posted batches to the collector, which keeps it in the settings.
  void publishPosted();

  DataSender* sender = nullptr;
  DataCollector* collector;
  std::vector<EventBatch*> storedBatches;
  // What the request in flight carries, so that its confirmation removes exactly that: the
  // queued events numbered below postedBefore, or the stored batches.
  enum class Posted { Nothing, Pending, Stored };
  Posted posting = Posted::Nothing;
  quint64 postedBefore = 0;
  bool busy = false;
  // Batches the service took whose deletion the store refused (a lock, a read-only file, a full
  // disk): never posted again, deleted as soon as the store takes the deletion.
  std::vector<PostedBatch> posted;
  bool removalRefused = false;  // in the current call of a slot
  bool postedLookedAt = false;  // this run's first look at the batches an earlier run posted
  quint64 postedStoreGeneration = 0;  // Database::setAsideCount when the store was last looked at
};

}  // namespace DataCollection
