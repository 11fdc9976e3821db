// The shell link class (CLSID_ShellLink): IShellLinkW holds the target, description, working
// folder, arguments, show command and icon; IPersistFile saves them as a shell-link file in the
// documented binary layout (header, link information with the volume and the local base path,
// the string data as UTF-16, the terminal block) through the layer's files, so the file lies in
// the letter folder and its volume's image like any other, and loads such a file again.
// Faults from the machine's desktop settings: the class cannot be made, answers no
// IPersistFile, or fails every save.
#include <algorithm>
#include <cwchar>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ole32/ComClasses.h"
#include "platform/Platform.h"
#include "platform/win32.h"
#include "sim/Desktop.h"
#include "sim/Machine.h"

// serialise writes this identifier again as raw bytes in the file header, so the two must stay
// equal. The first fields go out low byte first (0x00021401 becomes 01 14 02 00), the last eight
// bytes as they stand.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IShellLinkW = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace platform::shell {

namespace {

// Link flags and sizes of the shell-link layout.
constexpr uint32_t kHeaderSize = 0x4C;
// Each bit says that an optional block follows the header. serialise never sets the ID list and
// relative path bits; load knows them so that it can step over those blocks in files that have
// them.
constexpr uint32_t kHasLinkTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;
// This bit belongs to the flags field inside the link information, not to the header flags above.
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kLinkInfoHeaderSize = 0x24;  // with the UTF-16 offsets
constexpr uint32_t kDriveFixed = 3;
constexpr uint32_t kFileAttributeArchive = 0x20;
// Longest text a setter accepts. Even if each character needed a surrogate pair, 32767 of them
// make 65534 units, which still fits the 16-bit count before each stored string.
constexpr size_t kMaxString = 32767;

// Asked for anew at each use rather than stored in the object. Without a machine the result is
// empty, which matches none of the fault names compared against it.
std::string faultSetting() {
  auto m = platform::machine();
  return m ? sim::readDesktop(m->stateDir()).shellLinkFault : std::string();
}

// Appends the low 16 bits, low byte first; higher bits of the value are dropped.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Overwrites four bytes already in the buffer. It does not grow the vector, so the caller must
// have appended the space first.
void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A read that would pass the end gives 0 instead of failing, so load can read fields first and
// reject the sizes and offsets afterwards.
uint32_t get16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? b[at] | (b[at + 1] << 8) : 0;
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? get16(b, at) | (get16(b, at + 2) << 16) : 0;
}

// Where wchar_t is wider than 16 bits, a character above U+FFFF is split in two. U+1F600 less
// 0x10000 is 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
std::u16string utf16(const std::wstring& w) {
  std::u16string out;
  for (wchar_t c : w) {
    const auto cp = static_cast<uint32_t>(c);
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Reverses utf16: a high surrogate with a unit after it is joined with that unit, and everything
// else is passed on unchanged.
std::wstring wide(const std::u16string& u) {
  std::wstring out;
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size()) c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// The code-page form of a path in the link information: characters beyond ASCII become "?",
// as a conversion to a code page without them does; the UTF-16 form beside it is exact.
std::string ansi(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The count is in UTF-16 units, not bytes, and no terminator is written: "abc" becomes 3 followed
// by six bytes.
void putCountedString(std::vector<uint8_t>& b, const std::wstring& s) {
  const std::u16string u = utf16(s);
  put16(b, static_cast<uint32_t>(u.size()));
  for (char16_t c : u) put16(b, c);
}

// Cuts text that does not fit and still returns S_OK. With cch 5, "notepad" gives "note" and the
// terminator, so cch must include room for the terminator.
HRESULT copyText(const std::wstring& text, LPWSTR out, int cch) {
  if (!out || cch <= 0) return E_INVALIDARG;
  const size_t n = std::min(text.size(), static_cast<size_t>(cch - 1));
  std::wmemcpy(out, text.data(), n);
  out[n] = L'\0';
  return S_OK;
}

// One object serves two interfaces. The setters fill the fields, Persist passes saving and loading
// on to the private save and load, and one reference count keeps both halves alive.
class ShellLink : public IShellLinkW {
 public:
  // A member of the link rather than an object of its own. It forwards the IUnknown methods, so a
  // caller holding only IPersistFile keeps the whole link alive and can get back to IShellLinkW.
  class Persist : public IPersistFile {
   public:
    explicit Persist(ShellLink& link) : link_(link) {}
    HRESULT QueryInterface(REFIID iid, void** ppv) override { return link_.QueryInterface(iid, ppv); }
    ULONG AddRef() override { return link_.AddRef(); }
    ULONG Release() override { return link_.Release(); }
    HRESULT GetClassID(CLSID* id) override {
      if (!id) return E_POINTER;
      *id = CLSID_ShellLink;
      return S_OK;
    }
    HRESULT IsDirty() override { return link_.dirty_ ? S_OK : S_FALSE; }
    HRESULT Load(LPCOLESTR file, DWORD) override { return link_.load(file); }
    HRESULT Save(LPCOLESTR file, BOOL remember) override { return link_.save(file, remember); }
    HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
    HRESULT GetCurFile(LPOLESTR* file) override {
      if (!file) return E_POINTER;
      *file = nullptr;
      return link_.current_.empty() ? S_FALSE : E_NOTIMPL;
    }

   private:
    ShellLink& link_;
  };

  ShellLink() : persist_(*this) {}

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown gives the same pointer whichever interface is asked, because Persist forwards here;
    // COM callers compare that pointer to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IShellLinkW) {
      *ppv = static_cast<IShellLinkW*>(this);
    } else if (iid == IID_IPersistFile) {
      if (faultSetting() == "persist") return E_NOINTERFACE;
      *ppv = static_cast<IPersistFile*>(&persist_);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count is kept in a local because the members are gone after the delete.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // An empty target still writes an empty string, and S_FALSE tells the caller that no path is
  // set. The find data is only zeroed, never filled from the file.
  HRESULT GetPath(LPWSTR file, int cch, WIN32_FIND_DATAW* fd, DWORD) override {
    if (fd) *fd = WIN32_FIND_DATAW{};
    const HRESULT hr = copyText(path_, file, cch);
    return FAILED(hr) ? hr : (path_.empty() ? S_FALSE : S_OK);
  }
  HRESULT GetDescription(LPWSTR name, int cch) override { return copyText(description_, name, cch); }
  HRESULT SetDescription(LPCWSTR name) override { return set(description_, name); }
  HRESULT GetWorkingDirectory(LPWSTR dir, int cch) override { return copyText(workingDir_, dir, cch); }
  HRESULT SetWorkingDirectory(LPCWSTR dir) override { return set(workingDir_, dir); }
  HRESULT GetArguments(LPWSTR args, int cch) override { return copyText(arguments_, args, cch); }
  HRESULT SetArguments(LPCWSTR args) override { return set(arguments_, args); }
  HRESULT GetShowCmd(int* show) override {
    if (!show) return E_POINTER;
    *show = showCmd_;
    return S_OK;
  }
  HRESULT SetShowCmd(int show) override {
    showCmd_ = show;
    dirty_ = true;
    return S_OK;
  }
  HRESULT GetIconLocation(LPWSTR path, int cch, int* index) override {
    if (!index) return E_POINTER;
    *index = iconIndex_;
    return copyText(iconPath_, path, cch);
  }
  HRESULT SetIconLocation(LPCWSTR path, int index) override {
    iconIndex_ = index;
    return set(iconPath_, path);
  }
  HRESULT SetPath(LPCWSTR file) override { return set(path_, file); }

 private:
  // Private, so outside code cannot delete a link or put one on the stack; Release ends its life.
  ~ShellLink() override = default;

  // Shared by the text setters. Null is refused, while an empty string is accepted and clears the
  // field, which also leaves its block out of the next save. A refused value leaves the field as
  // it was.
  HRESULT set(std::wstring& field, LPCWSTR value) {
    if (!value) return E_INVALIDARG;
    std::wstring v(value);
    if (v.size() > kMaxString) return E_INVALIDARG;
    field = std::move(v);
    dirty_ = true;
    return S_OK;
  }

  // Builds the whole file in memory. The flags are settled first, since they precede the blocks
  // they announce. The header must come to exactly 0x4C bytes, with flags at 20, icon index at 56
  // and show command at 60, where load reads them.
  std::vector<uint8_t> serialise() const {
    std::vector<uint8_t> b;
    uint32_t flags = kIsUnicode;
    if (!path_.empty()) flags |= kHasLinkInfo;
    if (!description_.empty()) flags |= kHasName;
    if (!workingDir_.empty()) flags |= kHasWorkingDir;
    if (!arguments_.empty()) flags |= kHasArguments;
    if (!iconPath_.empty()) flags |= kHasIconLocation;
    put32(b, kHeaderSize);
    const uint8_t clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    b.insert(b.end(), clsid, clsid + 16);
    put32(b, flags);
    put32(b, kFileAttributeArchive);
    for (int i = 0; i < 6; ++i) put32(b, 0);  // creation, access and write times
    put32(b, 0);                              // file size
    put32(b, static_cast<uint32_t>(iconIndex_));
    put32(b, static_cast<uint32_t>(showCmd_));
    put16(b, 0);  // hot key
    put16(b, 0);
    put32(b, 0);
    put32(b, 0);

    if (flags & kHasLinkInfo) {
      const size_t start = b.size();
      // Nine fields of four bytes make the 0x24 bytes of kLinkInfoHeaderSize. They are filled last
      // because the offsets are known only once the contents are laid down.
      for (int i = 0; i < 9; ++i) put32(b, 0);  // the header, filled below
      const size_t volume = b.size() - start;
      put32(b, 0x11);  // VolumeIDSize: the four fields and the empty label
      put32(b, kDriveFixed);
      put32(b, 0x51C7E2A0);  // serial number
      put32(b, 0x10);        // label offset
      b.push_back(0);        // empty label
      // Offsets count from the start of the link information. For the target C:\a.exe the volume
      // is at 36, this path at 36 + 17 = 53, the suffix at 62, the UTF-16 path at 63 and its
      // suffix at 81, for a total size of 83.
      const size_t basePath = b.size() - start;
      for (char c : ansi(path_)) b.push_back(static_cast<uint8_t>(c));
      b.push_back(0);
      const size_t suffix = b.size() - start;
      b.push_back(0);  // empty common path suffix
      const size_t basePathUnicode = b.size() - start;
      for (char16_t c : utf16(path_)) put16(b, c);
      put16(b, 0);
      const size_t suffixUnicode = b.size() - start;
      put16(b, 0);
      set32(b, start, static_cast<uint32_t>(b.size() - start));
      set32(b, start + 4, kLinkInfoHeaderSize);
      set32(b, start + 8, kVolumeIdAndLocalBasePath);
      set32(b, start + 12, static_cast<uint32_t>(volume));
      set32(b, start + 16, static_cast<uint32_t>(basePath));
      set32(b, start + 20, 0);  // no network location
      set32(b, start + 24, static_cast<uint32_t>(suffix));
      set32(b, start + 28, static_cast<uint32_t>(basePathUnicode));
      set32(b, start + 32, static_cast<uint32_t>(suffixUnicode));
    }
    // The strings carry no tags, so their order alone identifies them; it must match the order in
    // which load reads them.
    if (flags & kHasName) putCountedString(b, description_);
    if (flags & kHasWorkingDir) putCountedString(b, workingDir_);
    if (flags & kHasArguments) putCountedString(b, arguments_);
    if (flags & kHasIconLocation) putCountedString(b, iconPath_);
    put32(b, 0);  // terminal block
    return b;
  }

  // The fault is checked before the file is opened, so a simulated failure leaves an existing file
  // untouched.
  HRESULT save(LPCOLESTR file, BOOL remember) {
    if (!file) return E_INVALIDARG;
    if (faultSetting() == "save") return E_ACCESSDENIED;
    const std::vector<uint8_t> bytes = serialise();
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // Taken before CloseHandle and DeleteFileW, which may replace the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    // A short write counts as a failure too. The incomplete file is removed so that no broken link
    // stays behind.
    if (!ok || written != bytes.size()) {
      DeleteFileW(file);
      return HRESULT_FROM_WIN32(error ? error : ERROR_WRITE_FAULT);
    }
    if (remember) current_ = file;
    dirty_ = false;
    return S_OK;
  }

  // Walks the file with one position, at, which each block present moves forward. Blocks are
  // optional, so skipping one wrongly would shift everything after it.
  HRESULT load(LPCOLESTR file) {
    if (!file) return E_INVALIDARG;
    HANDLE h = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    std::vector<uint8_t> b;
    uint8_t chunk[4096];
    DWORD n = 0;
    while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
      b.insert(b.end(), chunk, chunk + n);
      // Only the reading stops here; the bytes gathered so far are still parsed.
      if (b.size() > (1u << 20)) break;  // no link is this large
    }
    CloseHandle(h);
    // After this check the fixed header offsets below lie inside the buffer.
    if (b.size() < kHeaderSize || get32(b, 0) != kHeaderSize) return E_FAIL;
    const uint32_t flags = get32(b, 20);
    iconIndex_ = static_cast<int>(get32(b, 56));
    showCmd_ = static_cast<int>(get32(b, 60));
    size_t at = kHeaderSize;
    // The list's 16-bit size does not count itself, hence the extra 2: a list of 20 bytes moves
    // the position from 76 to 98.
    if (flags & kHasLinkTargetIdList) at += 2 + get16(b, at);
    path_.clear();
    if (flags & kHasLinkInfo) {
      const uint32_t size = get32(b, at);
      const uint32_t headerSize = get32(b, at + 4);
      // 0x1C is the seven fields of a header without the UTF-16 offsets. Keeping the block within
      // the buffer also bounds the path loops below, even when a terminator is absent.
      if (size < 0x1C || at + size > b.size()) return E_FAIL;
      // The exact UTF-16 path is preferred. A shorter header has no such offset, so the
      // single-byte path is used and each byte becomes the character of the same value.
      if (headerSize >= 0x24 && get32(b, at + 28) && get32(b, at + 28) < size) {
        std::u16string u;
        for (size_t p = at + get32(b, at + 28); p + 2 <= at + size && get16(b, p); p += 2)
          u.push_back(static_cast<char16_t>(get16(b, p)));
        path_ = wide(u);
      } else if (get32(b, at + 16) && get32(b, at + 16) < size) {
        for (size_t p = at + get32(b, at + 16); p < at + size && b[p]; ++p) path_.push_back(b[p]);
      }
      at += size;
    }
    // Reads one counted string and moves past it. A count of 3 takes six bytes in a Unicode file
    // and three otherwise. If the text would run past the end, it returns false and leaves the
    // output alone.
    const auto readString = [&](std::wstring& out) -> bool {
      const uint32_t count = get16(b, at);
      at += 2;
      const size_t bytes = static_cast<size_t>(count) * ((flags & kIsUnicode) ? 2 : 1);
      if (at + bytes > b.size()) return false;
      std::u16string u;
      for (uint32_t i = 0; i < count; ++i)
        u.push_back(static_cast<char16_t>((flags & kIsUnicode) ? get16(b, at + 2 * i) : b[at + i]));
      at += bytes;
      out = wide(u);
      return true;
    };
    std::wstring relative;
    description_.clear();
    workingDir_.clear();
    arguments_.clear();
    iconPath_.clear();
    if ((flags & kHasName) && !readString(description_)) return E_FAIL;
    // Read only to move past it; the text is not kept.
    if ((flags & kHasRelativePath) && !readString(relative)) return E_FAIL;
    if ((flags & kHasWorkingDir) && !readString(workingDir_)) return E_FAIL;
    if ((flags & kHasArguments) && !readString(arguments_)) return E_FAIL;
    if ((flags & kHasIconLocation) && !readString(iconPath_)) return E_FAIL;
    current_ = file;
    dirty_ = false;
    return S_OK;
  }

  // Starts at 1 for the creator, who must call Release once after asking for an interface.
  std::atomic<ULONG> refs_{1};
  Persist persist_;
  std::wstring path_, description_, workingDir_, arguments_, iconPath_, current_;
  int iconIndex_ = 0;
  int showCmd_ = SW_SHOWNORMAL;
  bool dirty_ = false;
};

}  // namespace

void registerClasses() {
  // The new link holds one reference, a successful QueryInterface adds the caller's, and Release
  // drops the first. If the interface is refused, that same Release destroys the link.
  platform::com::registerClass(CLSID_ShellLink, [](REFIID iid, void** ppv) -> HRESULT {
    if (faultSetting() == "create") return REGDB_E_CLASSNOTREG;
    auto* link = new ShellLink();
    const HRESULT hr = link->QueryInterface(iid, ppv);
    link->Release();
    return hr;
  });
}

}  // namespace platform::shell
