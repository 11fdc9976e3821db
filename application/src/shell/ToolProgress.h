// The progress of one drive tool run as its panel shows it: the self-test, the secure erase and
// the disk clone. "Start" and "Stop" of a panel come here and go on to the main controller; the
// command's end comes back here and becomes the result notice and text.
#pragma once

#include "ProgressModel.h"

class SelfTestProgress : public ProgressModel {
  Q_OBJECT

 public:
  explicit SelfTestProgress(QObject* parent = nullptr) : ProgressModel(parent) {}

  QString title() const;
  // The controller has started the command: the run begins, with its estimate by mode.
  void startSession(int mode);

  using ProgressModel::start;  // QML's start() with no argument
  void start(bool skipSendEvent) override;
  void stop() override;

 public slots:
  void onFinished(qint64 resultCode, const QString& failMessage = QString(),
                  const QString& failStep = QString()) override;

 signals:
  void logsChanged();
};

class SecureEraseProgress : public ProgressModel {
  Q_OBJECT

 public:
  explicit SecureEraseProgress(QObject* parent = nullptr) : ProgressModel(parent) {}

  QString title() const;
  using ProgressModel::start;  // QML's start() with no argument
  void start(bool skipSendEvent) override;
  void stop() override;

 public slots:
  void onFinished(qint64 resultCode, const QString& reason = QString(), const QString& failReason = QString()) override;
};

class DiskCloneProgress : public ProgressModel {
  Q_OBJECT

 public:
  explicit DiskCloneProgress(QObject* parent = nullptr) : ProgressModel(parent) {}

  QString title() const;
  using ProgressModel::start;  // QML's start() with no argument
  void start(bool skipSendEvent) override;
  void stop() override;

 public slots:
  void onFinished(qint64 resultCode, const QString& failMessage = QString(),
                  const QString& failStep = QString()) override;
};
