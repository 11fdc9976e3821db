// A text value written into the simulated machine's registry, the key made when missing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32.h"

inline void setRegistryText(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Makes a program of the machine the user's default https browser (ProgId "VelmoraHTML"): its file
// at `hostFile` (its place in the machine's drive folder), named `windowsPath` in the open command
// followed by `arguments`.
inline void registerDefaultBrowser(const std::filesystem::path& hostFile, const std::wstring& windowsPath,
                                   const std::wstring& arguments = L"\"%1\"") {
  std::filesystem::create_directories(hostFile.parent_path());
  std::ofstream(hostFile) << "MZ";
  setRegistryText(HKEY_CURRENT_USER,
                  L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice", L"ProgId",
                  L"VelmoraHTML");
  setRegistryText(HKEY_CLASSES_ROOT, L"VelmoraHTML\\shell\\open\\command", L"",
                  L"\"" + windowsPath + L"\" " + arguments);
}
