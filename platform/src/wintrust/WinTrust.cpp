// Signature checks of the simulated machine: a file is signed when it ends with the simulator's
// signature block (sim/Signatures.h); the block names the signer, and its digest tells whether
// the file was changed after signing.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/Signatures.h"

namespace {

const GUID kGenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

// What a verification leaves for the helper functions: one signer with one certificate, whose
// encoded bytes are the signer's name.
struct VerifyState {
  // These structures point at one another and into name, so a VerifyState must stay where it was
  // allocated; a copy would still point into the old one.
  CRYPT_PROVIDER_DATA data{};
  CRYPT_PROVIDER_SGNR signer{};
  CRYPT_PROVIDER_CERT cert{};
  CERT_CONTEXT context{};
  std::string name;
};

// Gives the place on the host that a Windows path stands for. The result is empty for other kinds
// of path and for a drive letter when there is no machine; WinVerifyTrust reports that as a file
// error.
std::filesystem::path hostPath(const std::string& windowsPath) {
  const auto wp = platform::parseWindowsPath(windowsPath);
  if (wp.kind == platform::WindowsPath::Kind::HostPath) return wp.rest;
  if (wp.kind == platform::WindowsPath::Kind::DriveLetterPath) {
    if (const auto m = platform::machine()) return m->letterFolder(wp.letter) / wp.rest;
  }
  return {};
}

}  // namespace

// A successful call with WTD_STATEACTION_VERIFY leaves an allocated state in hWVTStateData, which
// the caller has to give back with a WTD_STATEACTION_CLOSE call. A failed check allocates nothing.
LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
  auto* trust = static_cast<WINTRUST_DATA*>(data);
  if (!action || !trust || !(*action == kGenericVerifyV2)) return TRUST_E_PROVIDER_UNKNOWN;
  // Handled before the file is looked at, so a state can be freed even when the file is gone.
  // Clearing the handle makes a second close harmless, since deleting null does nothing.
  if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
    delete static_cast<VerifyState*>(trust->hWVTStateData);
    trust->hWVTStateData = nullptr;
    return ERROR_SUCCESS;
  }
  if (trust->dwUnionChoice != WTD_CHOICE_FILE || !trust->pFile || !trust->pFile->pcwszFilePath)
    return TRUST_E_PROVIDER_UNKNOWN;
  const std::filesystem::path file = hostPath(platform::narrow(trust->pFile->pcwszFilePath));
  std::error_code ec;
  // The overload with ec reports errors without throwing, so a missing or unreadable path ends
  // here as CRYPT_E_FILE_ERROR.
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return CRYPT_E_FILE_ERROR;
  const auto signature = sim::readSignatureOfFile(file);
  if (!signature) return TRUST_E_NOSIGNATURE;
  if (!signature->digestMatches) return TRUST_E_BAD_DIGEST;
  if (trust->dwStateAction == WTD_STATEACTION_VERIFY) {
    auto state = std::make_unique<VerifyState>();
    // The name must be in place before its address is taken below, because a later assignment
    // could move the buffer.
    state->name = signature->signer;
    state->context.pbCertEncoded = reinterpret_cast<BYTE*>(state->name.data());
    state->context.cbCertEncoded = static_cast<DWORD>(state->name.size());
    state->cert.cbStruct = sizeof(CRYPT_PROVIDER_CERT);
    state->cert.pCert = &state->context;
    state->signer.cbStruct = sizeof(CRYPT_PROVIDER_SGNR);
    state->signer.csCertChain = 1;
    state->signer.pasCertChain = &state->cert;
    state->data.cbStruct = sizeof(CRYPT_PROVIDER_DATA);
    state->data.csSigners = 1;
    state->data.pasSigners = &state->signer;
    // Ownership passes to the handle here; until then the unique_ptr would free the state.
    trust->hWVTStateData = state.release();
  }
  return ERROR_SUCCESS;
}

// The result points into the state and is valid only until the close call.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  return state ? &static_cast<VerifyState*>(state)->data : nullptr;
}

// No countersigners are recorded, so a request for one gives null. The state has one signer, which
// leaves 0 as the only valid index.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD index, BOOL counterSigner,
                                                    DWORD) {
  if (!data || counterSigner || index >= data->csSigners) return nullptr;
  return &data->pasSigners[index];
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
  if (!signer || index >= signer->csCertChain) return nullptr;
  return &signer->pasCertChain[index];
}

// The encoded bytes are the signer's name, so they are returned as text. Counts include the
// terminator: a name of 5 characters needs 6, and a buffer of 4 receives 3 characters and the NUL
// and gives 4. Without a buffer the result is the size needed, which is 1 for a null certificate.
DWORD CertGetNameStringA(PCCERT_CONTEXT cert, DWORD, DWORD, void*, LPSTR name, DWORD chars) {
  const std::string text =
      cert && cert->pbCertEncoded ? std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded)
                                  : std::string();
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!name || chars == 0) return needed;
  const size_t n = std::min<size_t>(text.size(), chars - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return static_cast<DWORD>(n + 1);
}
