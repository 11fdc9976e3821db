// crashpad_handler: the crash handler program that the crash kit's client starts for a process.
// Options: --database=<folder>, --metrics-dir=<folder>, --url=<address> (never used: this handler
// does not upload), one --annotation=<key>=<value> per start annotation, --attachment=<file>, and
// the client's extra arguments, all kept in the journal.
//
// The client's pipes are its standard input and output. It says "ready" once its database is
// open, then answers each dump request (a 32-bit length and the request) with "ok <uuid>" after
// writing a pending report, or "failed <why>". It ends when its input ends, that is when the
// client or the process it serves has gone.
//
// Faults: "hang" (never ready), "no start" (the process is not created), "damage" (a report that
// cannot be written: every request is answered with failure).
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "StandIn.h"
#include "sim/CrashDatabase.h"
#include "sim/Minidump.h"
#include "sim/StandIns.h"

namespace standin {

namespace {

constexpr uint32_t kMaxRequest = 4u << 20;

bool readExactly(int fd, void* to, size_t n) {
  auto* p = static_cast<uint8_t*>(to);
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void answer(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool option(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int crashpadHandlerMain(Context& ctx) {
  std::string database, url, metrics, value;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> attachments, extra;
  for (const auto& a : ctx.args) {
    if (option(a, "--database", database) || option(a, "--url", url) || option(a, "--metrics-dir", metrics)) continue;
    if (option(a, "--annotation", value)) {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        print("crashpad_handler: bad annotation '" + value + "'\n", stderr);
        return 1;
      }
      annotations[value.substr(0, eq)] = value.substr(eq + 1);
      continue;
    }
    if (option(a, "--attachment", value)) {
      attachments.push_back(value);
      continue;
    }
    extra.push_back(a);
  }
  if (database.empty()) {
    print("crashpad_handler: --database is required\n", stderr);
    return 1;
  }
  const auto db = sim::CrashDatabase::open(ctx.hostPath(database), true);
  if (!db) {
    print("crashpad_handler: cannot open the database " + database + "\n", stderr);
    return 1;
  }
  answer("ready");

  while (true) {
    uint32_t size = 0;
    if (!readExactly(0, &size, sizeof size)) return 0;  // the client is gone
    if (size > kMaxRequest) return 1;
    std::vector<uint8_t> frame(size);
    if (!readExactly(0, frame.data(), frame.size())) return 0;
    sim::DumpRequest r;
    if (!sim::decodeDumpRequest(frame, r)) {
      answer("failed bad request");
      continue;
    }
    if (sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Damage)) {
      answer("failed cannot write the report");
      continue;
    }
    const auto now = std::time(nullptr);
    nlohmann::json meta = {
        {"annotations", annotations},
        {"simpleAnnotations", r.simpleAnnotations},
        {"exception",
         {{"code", r.exceptionCode},
          {"flags", r.exceptionFlags},
          {"address", r.exceptionAddress},
          {"thread", r.threadId}}},
        {"processId", r.processId},
        {"withoutCrash", r.withoutCrash},
        {"created", static_cast<int64_t>(now)},
        {"attachments", attachments},
        {"handlerArguments", extra},
    };
    const auto uuid = db->addPending(meta, sim::writeMinidump(r, static_cast<uint32_t>(now)));
    answer(uuid ? "ok " + *uuid : "failed cannot write the report");
  }
}

}  // namespace standin
