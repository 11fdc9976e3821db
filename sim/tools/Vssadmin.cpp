// vssadmin: lists and deletes the machine's shadow copies (list shadows, delete shadows with
// /shadow=, /for=, /all, /oldest and /quiet), in vssadmin's layout.
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "StandIn.h"
#include "sim/Machine.h"
#include "sim/Shadows.h"
#include "sim/Volume.h"

namespace standin {

namespace {

constexpr char kBanner[] =
    "vssadmin 1.1 - Volume Shadow Copy Service administrative command-line tool\n"
    "(C) Copyright 2001-2013 Microsoft Corp.\n\n";
constexpr char kNoItems[] = "No items found that satisfy the query.\n";

struct Options {
  std::string shadow;  // /shadow=
  std::string forVolume;
  bool all = false;
  bool oldest = false;
  bool quiet = false;
  bool bad = false;
};

Options options(const std::vector<std::string>& args, size_t from) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string a = args[i];
    const auto eq = a.find('=');
    const std::string key = lower(a.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
    if (key == "/shadow" && eq != std::string::npos)
      o.shadow = value;
    else if (key == "/for" && eq != std::string::npos)
      o.forVolume = value;
    else if (key == "/all" && eq == std::string::npos)
      o.all = true;
    else if (key == "/oldest" && eq == std::string::npos)
      o.oldest = true;
    else if (key == "/quiet" && eq == std::string::npos)
      o.quiet = true;
    else
      o.bad = true;
  }
  return o;
}

// "{8-4-4-4-12}" of hexadecimal digits, braces required.
bool wellFormedId(const std::string& id) {
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

int error(Context& ctx, const std::string& text, int code) {
  print(std::string(kBanner) + "Error: " + text + "\n");
  return exitWith(ctx, static_cast<uint32_t>(code));
}

// "12/13/2026 5:30:01 PM", as the tool writes a time in the US English locale.
std::string creationTime(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, hour,
                tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string typeName(int32_t attributes) {
  // The context's own bits, without what a requester may add to it.
  switch (attributes & ~(0x2 | 0x800000 | 0x2000000)) {
    case 0x10:
      return "FileShareBackup";
    case 0x19:
      return "DataVolumeRollback";
    case 0x9:
      return "ApplicationRollback";
    case 0x1d:
      return "ClientAccessible";
    case 0xd:
      return "ClientAccessibleWriters";
    default:
      return "Backup";
  }
}

std::string attributeNames(int32_t a) {
  std::string out = (a & 0x1) ? "Persistent" : "Nonpersistent";
  if (a & 0x4) out += ", Client-accessible";
  out += (a & 0x8) ? ", No auto release" : ", Auto release";
  if (a & 0x10) out += ", No writers";
  out += ", Differential";
  if (!(a & 0x2)) out += ", Auto recovered";
  return out;
}

bool forMatches(sim::Machine& m, const sim::ShadowCopy& s, const std::string& forVolume) {
  if (forVolume.empty()) return true;
  std::string path = forVolume;
  if (path.size() == 2 && path[1] == ':') path += '\\';
  const auto v = sim::volumeForPath(m, path);
  return v && v->guid == s.volumeGuid;
}

int listShadows(Context& ctx, const Options& o) {
  if (o.bad || o.all || o.oldest || o.quiet) return error(ctx, "Invalid option value.", 1);
  if (!o.shadow.empty() && !wellFormedId(o.shadow)) return error(ctx, "Invalid option value.", 1);
  auto m = ctx.machine();
  if (!m) return error(ctx, "Unexpected failure: The system cannot find the file specified.", 2);
  // Grouped by snapshot set, in the order the sets were made.
  std::vector<std::string> sets;
  std::map<std::string, std::vector<sim::ShadowCopy>> bySet;
  for (const auto& s : sim::listShadowCopies(m->stateDir())) {
    if (!o.shadow.empty() && !sameText(s.id, o.shadow)) continue;
    if (!forMatches(*m, s, o.forVolume)) continue;
    if (!bySet.count(s.setId)) sets.push_back(s.setId);
    bySet[s.setId].push_back(s);
  }
  std::string out = kBanner;
  if (sets.empty()) {
    print(out + kNoItems);
    return exitWith(ctx, 1);
  }
  for (const auto& set : sets) {
    const auto& list = bySet[set];
    out += "Contents of shadow copy set ID: " + set + "\n";
    out += "   Contained " + std::to_string(list.front().setCount) +
           " shadow copies at creation time: " + creationTime(list.front().created) + "\n";
    for (const auto& s : list) {
      const std::string letter =
          s.mountPoint.size() == 3 && s.mountPoint[1] == ':' ? "(" + s.mountPoint.substr(0, 2) + ")" : "";
      out += "      Shadow Copy ID: " + s.id + "\n";
      out += "         Original Volume: " + letter + s.volumeName + "\n";
      out += "         Shadow Copy Volume: " + sim::shadowDevicePath(s.number) + "\n";
      out += "         Originating Machine: " + s.machineName + "\n";
      out += "         Service Machine: " + s.machineName + "\n";
      out += "         Provider: 'Microsoft Software Shadow Copy provider 1.0'\n";
      out += "         Type: " + typeName(s.attributes) + "\n";
      out += "         Attributes: " + attributeNames(s.attributes) + "\n\n";
    }
  }
  print(out);
  return 0;
}

int deleteShadows(Context& ctx, const Options& o) {
  const int chosen = (o.shadow.empty() ? 0 : 1) + (o.all ? 1 : 0) + (o.oldest ? 1 : 0);
  if (o.bad || chosen != 1 || (o.oldest && o.forVolume.empty()) || (!o.shadow.empty() && !wellFormedId(o.shadow)))
    return error(ctx, "Invalid option value.", 1);
  auto m = ctx.machine();
  if (!m) return error(ctx, "Unexpected failure: The system cannot find the file specified.", 2);
  std::vector<sim::ShadowCopy> doomed;
  for (const auto& s : sim::listShadowCopies(m->stateDir())) {
    if (!o.shadow.empty() && !sameText(s.id, o.shadow)) continue;
    if (!forMatches(*m, s, o.forVolume)) continue;
    doomed.push_back(s);
    if (o.oldest) break;
  }
  if (doomed.empty()) {
    print(std::string(kBanner) + kNoItems);
    return exitWith(ctx, 1);
  }
  std::string out = kBanner;
  if (!o.quiet) {
    print(out + "Do you really want to delete " + std::to_string(doomed.size()) + " shadow copies (Y/N): [N]? ");
    out.clear();
    std::string answer;
    ctx.readLine(answer);
    if (answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
      print("\n");
      return 0;
    }
  }
  size_t deleted = 0;
  for (const auto& s : doomed)
    if (sim::deleteShadowCopy(m->stateDir(), s.id)) ++deleted;
  if (!o.quiet) out += "\nSuccessfully deleted " + std::to_string(deleted) + " shadow copies.\n";
  print(out);
  return deleted == doomed.size() ? 0 : exitWith(ctx, 2);
}

}  // namespace

int vssadminMain(Context& ctx) {
  const auto& a = ctx.args;
  if (a.size() >= 2 && sameText(a[0], "list") && sameText(a[1], "shadows")) return listShadows(ctx, options(a, 2));
  if (a.size() >= 2 && sameText(a[0], "delete") && sameText(a[1], "shadows")) return deleteShadows(ctx, options(a, 2));
  return error(ctx, "Invalid command.", 1);
}

}  // namespace standin
