// A simulated machine for the setup worker: C: a plain folder with a fixed free space, the
// payload in the test's working folder, the loopback server answering the analytics events (and
// recording their names), and the worker run in-process until its last values have arrived.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "DataMiningMgr.h"
#include "InstallationController.h"
#include "InstallationProcess.h"
#include "LocalHttpsServer.h"
#include "MParticleClient.h"
#include "SetupTestSettings.h"
#include "TestMachine.h"
#include "TrustedPayload.h"
#include "platform/Platform.h"
#include "sim/Desktop.h"
#include "WizardStates.h"

class SetupFixture : public ::testing::Test {
 protected:
  testsupport::ScopedMachine m_{[](sim::MachineBuilder&) {}};
  testsupport::TempDir work_;
  sim::LocalHttpsServer server_;
  std::unique_ptr<SetupTestSettings> settings_;
  std::filesystem::path previous_ = std::filesystem::current_path();
  std::vector<QByteArray> events_;
  int installStatus_ = 200;
  int consentStatus_ = 200;

  void SetUp() override {
    ASSERT_TRUE(server_.error().isEmpty());
    settings_ = std::make_unique<SetupTestSettings>(QVariantMap{{"analytics_host", server_.hostAndPort()},
                                                                {"geolocation_host", "localhost:1"},
                                                                {"request_timeout_ms", kAnsweringServerLimitMs}});
    server_.setHandler([this](const sim::LocalHttpsServer::Request& r) {
      const QString name = QJsonDocument::fromJson(r.body)
                               .object()
                               .value("events")
                               .toArray()
                               .at(0)
                               .toObject()
                               .value("data")
                               .toObject()
                               .value("event_name")
                               .toString();
      events_.push_back(name.toUtf8());
      return sim::LocalHttpsServer::Reply(name == "vrlx_install" ? installStatus_ : consentStatus_, "{}");
    });
    sim::modifyDesktop(m_->stateDir(), [](sim::Desktop& d) { d.freeBytes["C"] = 200ull << 20; });
    std::filesystem::current_path(work_.path());
    InstallationController::setKernelVersionSource([] { return QStringLiteral("10.0.19045"); });
    trustPayloadInWorkingFolder();
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    resetSetup();
    InstallationController::setKernelVersionSource(nullptr);
    InstallationProcess::setPayloadDigestSource(nullptr);
    platform::setProgramPath("");
  }
  // The setup's singletons go, as between two runs of the setup programs.
  void resetSetup() {
    InstallationProcess::destroy();
    MParticleClient::resetForTest();
    DataMiningMgr::destroy();
    InstallationController::destroy();
  }

  // Runs the worker in `mode` until it has finished and its last values have arrived.
  InstallationController* runWorker(quint32 mode, const std::function<void(InstallationController*)>& choose = {}) {
    auto* c = InstallationController::instance(mode);
    if (choose) choose(c);
    DataMiningMgr::instance()->setDataSharingEnabled(true);
    auto* worker = InstallationProcess::instance();
    worker->start();
    QElapsedTimer t;
    t.start();
    while (!worker->isFinished() && t.elapsed() < 120000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return c;
  }
  InstallationController* install() {
    return runWorker(0, [](InstallationController* c) {
      c->setIsCreateDesktopShortcut(true);
      c->setIsCreateShortcutInStartMenu(true);
    });
  }
  std::filesystem::path installed() {
    return m_->letterFolder('C') / "Program Files" / "Velmora" / "Velmora SSD Quillstone 2.0";
  }
  std::filesystem::path startMenuVelmora() {
    return m_->letterFolder('C') / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Velmora";
  }
  std::filesystem::path desktopLink() {
    return m_->letterFolder('C') / "Users" / "User" / "Desktop" / "Velmora SSD Quillstone 2.0.lnk";
  }
};

// The wizard's states in a test: ending the process only counts.
class WizardFixture : public SetupFixture {
 protected:
  int ended_ = 0;
  void SetUp() override {
    SetupFixture::SetUp();
    setProcessEnder([this] { ++ended_; });
  }
  void TearDown() override {
    setProcessEnder(nullptr);
    SetupFixture::TearDown();
  }
};
