// Conformance of the stand-in's folder calls with documented Windows behaviour (result and last
// error, set to a sentinel first), and their changes under a drive letter reaching the volume's
// image, where ntfsls sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "platform/win32.h"
#include "sim/Volume.h"

using testsupport::ScopedMachine;

namespace {

constexpr DWORD kSentinel = 0xDEADBEEF;

// One NTFS volume at N: holding "keep\a.txt".
void ntfsAtN(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 128ull << 20));
  b.withLayout(0, {{"Data", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 0, 0}});
  sim::VolumeSpec v;
  v.partitions = {{0, 1}};
  v.fileSystem = "NTFS";
  v.mountPoints = {"N:\\"};
  v.files = {{"keep\\a.txt", "alpha"}};
  b.withVolume(v);
}

std::string ntfsls(ScopedMachine& m, const std::string& folder) {
  const auto v = sim::findVolumeByLetter(*m, 'N');
  if (!v) return "<no volume>";
  const auto img = testsupport::extractVolume(*m, *v, m.dir() / "ntfs.img");
  return testsupport::runCommand("ntfsls -p " + folder + " " + img.string());
}

std::set<std::string> listing(const char* pattern, DWORD* error = nullptr) {
  std::set<std::string> names;
  WIN32_FIND_DATAA data;
  SetLastError(kSentinel);
  HANDLE find = FindFirstFileA(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  do {
    names.insert(std::string(data.cFileName) + ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : ""));
  } while (FindNextFileA(find, &data));
  if (error) *error = GetLastError();
  EXPECT_TRUE(FindClose(find));
  return names;
}

}  // namespace

TEST(Folders, CreateRemoveAndDeleteFailAsWindowsDoes) {
  ScopedMachine m(ntfsAtN);
  const struct {
    const char* what;
    BOOL (*call)();
    BOOL result;
    DWORD error;
  } cases[] = {
      {"create a new folder", [] { return CreateDirectoryA("N:\\made", nullptr); }, TRUE, ERROR_SUCCESS},
      {"create it again", [] { return CreateDirectoryA("N:\\made", nullptr); }, FALSE, ERROR_ALREADY_EXISTS},
      {"create with a missing parent", [] { return CreateDirectoryA("N:\\none\\made", nullptr); }, FALSE,
       ERROR_PATH_NOT_FOUND},
      {"remove a folder that holds a file", [] { return RemoveDirectoryA("N:\\keep"); }, FALSE, ERROR_DIR_NOT_EMPTY},
      {"remove a file as a folder", [] { return RemoveDirectoryA("N:\\keep\\a.txt"); }, FALSE, ERROR_DIRECTORY},
      {"remove a missing folder", [] { return RemoveDirectoryA("N:\\gone"); }, FALSE, ERROR_FILE_NOT_FOUND},
      {"remove below a missing folder", [] { return RemoveDirectoryA("N:\\gone\\deeper"); }, FALSE,
       ERROR_PATH_NOT_FOUND},
      {"delete a folder as a file", [] { return DeleteFileA("N:\\made"); }, FALSE, ERROR_ACCESS_DENIED},
      {"delete a missing file", [] { return DeleteFileA("N:\\keep\\b.txt"); }, FALSE, ERROR_FILE_NOT_FOUND},
      {"delete a file", [] { return DeleteFileA("N:\\keep\\a.txt"); }, TRUE, ERROR_SUCCESS},
      {"remove the emptied folder", [] { return RemoveDirectoryA("N:\\keep"); }, TRUE, ERROR_SUCCESS},
      {"remove the new folder", [] { return RemoveDirectoryA("N:\\made"); }, TRUE, ERROR_SUCCESS},
      {"no path", [] { return CreateDirectoryA("", nullptr); }, FALSE, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(c.call(), c.result) << c.what;
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
}

TEST(Folders, FindListsDotsEntriesAndMatchesWildcards) {
  ScopedMachine m(ntfsAtN);
  ASSERT_TRUE(CreateDirectoryA("N:\\keep\\sub", nullptr));
  DWORD error = 0;
  EXPECT_EQ(listing("N:\\keep\\*", &error), (std::set<std::string>{".\\", "..\\", "a.txt", "sub\\"}));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_EQ(listing("N:\\keep\\A.*"), (std::set<std::string>{"a.txt"}));  // case does not matter
  EXPECT_EQ(listing("N:\\keep\\?ub"), (std::set<std::string>{"sub\\"}));
  // A drive's root lists no dots.
  const auto root = listing("N:\\*");
  EXPECT_TRUE(root.count("keep\\")) << root.size();
  EXPECT_FALSE(root.count(".\\"));

  error = 0;
  EXPECT_TRUE(listing("N:\\keep\\*.bin", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  error = 0;
  EXPECT_TRUE(listing("N:\\missing\\*", &error).empty());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  WIN32_FIND_DATAA data;
  SetLastError(kSentinel);
  EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST(Folders, ChangesUnderALetterReachTheVolumeImage) {
  ScopedMachine m(ntfsAtN);
  ASSERT_TRUE(CreateDirectoryA("N:\\made", nullptr));
  EXPECT_NE(ntfsls(m, "/").find("made"), std::string::npos) << ntfsls(m, "/");
  ASSERT_TRUE(DeleteFileA("N:\\keep\\a.txt"));
  EXPECT_EQ(ntfsls(m, "/keep").find("a.txt"), std::string::npos) << ntfsls(m, "/keep");
  ASSERT_TRUE(RemoveDirectoryA("N:\\keep"));
  const std::string root = ntfsls(m, "/");
  EXPECT_EQ(root.find("keep"), std::string::npos) << root;
  EXPECT_NE(root.find("made"), std::string::npos) << root;
}

// A link is an entry of its own, as a reparse point is: a directory link or junction shows as a
// folder and a reparse point, a listing shows it so, RemoveDirectory takes the link away and
// leaves what it leads to, DeleteFile refuses it. A link to a file is a reparse point that
// DeleteFile removes, again without what it leads to.
TEST(Folders, LinksAreReparsePointsAndGoWithoutWhatTheyLeadTo) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  const fs::path c = m->letterFolder('C');
  fs::create_directories(c / "Precious");
  std::ofstream(c / "Precious" / "letter.txt") << "keep me";
  fs::create_directories(c / "App");
  fs::create_directory_symlink(c / "Precious", c / "App" / "dirlink");
  fs::create_symlink(c / "Precious" / "letter.txt", c / "App" / "filelink");

  constexpr DWORD kFolderLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  constexpr DWORD kFileLink = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  EXPECT_EQ(GetFileAttributesA("C:\\App\\dirlink"), kFolderLink);
  EXPECT_EQ(GetFileAttributesA("C:\\App\\filelink"), kFileLink);
  EXPECT_EQ(GetFileAttributesA("C:\\Precious") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(GetFileAttributesA("C:\\Precious\\letter.txt") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("C:\\App\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::map<std::string, DWORD> listed;
  do listed[data.cFileName] = data.dwFileAttributes;
  while (FindNextFileA(find, &data));
  FindClose(find);
  EXPECT_EQ(listed["dirlink"], kFolderLink);
  EXPECT_EQ(listed["filelink"], kFileLink);
  // Listing through the link lists what it leads to.
  EXPECT_EQ(listing("C:\\App\\dirlink\\*.txt"), (std::set<std::string>{"letter.txt"}));

  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileA("C:\\App\\dirlink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(kSentinel);
  EXPECT_FALSE(RemoveDirectoryA("C:\\App\\filelink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  SetLastError(kSentinel);
  EXPECT_TRUE(RemoveDirectoryA("C:\\App\\dirlink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(DeleteFileA("C:\\App\\filelink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c / "App" / "dirlink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c / "App" / "filelink")));
  EXPECT_TRUE(fs::is_regular_file(c / "Precious" / "letter.txt"));
  EXPECT_EQ(fs::file_size(c / "Precious" / "letter.txt"), 7u);
  EXPECT_TRUE(RemoveDirectoryA("C:\\App"));
}

// A link keeps its kind when what it leads to has gone, as Windows keeps it in the link: a
// directory link without its folder is still a folder entry that DeleteFile refuses and
// RemoveDirectory removes; a file link without its file is still a file entry. A folder marked
// read-only is refused by RemoveDirectory until the mark is cleared, while its files can go.
TEST(Folders, DanglingLinksKeepTheirKindAndAReadOnlyFolderStays) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  const fs::path c = m->letterFolder('C');
  fs::create_directories(c / "App");
  // The machine's form of a directory link whose folder may go: its text ends in a separator.
  fs::create_directory_symlink(c / "Gone" / "", c / "App" / "dirlink");
  fs::create_symlink(c / "Gone.txt", c / "App" / "filelink");
  EXPECT_EQ(GetFileAttributesA("C:\\App\\dirlink"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(GetFileAttributesA("C:\\App\\filelink"), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(L"C:\\App\\dirlink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(kSentinel);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\App\\filelink"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\App\\dirlink"));
  EXPECT_TRUE(DeleteFileW(L"C:\\App\\filelink"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c / "App" / "dirlink")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c / "App" / "filelink")));

  ASSERT_TRUE(CreateDirectoryW(L"C:\\App\\Locked", nullptr));
  std::ofstream(c / "App" / "Locked" / "a.txt") << "a";
  ASSERT_TRUE(SetFileAttributesW(L"C:\\App\\Locked", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(L"C:\\App\\Locked"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(DeleteFileW(L"C:\\App\\Locked\\a.txt"));
  SetLastError(kSentinel);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\App\\Locked"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fs::is_directory(c / "App" / "Locked"));
  ASSERT_TRUE(SetFileAttributesW(L"C:\\App\\Locked", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\App\\Locked"));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\App"));
}

// A folder's read-only mark takes nothing away from what is in it, as on Windows, and is recorded
// apart from the host's permissions: the host folder keeps its write permission under the mark,
// a host folder without that permission bears no mark, and the mark goes with the folder when it
// is renamed. The same holds whichever host user runs the layer.
TEST(Folders, AFolderReadOnlyMarkIsAnAttributeApartFromTheHostsPermissions) {
  ScopedMachine m([](sim::MachineBuilder&) {});
  namespace fs = std::filesystem;
  const fs::path c = m->letterFolder('C');
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Marked", nullptr));
  std::ofstream(c / "Marked" / "old.txt") << "old";
  SetLastError(kSentinel);
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Marked", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_NE(fs::status(c / "Marked").permissions() & fs::perms::owner_write, fs::perms::none)
      << "the mark took the host's write permission away";

  const struct {
    const char* name;
    std::function<bool()> call;
  } insideMarked[] = {
      {"a folder made in it", [] { return CreateDirectoryW(L"C:\\Marked\\Sub", nullptr) != FALSE; }},
      {"a file made in it",
       [] {
         HANDLE h = CreateFileW(L"C:\\Marked\\new.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         CloseHandle(h);
         return true;
       }},
      {"a file renamed in it", [] { return MoveFileExW(L"C:\\Marked\\new.txt", L"C:\\Marked\\renamed.txt", 0) != FALSE; }},
      {"a file deleted from it", [] { return DeleteFileW(L"C:\\Marked\\old.txt") != FALSE; }},
      {"a folder removed from it", [] { return RemoveDirectoryW(L"C:\\Marked\\Sub") != FALSE; }},
  };
  for (const auto& k : insideMarked) {
    SCOPED_TRACE(k.name);
    SetLastError(kSentinel);
    EXPECT_TRUE(k.call());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  }
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(c / "Marked")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"renamed.txt"}));

  // The mark is listed as it is read, and goes with the folder to its new name.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"C:\\Marked", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_EQ(found.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(MoveFileExW(L"C:\\Marked", L"C:\\Moved", 0));
  EXPECT_EQ(GetFileAttributesW(L"C:\\Moved"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(DeleteFileW(L"C:\\Moved\\renamed.txt"));
  SetLastError(kSentinel);
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\Moved"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesW(L"C:\\Moved", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(L"C:\\Moved"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // A mark cleared twice is still cleared.
  EXPECT_TRUE(SetFileAttributesW(L"C:\\Moved", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\Moved"));

  // The host's permissions are no mark: a folder the host keeps from being written stays unmarked.
  fs::create_directories(c / "HostLocked");
  fs::permissions(c / "HostLocked", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_EQ(GetFileAttributesW(L"C:\\HostLocked"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  fs::permissions(c / "HostLocked", fs::perms::owner_write, fs::perm_options::add);
}
