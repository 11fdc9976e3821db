#include "cmn/DiskCloneLetters.h"

#include <QDebug>
#include <cctype>

#include "cmn/DiskCloneUtil.h"
#include "cmn/FsUtil.h"
#include "cmn/ProcUtil.h"

std::map<std::string, std::string> regValueCache;

namespace {

const char* const kPolicyKey = "\"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\"";
const char* const kPolicyValue = "NoDriveTypeAutoRun";

std::string policyCommand(const std::string& verb, const std::string& rest) {
  return verb + " " + kPolicyKey + " /v " + kPolicyValue + rest;
}

// A REG_DWORD as reg prints it. Anything else stays out of the command line that puts it back.
bool isDwordText(const std::string& data) {
  size_t i = data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X') ? 2 : 0;
  if (i == data.size() || data.size() - i > 10) return false;
  for (; i < data.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(data[i]))) return false;
  return true;
}

// Autorun off for every kind of drive unless the user has a policy; true when the user has one,
// with its data in `saved`.
bool switchAutoRunOff(std::string& saved) {
  if (queryAutoRunPolicy()) {
    saved = regValueCache[kPolicyValue];
    return true;
  }
  ProcUtil::ExecCommandOnly(policyCommand("reg add", " /t REG_DWORD /d 255 /f"));
  return false;
}

void restoreAutoRun(bool existed, const std::string& saved) {
  if (!existed) {
    ProcUtil::ExecCommandOnly(policyCommand("reg delete", " /f"));
    return;
  }
  // The user's value was never changed; writing it back only repeats what is there, and data that
  // is not a number reg printed is not something to put into a command line.
  if (isDwordText(saved)) ProcUtil::ExecCommandOnly(policyCommand("reg add", " /t REG_DWORD /d " + saved + " /f"));
}

// The lowest free letter, whatever the previous choice was.
StorageApi::eRetCode firstFreeLetter(char& letter) {
  letter = '?';
  return FsUtil::GetFreeDriveLetter(&letter);
}

}  // namespace

bool queryAutoRunPolicy() {
  std::string output;
  if (ProcUtil::ExecCommand(policyCommand("reg query", ""), &output) != 0) return false;
  parseRegQueryValue(output);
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

    std::string saved;
    const bool existed = switchAutoRunOff(saved);
    const int32_t run = ProcUtil::ExecDiskPartScript(script, 0, nullptr);
    restoreAutoRun(existed, saved);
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
