// The simulated machine's store of trusted root certificates: PEM files in the machine's
// "trusted-roots" folder. On Windows the program's TLS checks trust the system's root store; the
// program on this machine trusts these authorities as well as the host's own (which Qt keeps
// loading when a connection needs them).
#pragma once

#include <QSslCertificate>
#include <QString>

#include <filesystem>

namespace sim {

std::filesystem::path trustedRootsFolder(const std::filesystem::path& stateDir);

// Puts `certificate` into the store as `name`.pem (replacing a file of that name); false when
// it cannot be written.
bool installTrustedRoot(const std::filesystem::path& stateDir, const QString& name,
                        const QSslCertificate& certificate);
// Takes `name`.pem out of the store.
void removeTrustedRoot(const std::filesystem::path& stateDir, const QString& name);

// Adds every authority of the store to this process's default TLS configuration; returns how many.
// A file that holds no certificate is skipped.
int trustMachineRoots(const std::filesystem::path& stateDir);

}  // namespace sim
