#include "cmn/DiskCloneLetters.h"

#include <QDebug>
#include <cstdio>

#include "cmn/DiskCloneUtil.h"
#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"
#include "platform/win32.h"

std::map<std::string, std::string> regValueCache;

namespace {

const char* const kPolicyKey = "\"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\"";
const char* const kPolicyValue = "NoDriveTypeAutoRun";

std::string policyCommand(const std::string& verb, const std::string& rest) {
  return verb + " " + kPolicyKey + " /v " + kPolicyValue + rest;
}

const wchar_t* const kPolicyKeyPath = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
const wchar_t* const kPolicyValueName = L"NoDriveTypeAutoRun";

// The policy as the registry holds it. Only the registry itself tells "no such value" from "could
// not look": reg exits with 1 for both, and also when it is refused access.
struct AutoRunPolicy {
  enum State { Absent, Present, Unreadable } state = Unreadable;
  bool dword = false;  // Present: a REG_DWORD, whose data is `data`
  DWORD data = 0;
  bool operator==(const AutoRunPolicy& o) const {
    return state == o.state && (state != Present || (dword == o.dword && (!dword || data == o.data)));
  }
};

AutoRunPolicy readAutoRunPolicy() {
  AutoRunPolicy policy;
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    policy.state = AutoRunPolicy::Absent;
    return policy;
  }
  if (rc != ERROR_SUCCESS) {
    qWarning() << "The autorun policy's key cannot be read, error" << rc;
    return policy;
  }
  DWORD type = 0;
  DWORD data = 0;
  DWORD size = sizeof data;
  rc = RegQueryValueExW(key, kPolicyValueName, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    policy.state = AutoRunPolicy::Absent;
  } else if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    policy.state = AutoRunPolicy::Present;
    policy.dword = rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data;
    policy.data = policy.dword ? data : 0;
  } else {
    qWarning() << "The autorun policy cannot be read, error" << rc;
  }
  return policy;
}

std::string dwordText(DWORD data) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(data));
  return text;
}

// Autorun off for every kind of drive while the letter is given, unless the user has a policy of
// their own. A policy that cannot be read is left alone: switching it off would mean deleting
// afterwards what may be the user's.
void switchAutoRunOff(const AutoRunPolicy& before) {
  if (before.state == AutoRunPolicy::Present && before.dword) regValueCache[kPolicyValue] = dwordText(before.data);
  if (before.state == AutoRunPolicy::Absent)
    ProcUtil::ExecCommandOnly(policyCommand("reg add", " /t REG_DWORD /d 255 /f"));
}

// Puts the policy back as it was before; true once the registry shows it so. The tool's word alone
// does not settle it: reg can do its work and still fail, or fail before it does any.
bool restoreAutoRun(const AutoRunPolicy& before) {
  StorageApi::eRetCode rc = StorageApi::OK;
  if (before.state == AutoRunPolicy::Unreadable) return true;  // never touched
  if (before.state == AutoRunPolicy::Absent) {
    rc = ProcUtil::ExecCommandOnly(policyCommand("reg delete", " /f"));
  } else if (before.dword) {
    // The user's value was never changed; writing it back only repeats what is there.
    rc = ProcUtil::ExecCommandOnly(policyCommand("reg add", " /t REG_DWORD /d " + dwordText(before.data) + " /f"));
  }
  const AutoRunPolicy after = readAutoRunPolicy();
  if (after.state == AutoRunPolicy::Unreadable) return rc == StorageApi::OK;
  return after == before;
}

// The lowest free letter, whatever the previous choice was.
StorageApi::eRetCode firstFreeLetter(char& letter) {
  letter = '?';
  return FsUtil::GetFreeDriveLetter(&letter);
}

}  // namespace

bool queryAutoRunPolicy() {
  const AutoRunPolicy policy = readAutoRunPolicy();
  if (policy.state != AutoRunPolicy::Present) return false;
  if (policy.dword) regValueCache[kPolicyValue] = dwordText(policy.data);
  return true;
}

void parseRegQueryValue(const std::string& output, std::map<std::string, std::string>& cache) {
  const size_t at = output.find(kPolicyValue);
  if (at == std::string::npos) return;
  std::string rest = output.substr(at);
  const size_t blank = rest.find(' ');
  const std::string name = rest.substr(0, blank);
  rest = blank == std::string::npos ? std::string() : rest.substr(blank);
  std::string line = rest.substr(0, rest.find('\n'));
  line = line.substr(0, line.find('\r'));
  const size_t last = line.rfind(' ');
  cache[name] = last == std::string::npos ? line : line.substr(last + 1);
}

StorageApi::eRetCode assignDriveLetter(uint32_t disk, uint32_t partition, char& letter) {
  for (int attempt = 0; attempt < kAssignLetterAttempts; ++attempt) {
    char chosen = '?';
    if (firstFreeLetter(chosen) != StorageApi::OK) return StorageApi::NOT_FOUND;
    const std::string script = GenScript_AssignLetter(disk, partition, chosen);

    const AutoRunPolicy before = readAutoRunPolicy();
    switchAutoRunOff(before);
    const int32_t run = ProcUtil::ExecDiskPartScript(script, 0, nullptr);
    if (!restoreAutoRun(before)) {
      qWarning() << "The autorun policy NoDriveTypeAutoRun could not be put back as it was";
      DiskCloneUtil::Trace("Autorun policy not restored");
      // The partition may hold the letter now: a caller that gave it only for a while takes it away.
      if (run == 0) letter = chosen;
      return kAutoRunPolicyNotRestored;
    }
    if (run != 0) return static_cast<StorageApi::eRetCode>(run);

    char stillFree = '?';
    const StorageApi::eRetCode search = firstFreeLetter(stillFree);
    // The letter is reported only once the partition has it: callers act on the volume behind it.
    // No letter left free: the one given was the last, and it was taken.
    if (search == StorageApi::EMPTY || (search == StorageApi::OK && stillFree != chosen)) {
      letter = chosen;
      return StorageApi::OK;
    }
    if (search != StorageApi::OK) return search;
    qWarning() << "Drive letter" << QString(QChar(chosen)) << "is still free after its assignment";
    DiskCloneUtil::Trace(std::string("Assign letter not taken: ") + chosen);
  }
  return StorageApi::NOT_FOUND;
}

std::string AssignLetterFailureText(StorageApi::eRetCode result) {
  return result == kAutoRunPolicyNotRestored ? "Failed to restore the autorun policy" : "Failed to assign letter";
}

std::string GenScript_SelectPart(uint32_t disk, uint32_t partition) {
  return "rescan\nselect disk " + std::to_string(disk) + "\nselect partition " + std::to_string(partition);
}

std::string GenScript_AssignLetter(uint32_t disk, uint32_t partition, char letter) {
  return GenScript_SelectPart(disk, partition) + "\nassign letter=" + letter + "\nexit\n";
}

std::string GenScript_RemoveLetter(uint32_t disk, uint32_t partition) {
  return GenScript_SelectPart(disk, partition) + "\nremove\nexit\n";
}

std::string GenScript_RemoveLetters(uint32_t disk1, uint32_t partition1, uint32_t disk2, uint32_t partition2) {
  return GenScript_SelectPart(disk1, partition1) + "\nremove\n" + GenScript_SelectPart(disk2, partition2) +
         "\nremove\nexit\n";
}

std::string GenScript_FormatFat32(uint32_t disk, uint32_t partition) {
  return GenScript_SelectPart(disk, partition) + "\nformat fs=fat32 quick override\nexit\n";
}
