// Starting the crash uploader, the uploader language, and the small services the library shares:
// its own folder, folders under environment paths, the temporary archive paths of a report, random
// file-name letters, and a dump written without ending the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

class CrashSession;

// 1 when the uploader process was created, else 0.
uint32_t launchUploader(CrashSession& crashSession);
void setLanguageAnnotation(CrashSession& crashSession, const char* languageCode);
// The process's simple-annotations dictionary, made and attached on first use.
crashpad::SimpleStringDictionary* processAnnotations();
// The folder of the loaded library without a closing separator; empty when its name cannot be read.
std::string moduleDirectory(CrashSession& crashSession);
// The variable's value, "\" and the session's relative folder; empty when it is not set.
std::string readEnvironmentPath(CrashSession& crashSession, const char* variableName);
void tempArchivePath(CrashSession& crashSession, std::string& zipPath, std::string& supplementalZipPath,
                     const std::string& uuidText);
std::string randomLetters(CrashSession& crashSession, uint64_t count);
void dumpWithoutCrash(CrashSession& crashSession);

// Narrow text and wide text through the thread's ANSI code page (a character it lacks becomes "?").
std::wstring ansiToWide(const std::string& text);
std::string wideToAnsi(const std::wstring& text);
