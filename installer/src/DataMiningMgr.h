// The setup programs' holder of the data-sharing consent, the location that goes with it, the
// analytics user id and the machine identity. At its start it reads the consent stored on the
// machine; in a plain installer start without stored consent it asks the geolocation service
// and decides from the country whether the wizard must ask the user.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "IpRegistry.h"
#include "MachineIdentity.h"

class DataMiningMgr : public QObject {
  Q_OBJECT
  Q_PROPERTY(
      bool dataSharingEnabled READ dataSharingEnabled WRITE setDataSharingEnabled NOTIFY dataSharingEnabledChanged)
  Q_PROPERTY(
      bool showDataCollection READ showDataCollection WRITE setShowDataCollection NOTIFY showDataCollectionChanged)
  Q_PROPERTY(bool legalAreaDetected READ legalAreaDetected WRITE setLegalAreaDetected NOTIFY legalAreaDetectedChanged)
  Q_PROPERTY(bool agreeEULA_TOS_PP READ agreeEULA_TOS_PP WRITE setAgreeEULA_TOS_PP NOTIFY agreeEULA_TOS_PPChanged)

 public:
  static DataMiningMgr* instance();
  static void destroy();  // tests between cases
  ~DataMiningMgr() override;
  // The machine's interfaces as the identity reads them (tests give lists of their own).
  static void setInterfaceSource(std::function<QList<NetworkInterfaceFacts>()> source);

  bool dataSharingEnabled() const { return dataSharingEnabled_; }
  void setDataSharingEnabled(bool on);
  bool showDataCollection() const { return showDataCollection_; }
  void setShowDataCollection(bool on);
  bool legalAreaDetected() const { return legalAreaDetected_; }
  void setLegalAreaDetected(bool on);
  bool agreeEULA_TOS_PP() const { return agreeEULA_TOS_PP_; }
  void setAgreeEULA_TOS_PP(bool on);

  QString dataSharingEnabledTimestamp() const { return dataSharingEnabledTimestamp_; }
  QString mpid() const { return mpid_; }
  void setMpid(const QString& id) { mpid_ = id; }
  QString deviceId();
  void systemInfo();
  QString osBuildNumber() const { return osBuildNumber_; }
  QString processorArchitecture();
  QJsonObject locationJson() const;
  bool lookupRunning() const { return lookup_ != nullptr; }

  static const int kPresetIdentityLength = 254;

 signals:
  void dataSharingEnabledChanged();
  void showDataCollectionChanged();
  void legalAreaDetectedChanged();
  void agreeEULA_TOS_PPChanged();

 private slots:
  void onLocationResult(const ipregistry::IpRegistry::Result& result);

 private:
  DataMiningMgr();

  bool dataSharingEnabled_ = false;
  QString dataSharingEnabledTimestamp_;
  QString mpid_;
  QString deviceId_;
  QString processorArchitecture_;
  QString osBuildNumber_;
  bool legalAreaDetected_ = false;
  bool showDataCollection_ = false;
  ipregistry::IpRegistry* lookup_ = nullptr;
  std::unique_ptr<ipregistry::IpRegistry::Location> location_;
  bool agreeEULA_TOS_PP_ = false;
};
