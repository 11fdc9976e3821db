// The maker's download server of the simulated machine: the firmware catalogue (which also
// carries the list of the maker's supported drives) and a firmware image, served on the loopback
// by a LocalHttpsServer whose authority goes into the machine's trusted roots.
//
// While it lives, the program on that machine downloads from it: its settings file's download host
// ("DownloadSettings/download_host") names the server. The setting and the trusted root are put
// back when it ends. A server that did not end in order (killed) left a note in the machine's
// folder, and the next one puts back the value from before that one.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <filesystem>

#include "LocalHttpsServer.h"

namespace sim {

class MakerServer {
 public:
  // The catalogue's new firmware of the maker's NVMe drive, and the image's file name.
  static constexpr const char* kNvmeFirmware = "VN7R2C01";

  // Serves at once on the machine whose folder is `stateDir`; error() tells why it could not.
  explicit MakerServer(const std::filesystem::path& stateDir);
  ~MakerServer();
  MakerServer(const MakerServer&) = delete;
  MakerServer& operator=(const MakerServer&) = delete;

  QString error() const { return error_; }
  LocalHttpsServer& server() { return server_; }

  // The firmware catalogue ("firmware_v2.xml") and the image it names.
  static QByteArray catalogue();
  static QByteArray nvmeImage();

 private:
  void pointTheProgramHere();
  void putTheProgramBack();

  std::filesystem::path stateDir_;
  LocalHttpsServer server_{LocalHttpsServer::Trust::Installed};
  QString error_;
  QString host_;  // what the setting says while the server lives; empty when it was not set
};

}  // namespace sim
