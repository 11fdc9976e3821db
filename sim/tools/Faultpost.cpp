// Faultpost.exe: the crash uploader that the crash-handler library starts beside itself, with
// --t title, --p icon path, --u server address, --d crash database folder, --e true and
// --l language, read between the " --x " markers of its whole command line (values with blanks
// arrive unquoted and whole).
//
// For each pending report of the --d database it writes the report's main archive
// "<Temp>\Velmora\CrashData\<uuid>.zip" (dump and metadata) and, when the report's
// "supplementalPath-N" annotations name files that exist, "<uuid>-supplemental.zip"; it posts
// them in one multipart request to the --u address and moves the report to the completed ones on
// a 2xx answer. Only loopback addresses are contacted (127.0.0.0/8, ::1, "localhost"): any other
// host ends it before a connection is made, so no report can leave the machine. HTTPS only; the
// server's certificate must chain to an authority of the default store (SSL_CERT_FILE).
//
// Exit codes: 0 every report uploaded (or none pending), 1 bad options, 2 no database there,
// 3 an address that is refused, 4 an archive or an upload failed (those reports stay pending).
// Faults: "ignore" keeps the reports pending (nothing written, nothing sent); "damage" holds the
// first main archive open and keeps running until someone ends the process.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "StandIn.h"
#include "platform/Platform.h"
#include "sim/CrashDatabase.h"
#include "sim/HeldFiles.h"
#include "sim/StandIns.h"
#include "sim/UploaderOptions.h"

namespace standin {

namespace {

constexpr int kBadOptions = 1;
constexpr int kNoDatabase = 2;
constexpr int kRefusedAddress = 3;
constexpr int kUploadFailed = 4;
constexpr int kNetworkTimeoutSeconds = 60;

struct Address {
  std::string host;  // without brackets
  std::string port = "443";
  std::string path = "/";
};

// "https://host[:port][/path]"; nullopt for anything else.
std::optional<Address> parseAddress(const std::string& url) {
  const std::string scheme = "https://";
  if (url.size() <= scheme.size() || !sameText(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Address a;
  if (slash != std::string::npos) a.path = rest.substr(slash);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    const size_t colon = authority.find(':');
    a.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (a.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int port = std::stoi(portText);
    if (port < 1 || port > 65535) return std::nullopt;
    a.port = portText;
  }
  return a;
}

bool loopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return false;
}

// Whether the host is a loopback one, decided from its text alone: no name is looked up.
bool loopbackHost(const std::string& host) {
  if (sameText(host, "localhost")) return true;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return loopbackAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return loopbackAddress(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

// A connected socket to a loopback address of the host, or -1.
int connectLoopback(const Address& a) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // "localhost" is the loopback interface whatever the resolver says.
  const std::string host = sameText(a.host, "localhost") ? "127.0.0.1" : a.host;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), a.port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    if (!loopbackAddress(ai->ai_addr)) continue;
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv{kNetworkTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

struct SslDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

// Posts `body` over HTTPS; the answer's status code, or nullopt when no answer came.
std::optional<int> post(const Address& a, const std::string& contentType, const std::string& body, std::string& why) {
  std::unique_ptr<SSL_CTX, SslDeleter> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return why = "no TLS context", std::nullopt;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(context.get());  // SSL_CERT_FILE names the trusted authorities
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const int fd = connectLoopback(a);
  if (fd < 0) return why = "cannot connect to " + a.host + ":" + a.port, std::nullopt;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
  const bool numeric =
      a.host.find_first_not_of("0123456789.") == std::string::npos || a.host.find(':') != std::string::npos;
  bool ready = ssl && SSL_set_fd(ssl.get(), fd) == 1;
  if (ready && numeric) {
    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), a.host.c_str()) == 1;
  } else if (ready) {
    SSL_set_tlsext_host_name(ssl.get(), a.host.c_str());
    ready = SSL_set1_host(ssl.get(), a.host.c_str()) == 1;
  }
  if (!ready || SSL_connect(ssl.get()) != 1) {
    const unsigned long error = ERR_get_error();
    const char* reason = error ? ERR_reason_error_string(error) : nullptr;
    why = std::string("TLS connection failed: ") + (reason ? reason : "unknown");
    ::close(fd);
    return std::nullopt;
  }
  const bool defaultPort = a.port == "443";
  const std::string hostHeader =
      (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + (defaultPort ? "" : ":" + a.port);
  std::string request = "POST " + a.path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\nUser-Agent: Faultpost\r\n" +
                        "Content-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    const int n = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // The status line is all that matters.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 8192) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  SSL_shutdown(ssl.get());
  ::close(fd);
  if (sent < request.size()) return why = "the request could not be sent", std::nullopt;
  // "HTTP/1.1 200 OK"
  const size_t blank = answer.find(' ');
  if (answer.rfind("HTTP/", 0) != 0 || blank == std::string::npos || answer.size() < blank + 4)
    return why = "no answer from the server", std::nullopt;
  const std::string code = answer.substr(blank + 1, 3);
  if (code.find_first_not_of("0123456789") != std::string::npos) return why = "a malformed answer", std::nullopt;
  return std::stoi(code);
}

// A zip archive of the given files (name in the archive, host file); false when it could not be
// written completely (nothing of it stays then).
bool writeArchive(const std::filesystem::path& archive,
                  const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) return false;
  for (const auto& [name, file] : files) {
    zip_source_t* source = zip_source_file(z, file.c_str(), 0, -1);
    if (!source || zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      if (source) zip_source_free(source);
      zip_discard(z);
      std::error_code ec;
      std::filesystem::remove(archive, ec);
      return false;
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    return false;
  }
  return true;
}

std::string readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void addPart(std::string& body, const std::string& boundary, const std::string& name, const std::string& fileName,
             const std::string& type, const std::string& content) {
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (!fileName.empty()) body += "; filename=\"" + fileName + "\"";
  body += "\r\nContent-Type: " + type + "\r\n\r\n" + content + "\r\n";
}

}  // namespace

int faultpostMain(Context& ctx) {
  auto options = sim::uploaderOptions(ctx.commandLine);
  if (!options.count("d") || options["d"].empty()) {
    print("Faultpost: no crash database (--d)\n", stderr);
    return kBadOptions;
  }
  const auto address = parseAddress(options["u"]);
  if (!address) {
    print("Faultpost: not an https address: '" + options["u"] + "'\n", stderr);
    return kRefusedAddress;
  }
  if (!loopbackHost(address->host)) {
    print("Faultpost: refusing to send crash reports to " + address->host + "\n", stderr);
    return kRefusedAddress;
  }
  const auto database = sim::CrashDatabase::open(ctx.hostPath(options["d"]), false);
  if (!database) {
    print("Faultpost: no crash database in " + options["d"] + "\n", stderr);
    return kNoDatabase;
  }
  if (sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Ignore)) return 0;

  const auto temp = platform::getEnv("TEMP");
  const std::filesystem::path archives = ctx.hostPath((temp ? *temp : std::string()) + "\\Velmora\\CrashData");
  std::error_code ec;
  std::filesystem::create_directories(archives, ec);
  int result = 0;
  for (const auto& report : database->pending()) {
    const auto mainArchive = archives / (report.uuid + ".zip");
    const auto supplementalArchive = archives / (report.uuid + "-supplemental.zip");
    if (!writeArchive(mainArchive,
                      {{report.uuid + ".dmp", report.dumpFile}, {report.uuid + ".meta", report.metadataFile}})) {
      print("Faultpost: cannot write " + mainArchive.string() + "\n", stderr);
      result = kUploadFailed;
      continue;
    }
    if (sim::takeStandInFault(ctx.stateDir, ctx.name, sim::StandInFault::Kind::Damage)) {
      // Open for as long as this process runs, as an upload in progress keeps it.
      std::ifstream held(mainArchive, std::ios::binary);
      sim::holdFile(ctx.stateDir, ::getpid(), mainArchive);
      while (true) ::pause();
    }

    std::vector<std::pair<std::string, std::filesystem::path>> supplemental;
    const auto annotations = report.metadata.value("annotations", nlohmann::json::object());
    for (size_t i = 0;; ++i) {
      const auto it = annotations.find("supplementalPath-" + std::to_string(i));
      if (it == annotations.end() || !it->is_string()) break;
      const auto file = ctx.hostPath(it->get<std::string>());
      if (std::filesystem::is_regular_file(file, ec))
        supplemental.emplace_back(std::to_string(i) + "-" + file.filename().string(), file);
    }
    const bool withSupplemental = !supplemental.empty() && writeArchive(supplementalArchive, supplemental);

    std::random_device random;
    const std::string boundary = "faultpost-" + std::to_string(random()) + std::to_string(random());
    std::string body;
    addPart(body, boundary, "uuid", "", "text/plain", report.uuid);
    if (auto v = options.find("t"); v != options.end())
      addPart(body, boundary, "application", "", "text/plain", v->second);
    addPart(body, boundary, "report", report.uuid + ".zip", "application/zip", readWhole(mainArchive));
    if (withSupplemental)
      addPart(body, boundary, "supplemental", report.uuid + "-supplemental.zip", "application/zip",
              readWhole(supplementalArchive));
    body += "--" + boundary + "--\r\n";

    std::string why;
    const auto status = post(*address, "multipart/form-data; boundary=" + boundary, body, why);
    if (!status || *status < 200 || *status > 299) {
      print("Faultpost: upload of " + report.uuid + " failed: " + (status ? "HTTP " + std::to_string(*status) : why) +
                "\n",
            stderr);
      result = kUploadFailed;
      continue;
    }
    if (!database->markCompleted(report.uuid)) result = kUploadFailed;
  }
  return result;
}

}  // namespace standin
