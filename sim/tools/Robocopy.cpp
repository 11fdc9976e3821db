// robocopy <source> <destination> [options]: copies a folder tree between the machine's letters
// as Windows' robocopy does, with its log (CRLF line ends; per-file percentages unless /NP), its
// summary and its exit code (bits: 1 files copied, 2 extras seen, 8 failures, 16 fatal).
// Options: /S /E /MIR /PURGE /XD /XF /LOG: /LOG+: /TEE /NP /NDL /NFL /NJH /NJS /NC /FP /L /W: /R:
// and the copy options (/B /COPYALL /COPY: /DCOPY: /SL /SJ /MT /ETA /BYTES), which change
// nothing in the simulation. Each copied file reaches the image of the target's volume as soon
// as it is complete, so the target's used space grows while robocopy runs.
// QSTEN2_ROBOCOPY_PACE_MS (a test's setting) pauses that long after every copied 64 KiB.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "StandIn.h"
#include "sim/Machine.h"
#include "sim/StandIns.h"
#include "sim/VolumeMirror.h"

namespace standin {

namespace {

// The first three bits are ORed together by Copier::exitCode; kFatal is returned alone, on paths
// that end before a Copier exists.
constexpr int kCopied = 1, kExtras = 2, kFailed = 8, kFatal = 16;
// One read, one flush, one progress check and one pace pause happen per chunk of this size.
constexpr size_t kChunk = 64 * 1024;

// The defaults hold when an option is absent: a failing file is then retried a million times with
// 30 seconds between tries, as Windows' robocopy does, so a run that may fail needs /R: and /W: to
// end soon.
struct Options {
  bool subdirs = false, empty = false, purge = false, listOnly = false;
  bool noProgress = false, noDirList = false, noFileList = false, noHeader = false, noSummary = false;
  bool noClass = false, fullPath = false, tee = false;
  int retries = 1000000, waitSeconds = 30;
  std::vector<std::string> excludeDirs, excludeFiles;
  std::string log;
  bool appendLog = false;
  // The options as typed, each followed by a space, for the "Options :" line of the header.
  std::string optionText;
};

// Running totals that Copier raises while it walks the tree. A file that is only listed (/L)
// raises files and bytes but none of the copied, skipped or failed counts.
struct Counts {
  uint64_t dirs = 0, dirsCopied = 0, files = 0, filesCopied = 0, filesSkipped = 0, failed = 0, extras = 0;
  uint64_t bytes = 0, bytesCopied = 0;
};

// Where the log goes: the log file, standard output, or both (/TEE). Line ends become CRLF.
class Sink {
 public:
  // Call it at most once per Sink, since a second call would lose the first handle. False means
  // the file could not be opened; the caller then ends the run before anything is copied.
  bool open(const std::filesystem::path& file, bool append) {
    fd_ = ::fopen(file.c_str(), append ? "ab" : "wb");
    return fd_ != nullptr;
  }
  void tee(bool t) { tee_ = t; }
  // The Sink owns the handle, so pass it by reference: a copy would close the same FILE twice.
  ~Sink() {
    if (fd_) std::fclose(fd_);
  }
  // Builds the converted text first and then sends the same bytes to each target, so the log file
  // and the console agree under /TEE.
  void write(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // A '\n' that already follows a '\r' stays as it is, so "a\nb" becomes "a\r\nb" while "\r\n"
      // is not doubled. The look back reaches no further than the text of this call.
      if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
      out += text[i];
    }
    if (fd_) {
      std::fwrite(out.data(), 1, out.size(), fd_);
      std::fflush(fd_);  // a follower reads the log while it grows
    }
    // Without a log file everything goes to standard output; with one, /TEE is needed for that.
    if (!fd_ || tee_) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
  }

 private:
  FILE* fd_ = nullptr;
  bool tee_ = false;
};

// Both sides are lowered first, so "*.TMP" also takes "a.tmp". One fitting pattern is enough, and
// an empty list excludes nothing.
bool matches(const std::vector<std::string>& patterns, const std::string& name, const std::string& full) {
  for (const auto& p : patterns) {
    const std::string lp = lower(p);
    if (::fnmatch(lp.c_str(), lower(name).c_str(), 0) == 0 || ::fnmatch(lp.c_str(), lower(full).c_str(), 0) == 0)
      return true;
  }
  return false;
}

// Sizes as robocopy shows them: bytes up to 1 MiB, then "1.2 m" and "3.4 g", eight wide.
std::string sizeText(uint64_t bytes) {
  char buf[32];
  // Each form comes out eight wide: 1572864 bytes divide by 1048576 to 1.5 and print as "   1.5
  // m". The unit is chosen before rounding, so one byte less than 1 GiB still shows as "1024.0 m".
  if (bytes < (1ull << 20))
    std::snprintf(buf, sizeof buf, "%8llu", static_cast<unsigned long long>(bytes));
  else if (bytes < (1ull << 30))
    std::snprintf(buf, sizeof buf, "%6.1f m", static_cast<double>(bytes) / (1 << 20));
  else
    std::snprintf(buf, sizeof buf, "%6.1f g", static_cast<double>(bytes) / (1ull << 30));
  return buf;
}

std::string nowText() {
  const time_t t = ::time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%A, %B %d, %Y %I:%M:%S %p", &tm);
  return buf;
}

// Adds a backslash only where one is needed: "C:\" and "a" give "C:\a", "C:\a" and "b" give
// "C:\a\b". An empty dir returns the name alone.
std::string joinWindows(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '\\' ? dir + name : dir + "\\" + name;
}

// Walks the source folder by folder: tree() handles one folder and calls itself for the
// subfolders, file() decides about one file, copy() moves its bytes, fail() logs a failure and
// extras() looks at the target's surplus. All of them add to counts_, so summary() and exitCode()
// are meaningful after the outermost tree() has returned.
class Copier {
 public:
  // The context and the sink are kept as references and must outlive the Copier; the options are
  // its own. A pace setting that is no number becomes 0 through atoi, which means no pause.
  Copier(Context& ctx, Options o, Sink& sink) : ctx_(ctx), o_(std::move(o)), sink_(sink) {
    if (const char* pace = std::getenv("QSTEN2_ROBOCOPY_PACE_MS")) paceMs_ = std::atoi(pace);
    damage_ = sim::takeStandInFault(ctx.stateDir, "robocopy", sim::StandInFault::Kind::Damage).has_value();
  }

  // Order within a folder: create the target folder, log it, copy the files, handle the extras,
  // then descend. The target folder must exist before file() opens anything in it.
  void tree(const std::string& src, const std::string& dst, bool top) {
    const auto hs = ctx_.hostPath(src), hd = ctx_.hostPath(dst);
    std::error_code ec;
    std::vector<std::string> files, dirs;
    for (const auto& e : std::filesystem::directory_iterator(hs, ec)) {
      const std::string name = e.path().filename().string();
      // A link to a folder goes with the files, so the walk does not follow links out of the tree
      // or round in a circle. extras() sorts the target's entries by the same test; keep the two
      // alike.
      if (e.is_directory(ec) && !e.is_symlink(ec))
        dirs.push_back(name);
      else
        files.push_back(name);
    }
    // A directory iterator gives no fixed order; sorting without regard to case makes the order of
    // copying and of the log repeatable.
    auto byName = [](const std::string& a, const std::string& b) { return lower(a) < lower(b); };
    std::sort(files.begin(), files.end(), byName);
    std::sort(dirs.begin(), dirs.end(), byName);
    ++counts_.dirs;
    // Must be asked before the folder is created: the answer decides both the copied count and the
    // "New Dir" mark in the log.
    const bool fresh = !std::filesystem::exists(hd, ec);
    if (fresh && !o_.listOnly) {
      std::filesystem::create_directories(hd, ec);
      ++counts_.dirsCopied;
    }
    if (!o_.noDirList)
      sink_.write("\t" +
                  std::string(o_.noClass ? ""
                              : fresh    ? "  New Dir  "
                                         : "") +
                  "\t" + pad(files.size()) + "\t" + joinWindows(src, "") + (top ? "" : "\\") + "\n");
    for (const auto& f : files) {
      // An excluded file is neither logged nor counted, but it stays in the list that extras()
      // gets below.
      if (matches(o_.excludeFiles, f, joinWindows(src, f))) continue;
      file(joinWindows(src, f), joinWindows(dst, f), f);
    }
    // The lists go in unfiltered, so an entry that the source has is not taken for an extra even
    // when it was excluded. The call stands before the /S test because extras are also looked for
    // in a run without subfolders.
    extras(src, dst, files, dirs);
    if (!o_.subdirs) return;
    for (const auto& d : dirs) {
      if (matches(o_.excludeDirs, d, joinWindows(src, d))) continue;
      // With /S but not /E an empty folder is passed over. The test is on the source as it is: a
      // folder whose only file is excluded by /XF is not empty, so it is still created.
      if (!o_.empty && std::filesystem::is_empty(hs / d, ec)) continue;
      tree(joinWindows(src, d), joinWindows(dst, d), false);
    }
  }

  void summary() {
    // Lays out one line of the table. The Mismatch column is a fixed "0", as nothing here counts
    // mismatches.
    auto row = [](const char* name, const std::string& total, const std::string& copied, const std::string& skipped,
                  const std::string& failed, const std::string& extras) {
      char buf[256];
      std::snprintf(buf, sizeof buf, "%8s : %9s %9s %9s %9s %9s %9s\n", name, total.c_str(), copied.c_str(),
                    skipped.c_str(), "0", failed.c_str(), extras.c_str());
      return std::string(buf);
    };
    auto n = [](uint64_t v) { return std::to_string(v); };
    // Removes the left padding of sizeText, since row() does its own alignment. The text holds at
    // least one digit, so a first character that is no blank is found.
    auto b = [](uint64_t v) {
      std::string t = sizeText(v);
      return t.substr(t.find_first_not_of(' '));
    };
    std::string out = "\n------------------------------------------------------------------------------\n\n";
    out += "               Total    Copied   Skipped  Mismatch    FAILED    Extras\n";
    // A folder that was already there, or that /L left uncreated, shows as skipped: 5 visited and
    // 2 created give 3.
    out += row("Dirs", n(counts_.dirs), n(counts_.dirsCopied), n(counts_.dirs - counts_.dirsCopied), "0", "0");
    out += row("Files", n(counts_.files), n(counts_.filesCopied), n(counts_.filesSkipped), n(counts_.failed),
               n(counts_.extras));
    out += row("Bytes", b(counts_.bytes), b(counts_.bytesCopied), b(counts_.bytes - counts_.bytesCopied), "0", "0");
    out += "   Times :   0:00:00   0:00:00                       0:00:00   0:00:00\n\n   Ended : " + nowText() + "\n\n";
    sink_.write(out);
  }

  // Each kind of event sets its bit once, however often it occurred: 3 files copied, 1 extra and 1
  // failure give 1 + 2 + 8 = 11. New folders alone set no bit, so a run in which every file was up
  // to date returns 0 if it met no extras.
  int exitCode() const {
    return (counts_.filesCopied ? kCopied : 0) | (counts_.extras ? kExtras : 0) | (counts_.failed ? kFailed : 0);
  }

 private:
  static std::string pad(size_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%8zu", v);
    return buf;
  }

  // Takes one file from comparison to count. It leaves by one of these ways: gone, same, listed,
  // failed or copied; the copied counts are raised at the very end, after the bytes, the times and
  // the image.
  void file(const std::string& src, const std::string& dst, const std::string& name) {
    const auto hs = ctx_.hostPath(src), hd = ctx_.hostPath(dst);
    struct stat s {
    }, d{};
    // A file that vanished since the listing, or a link that leads nowhere, is passed over without
    // being counted.
    if (::stat(hs.c_str(), &s) != 0) return;
    const auto size = static_cast<uint64_t>(s.st_size);
    ++counts_.files;
    counts_.bytes += size;
    const bool exists = ::stat(hd.c_str(), &d) == 0;
    // Same size and same modification time in whole seconds count as the same file. This works on
    // a second run because the source's times are put on the target after each copy.
    if (exists && d.st_size == s.st_size && d.st_mtime == s.st_mtime) {
      ++counts_.filesSkipped;  // the same file: robocopy leaves it
      return;
    }
    // The word describes the source as seen from the target: target time 100 and source time 200
    // give "Newer". An older source is copied as well; the class changes the log, not the
    // decision.
    const char* cls = !exists ? "New File  " : d.st_mtime < s.st_mtime ? "Newer     " : "Older     ";
    std::string line = "\t" + std::string(o_.noClass ? "" : std::string("    ") + cls) + "\t\t" + sizeText(size) +
                       "\t" + (o_.fullPath ? src : name);
    // Written without a line end, because copy() puts the percentages after it. Each way on from
    // here ends the line: the listing branch, fail() with its leading "\n", or the last write of
    // this method.
    if (!o_.noFileList) sink_.write(line);
    if (o_.listOnly) {
      if (!o_.noFileList) sink_.write("\n");
      return;
    }
    // The flag is cleared before the failure is logged, so one file fails per run. It is the first
    // one that would have been copied, and its target is left untouched.
    if (damage_) {
      damage_ = false;
      fail(src);
      return;
    }
    if (!copy(hs, hd, size)) {
      fail(src);
      return;
    }
    // The times are set after copy() has returned and its stream is closed, since a later write
    // would move the modification time again. Without them the next run would not recognise the
    // file as the same.
    struct timespec times[2] = {s.st_atim, s.st_mtim};
    ::utimensat(AT_FDCWD, hd.c_str(), times, 0);
    // Each complete file goes into the target's image at once, so the target fills as it copies.
    if (auto m = ctx_.machine()) {
      std::string error;
      // Only a target path with a drive letter is pushed. A push that fails is reported on
      // standard error, apart from the log, and the file still counts as copied.
      if (dst.size() > 2 && dst[1] == ':' && !sim::pushLetter(*m, dst[0], &error))
        std::fprintf(stderr, "qsten2: %s did not reach the image of its volume: %s\n", dst.c_str(), error.c_str());
    }
    // Both forms reach the log as CRLF, because the sink adds the '\r' to a bare "\n" and leaves
    // "\r\n" alone.
    if (!o_.noFileList) sink_.write(o_.noProgress ? "\n" : "\r\n");
    ++counts_.filesCopied;
    counts_.bytesCopied += size;
  }

  // Copies exactly the number of bytes that file() measured. If the source shrank meanwhile, a
  // read brings nothing and the copy fails; bytes added since the measurement are not copied. A
  // failure in mid-copy leaves the part written so far in the target.
  bool copy(const std::filesystem::path& from, const std::filesystem::path& to, uint64_t size) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    std::vector<char> buf(kChunk);
    uint64_t done = 0;
    // No percentage equals -1, so the first call prints even at 0%.
    int shown = -1;
    auto progress = [&]() {
      if (o_.noProgress || o_.noFileList) return;
      // Whole percent, rounded down: 65536 of 1048576 bytes give 6. An empty file counts as
      // complete, which also avoids a division by zero.
      const int pct = size ? static_cast<int>(done * 100 / size) : 100;
      // Writes each value once; a 1 GiB file has 16384 chunks but at most 101 percentages.
      if (pct == shown) return;
      shown = pct;
      char text[16];
      // The leading '\r' returns to the start of the line, so a console overwrites the older
      // percentage.
      std::snprintf(text, sizeof text, "\r%3d%%", pct);
      sink_.write(text);
    };
    progress();
    while (done < size) {
      // The last read asks for the remainder only: 100000 bytes are read as 65536 and 34464.
      in.read(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(kChunk, size - done)));
      const auto n = in.gcount();
      if (n <= 0 || !out.write(buf.data(), n)) return false;
      done += static_cast<uint64_t>(n);
      // Makes the target file grow chunk by chunk for an observer. A flush that fails leaves the
      // stream bad, so the next write, or the final flush, returns false.
      out.flush();
      progress();
      if (paceMs_ > 0) ::usleep(static_cast<useconds_t>(paceMs_) * 1000);
    }
    if (size == 0) progress();
    return static_cast<bool>(out.flush());
  }

  // Only logs and waits; no pass tries the copy again. The file is counted as failed once, after
  // the last pass.
  void fail(const std::string& src) {
    for (int attempt = 0;; ++attempt) {
      char stamp[32];
      const time_t t = ::time(nullptr);
      struct tm tm {};
      localtime_r(&t, &tm);
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
      sink_.write(std::string("\n") + stamp + " ERROR 5 (0x00000005) Copying File " + src + "\nAccess is denied.\n");
      // Tested after the error is logged, so /R:2 gives three error entries and two waits, and
      // /R:0 one entry and no wait.
      if (attempt >= o_.retries) break;
      sink_.write("Waiting " + std::to_string(o_.waitSeconds) + " seconds... Retrying...\n");
      if (o_.waitSeconds > 0) ::sleep(static_cast<unsigned>(o_.waitSeconds));
    }
    sink_.write("ERROR: RETRY LIMIT EXCEEDED.\n");
    ++counts_.failed;
  }

  // What the destination holds that the source lacks (except what /XD and /XF keep out of the
  // copy) is an extra: logged and counted, and with /MIR or /PURGE deleted.
  void extras(const std::string& src, const std::string& dst, const std::vector<std::string>& files,
              const std::vector<std::string>& dirs) {
    const auto hd = ctx_.hostPath(dst);
    std::error_code ec;
    if (!std::filesystem::is_directory(hd, ec)) return;  // a listing run made no folder
    // Collected first and deleted afterwards, because it is unspecified whether an iterator sees
    // changes made to its folder while it runs.
    std::vector<std::filesystem::directory_entry> gone;
    for (const auto& e : std::filesystem::directory_iterator(hd, ec)) {
      const std::string name = e.path().filename().string();
      const bool dir = e.is_directory(ec) && !e.is_symlink(ec);
      // Compared with entries of the same kind: a target folder with the name of a source file is
      // an extra.
      const auto& list = dir ? dirs : files;
      const bool inSource =
          std::any_of(list.begin(), list.end(), [&](const std::string& n) { return sameText(n, name); });
      // Exclusions are tested with the path the entry would have in the source, so /XD and /XF
      // also protect entries of the target from /PURGE.
      if (inSource || matches(dir ? o_.excludeDirs : o_.excludeFiles, name, joinWindows(src, name))) continue;
      gone.push_back(e);
    }
    for (const auto& e : gone) {
      const std::string name = e.path().filename().string();
      const bool dir = e.is_directory(ec);
      // Counted even when the log hides it. An extra folder counts as one, whatever it holds.
      ++counts_.extras;
      if (!o_.noFileList || dir)
        sink_.write("\t" +
                    std::string(o_.noClass ? ""
                                : dir      ? "*EXTRA Dir "
                                           : "*EXTRA File") +
                    "\t\t" + (dir ? pad(0) : sizeText(e.file_size(ec))) + "\t" + joinWindows(dst, name) +
                    (dir ? "\\" : "") + "\n");
      // Takes a folder with all its contents. With /L the extra is reported and kept, even under
      // /MIR.
      if (o_.purge && !o_.listOnly) std::filesystem::remove_all(e.path(), ec);
    }
  }

  Context& ctx_;
  Options o_;
  Sink& sink_;
  Counts counts_;
  int paceMs_ = 0;
  bool damage_ = false;
};

// The index is the argument's position counted from 1, as the message shows it. Ends the run with
// the fatal code.
int invalid(Context& ctx, size_t index, const std::string& arg) {
  print("\nERROR : Invalid Parameter #" + std::to_string(index) + " : \"" + arg + "\"\n\n", stdout);
  print("       Simple Usage :: ROBOCOPY source destination /MIR\n", stdout);
  return exitWith(ctx, kFatal);
}

// Turns a bare "D:" into "D:\", the root of the drive; other paths pass unchanged.
std::string root(std::string path) {
  if (path.size() == 2 && path[1] == ':') path += "\\";
  return path;
}

}  // namespace

// Reads all arguments before it acts, so a wrong option ends the run before a log is opened or a
// file touched. Then come the log, the header, the check of the source, the copy and the summary.
int robocopyMain(Context& ctx) {
  const auto& a = ctx.args;
  std::vector<std::string> plain;
  Options o;
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string s = lower(a[i]);
    if (s.empty() || s[0] != '/') {
      plain.push_back(a[i]);
      continue;
    }
    o.optionText += a[i] + " ";
    // Finds the prefix in the lowered text but cuts the value from the argument as typed:
    // "/LOG:D:\Run.txt" gives "D:\Run.txt" with its capitals.
    auto value = [&](const char* prefix) {
      return s.rfind(prefix, 0) == 0 ? std::optional<std::string>(a[i].substr(std::strlen(prefix))) : std::nullopt;
    };
    if (s == "/s") {
      o.subdirs = true;
    } else if (s == "/e") {
      o.subdirs = o.empty = true;
    } else if (s == "/mir") {
      o.subdirs = o.empty = o.purge = true;
    } else if (s == "/purge") {
      o.purge = true;
    } else if (s == "/xd" || s == "/xf") {
      auto& list = s == "/xd" ? o.excludeDirs : o.excludeFiles;
      // Takes every word up to the next option: "/XD a b /NP" excludes a and b. Source and
      // destination must therefore not directly follow such a list, or they become part of it.
      while (i + 1 < a.size() && !a[i + 1].empty() && a[i + 1][0] != '/') {
        list.push_back(a[++i]);
        o.optionText += a[i] + " ";
      }
    } else if (auto v = value("/log+:")) {
      o.log = *v, o.appendLog = true;
    } else if (auto v2 = value("/log:")) {
      o.log = *v2, o.appendLog = false;
    } else if (auto w = value("/w:")) {
      o.waitSeconds = std::atoi(w->c_str());
    } else if (auto r = value("/r:")) {
      // atoi makes 0 of a value without digits, so "/R:x" means no retries.
      o.retries = std::atoi(r->c_str());
    } else if (s == "/tee") {
      o.tee = true;
    } else if (s == "/np") {
      o.noProgress = true;
    } else if (s == "/ndl") {
      o.noDirList = true;
    } else if (s == "/nfl") {
      o.noFileList = true;
    } else if (s == "/njh") {
      o.noHeader = true;
    } else if (s == "/njs") {
      o.noSummary = true;
    } else if (s == "/nc") {
      o.noClass = true;
    } else if (s == "/fp") {
      o.fullPath = true;
    } else if (s == "/l") {
      o.listOnly = true;
    } else if (s == "/b" || s == "/zb" || s == "/z" || s == "/copyall" || s == "/sl" || s == "/sj" || s == "/eta" ||
               s == "/bytes" || s == "/ns" || s == "/v" || s.rfind("/mt", 0) == 0 || s.rfind("/copy:", 0) == 0 ||
               s.rfind("/dcopy:", 0) == 0) {
      // Copy details that the simulated file systems do not keep apart.
    } else {
      return invalid(ctx, i + 1, a[i]);
    }
  }
  if (plain.size() < 2) return invalid(ctx, plain.size() + 1, plain.empty() ? "" : plain.back());
  if (plain.size() > 2) return invalid(ctx, 3, plain[2]);  // file specs are not used by the program
  const std::string src = root(plain[0]), dst = root(plain[1]);

  Sink sink;
  // Opened before the header, so that the header and a missing source are recorded in the log. A
  // log that cannot be opened is reported through print instead.
  if (!o.log.empty() && !sink.open(ctx.hostPath(o.log), o.appendLog)) {
    print("\nERROR 3 (0x00000003) Opening Log File " + o.log + "\nThe system cannot find the path specified.\n");
    return exitWith(ctx, kFatal);
  }
  sink.tee(o.tee);
  if (!o.noHeader)
    sink.write(
        "\n-------------------------------------------------------------------------------\n"
        "   ROBOCOPY     ::     Robust File Copy for Windows                              \n"
        "-------------------------------------------------------------------------------\n\n  Started : " +
        nowText() + "\n   Source : " + src + "\n     Dest : " + dst + "\n\n    Files : *.*\n\n  Options : " +
        o.optionText + "\n\n------------------------------------------------------------------------------\n\n");
  std::error_code ec;
  // A source that is a file is refused here like a missing one.
  if (!std::filesystem::is_directory(ctx.hostPath(src), ec)) {
    sink.write("\nERROR 2 (0x00000002) Accessing Source Directory " + src +
               "\nThe system cannot find the file specified.\n");
    return exitWith(ctx, kFatal);
  }
  Copier copier(ctx, o, sink);
  copier.tree(src, dst, true);
  if (!o.noSummary) copier.summary();
  return exitWith(ctx, static_cast<uint32_t>(copier.exitCode()));
}

}  // namespace standin
