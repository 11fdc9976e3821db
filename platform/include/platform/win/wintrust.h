// Authenticode as the program uses it: WinVerifyTrust on a file with the generic verify action,
// then the signer's certificate from the verification state and its display name.
#pragma once

#include "platform/win/basetypes.h"

using HWND = void*;  // the same alias SetupAPI declares

#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0x00AAC56B, 0xCD44, 0x11D0, { 0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE } }

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002
#define WTD_REVOCATION_CHECK_NONE 0x00000010
#define WTD_UICONTEXT_EXECUTE 0

#define TRUST_E_PROVIDER_UNKNOWN ((LONG)0x800B0001L)
#define TRUST_E_SUBJECT_NOT_TRUSTED ((LONG)0x800B0004L)
#define TRUST_E_NOSIGNATURE ((LONG)0x800B0100L)
#define TRUST_E_BAD_DIGEST ((LONG)0x80096010L)
#define CRYPT_E_FILE_ERROR ((LONG)0x80092003L)

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pCatalog;
    void* pBlob;
    void* pSgnr;
    void* pCert;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  HANDLE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
};

struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
};

struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
};

#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4

// ERROR_SUCCESS (0) when the file carries a valid signature; otherwise a TRUST_E_ or CRYPT_E_
// code. With WTD_STATEACTION_VERIFY the verification state stays in hWVTStateData until a call
// with WTD_STATEACTION_CLOSE.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE hStateData);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                    BOOL fCounterSigner, DWORD idxCounterSigner);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert);
// The number of characters written with the terminating null; with no buffer, the size needed.
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);
