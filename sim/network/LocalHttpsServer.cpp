/*
 * Answers HTTPS requests on the loopback interface with fixed or computed replies, under
 * certificates that openssl makes at run time. The constructor takes its credentials from a cache
 * shared by the process, then listens. incomingConnection starts TLS on each socket and gives it a
 * buffer in pending_; onReadable fills that buffer until a request is whole, and answer sends the
 * reply at its pace. An entry in pending_ means the connection is still open, so the delayed steps
 * of sendPaced check it before they write.
 */
#include "LocalHttpsServer.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <memory>

namespace sim {

namespace {

// When error is not empty, the certificates and the key may be null and must not be used.
struct Credentials {
  QSslCertificate ca;
  QSslCertificate certificate;
  QSslKey key;
  QString error;
};

// Blocks for up to 60000 ms. A failed start, a timeout, a crash and a nonzero exit code all give
// false, with the openssl subcommand and its stderr text in error.
bool runOpenssl(const QString& folder, const QStringList& arguments, QString* error) {
  QProcess p;
  p.setWorkingDirectory(folder);
  // The stand-in layer points PATH at its Windows tools; the host's tools are in its own PATH.
  const QString hostPath = qEnvironmentVariable("QSTEN2_HOST_PATH", qEnvironmentVariable("PATH"));
  const QString openssl =
      QStandardPaths::findExecutable(QStringLiteral("openssl"), hostPath.split(QLatin1Char(':'), Qt::SkipEmptyParts));
  p.start(openssl.isEmpty() ? QStringLiteral("openssl") : openssl, arguments);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *error = QStringLiteral("openssl %1 failed: %2")
                 .arg(arguments.value(0), QString::fromLocal8Bit(p.readAllStandardError()));
    return false;
  }
  return true;
}

// A file that cannot be opened gives an empty array, which then parses to a null certificate or
// key; makeCredentials tests for that.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A certificate authority and a server certificate for localhost and 127.0.0.1, valid for 30 days
// (a session of the program on the simulated machine may last a while).
Credentials makeCredentials(const QString& caName) {
  Credentials c;
  // The folder and the private keys in it are deleted on return, so everything needed later is
  // read into memory first.
  QTemporaryDir dir;
  if (!dir.isValid()) {
    c.error = QStringLiteral("no temporary folder");
    return c;
  }
  const QString f = dir.path();
  const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  QFile ext(f + "/server.ext");
  if (!ext.open(QIODevice::WriteOnly) || ext.write("basicConstraints=critical,CA:FALSE\n"
                                                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                   "extendedKeyUsage=serverAuth\n"
                                                   "subjectAltName=DNS:localhost,IP:127.0.0.1\n") < 0) {
    c.error = QStringLiteral("cannot write the extension file");
    return c;
  }
  // QFile buffers its writes; closing puts the whole text on disk before openssl reads it.
  ext.close();
  // The order matters: the authority signs itself, the server makes its key and request, then the
  // authority's key signs that request. The first failure skips the rest and leaves its message in
  // c.error. The host names come from server.ext in the last step, not from the request.
  if (!runOpenssl(
          f,
          QStringList{"req", "-x509"} + ec +
              QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj", "/CN=" + caName, "-addext",
                          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          &c.error) ||
      !runOpenssl(f,
                  QStringList{"req"} + ec +
                      QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"},
                  &c.error) ||
      !runOpenssl(f,
                  {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "2", "-out",
                   "server.crt", "-days", "30", "-extfile", "server.ext"},
                  &c.error))
    return c;
  c.ca = QSslCertificate(readAll(f + "/ca.crt"), QSsl::Pem);
  c.certificate = QSslCertificate(readAll(f + "/server.crt"), QSsl::Pem);
  c.key = QSslKey(readAll(f + "/server.key"), QSsl::Ec, QSsl::Pem);
  if (c.ca.isNull() || c.certificate.isNull() || c.key.isNull()) c.error = QStringLiteral("unreadable certificates");
  return c;
}

// Made once per process and kind: key generation is the slow part.
const Credentials& credentials(LocalHttpsServer::Trust trust) {
  static std::unique_ptr<Credentials> trusted, untrusted, installed;
  auto& slot = trust == LocalHttpsServer::Trust::Trusted     ? trusted
               : trust == LocalHttpsServer::Trust::Untrusted ? untrusted
                                                             : installed;
  // A failed attempt fills the slot too, so later servers of that kind report the same error
  // without running openssl again.
  if (!slot) {
    slot = std::make_unique<Credentials>(makeCredentials(trust == LocalHttpsServer::Trust::Trusted     ? QStringLiteral("Test CA")
                                                         : trust == LocalHttpsServer::Trust::Untrusted ? QStringLiteral("Stranger CA")
                                                                                                       : QStringLiteral("Local Server CA")));
    // Being inside the branch that fills the slot, this adds the authority once, however many
    // trusted servers are made.
    if (trust == LocalHttpsServer::Trust::Trusted && slot->error.isEmpty()) {
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      conf.addCaCertificate(slot->ca);
      QSslConfiguration::setDefaultConfiguration(conf);
    }
  }
  return *slot;
}

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

LocalHttpsServer::Reply LocalHttpsServer::Reply::slow(QByteArray body, int chunk, int intervalMs) {
  Reply r(200, std::move(body));
  r.pace = Pace::Slow;
  r.chunk = chunk;
  r.intervalMs = intervalMs;
  return r;
}

// With a body of 1000 bytes and after = 400, the head announces 1000 but 400 arrive, so the client
// can tell that the transfer broke.
LocalHttpsServer::Reply LocalHttpsServer::Reply::cutOff(QByteArray body, qint64 after) {
  Reply r(200, std::move(body));
  r.pace = Pace::CutOff;
  r.cutAfter = after;
  return r;
}

LocalHttpsServer::Reply LocalHttpsServer::Reply::redirect(int status, const QByteArray& to) {
  Reply r(status, "<html><body>Moved to " + to + "</body></html>");
  r.location = to;
  r.contentType = "text/html";
  return r;
}

// Without a length the close itself marks the end of the body, so the client has no announced size
// to compare with.
LocalHttpsServer::Reply LocalHttpsServer::Reply::cutWithoutLength(QByteArray body, qint64 after) {
  Reply r = cutOff(std::move(body), after);
  r.sendLength = false;
  return r;
}

LocalHttpsServer::Reply LocalHttpsServer::Reply::stall(QByteArray body, qint64 after) {
  Reply r(200, std::move(body));
  r.pace = Pace::Stall;
  r.cutAfter = after;
  return r;
}

LocalHttpsServer::LocalHttpsServer(Trust trust, QObject* parent) : QTcpServer(parent) {
  if (!QSslSocket::supportsSsl()) {
    error_ = QStringLiteral("Qt has no TLS support");
    return;
  }
  const Credentials& c = credentials(trust);
  if (!c.error.isEmpty()) {
    error_ = c.error;
    return;
  }
  ca_ = c.ca;
  certificate_ = c.certificate;
  key_ = c.key;
  // Port 0 lets the system pick a free port, so several servers can run side by side.
  if (!listen(QHostAddress::LocalHost, 0)) error_ = errorString();
}

LocalHttpsServer::~LocalHttpsServer() {
  // Connections still open (a stalled body) end with the server.
  const auto sockets = pending_.keys();
  // abort() can run the disconnected handler, which removes the socket from pending_; the loop
  // therefore walks a copy of the keys. It must happen here, because QObject deletes the child
  // sockets only after pending_ is gone.
  for (QSslSocket* s : sockets) s->abort();
}

QString LocalHttpsServer::hostAndPort() const {
  return QStringLiteral("localhost:%1").arg(serverPort());
}

// The path is appended as it stands, so it must begin with a slash.
QUrl LocalHttpsServer::url(const QString& path) const {
  return QUrl(QStringLiteral("https://") + hostAndPort() + path);
}

void LocalHttpsServer::serve(const QString& path, const Reply& reply) {
  replies_[path] = reply;
}

void LocalHttpsServer::incomingConnection(qintptr descriptor) {
  auto* socket = new QSslSocket(this);
  if (!socket->setSocketDescriptor(descriptor)) {
    delete socket;
    return;
  }
  // Must come before any data arrives, since onReadable ignores sockets without an entry.
  pending_.insert(socket, QByteArray());
  socket->setLocalCertificate(certificate_);
  socket->setPrivateKey(key_);
  socket->setProtocol(protocol_);
  connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadable(socket); });
  connect(socket, &QSslSocket::disconnected, this, [this, socket] {
    pending_.remove(socket);
    // The handler runs inside the socket's own signal, so deletion waits for the event loop.
    socket->deleteLater();
    emit connectionClosed();
  });
  // A client that refuses the certificate drops the connection during the handshake.
  connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), socket,
          [socket](const QList<QSslError>&) { socket->abort(); });
  socket->startServerEncryption();
}

// Runs for each batch of decrypted bytes and returns early until the head and the announced body
// are complete.
void LocalHttpsServer::onReadable(QSslSocket* socket) {
  if (!pending_.contains(socket)) return;
  QByteArray& buffer = pending_[socket];
  buffer += socket->readAll();
  const int headerEnd = buffer.indexOf("\r\n\r\n");
  if (headerEnd < 0) return;
  Request request;
  const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  request.path = first.value(1);
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines[i].indexOf(':');
    // Lines without a name before the colon are skipped, and a repeated header keeps its last
    // value.
    if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  const qint64 length = request.headers.value("content-length", "0").toLongLong();
  // The 4 is the blank line's "\r\n\r\n". With headerEnd = 60 and a length of 10, the request is
  // whole at 74 bytes. A missing or unreadable length counts as 0.
  if (buffer.size() - headerEnd - 4 < length) return;
  request.body = buffer.mid(headerEnd + 4, static_cast<int>(length));
  pending_[socket] = QByteArray();
  // Recorded before the signal, so a listener already finds the request in requests().
  requests_.append(request);
  emit requestReceived();
  answer(socket, request);
}

void LocalHttpsServer::answer(QSslSocket* socket, const Request& request) {
  Reply reply;
  if (handler_) {
    reply = handler_(request);
  } else {
    // Drops the query: "/a.xml?x=1" is looked up as "/a.xml".
    const QString path = QString::fromUtf8(request.path).section('?', 0, 0);
    auto it = replies_.constFind(path);
    reply = it != replies_.constEnd() ? *it : Reply(404, "not found");
  }
  QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
  head += "Content-Type: " + reply.contentType + "\r\n";
  if (!reply.location.isEmpty()) head += "Location: " + reply.location + "\r\n";
  // The size of the full body, even when the pace sends less of it.
  if (reply.sendLength) head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head);
  // HEAD gets the same head as GET but no body, and the connection closes whatever the pace.
  if (request.method == "HEAD") {
    socket->disconnectFromHost();
    return;
  }
  switch (reply.pace) {
    case Reply::Pace::Whole:
      socket->write(reply.body);
      // Closes only after the bytes already written have gone out.
      socket->disconnectFromHost();
      break;
    case Reply::Pace::CutOff:
      socket->write(reply.body.left(static_cast<int>(reply.cutAfter)));
      socket->disconnectFromHost();
      break;
    case Reply::Pace::Stall:
      socket->write(reply.body.left(static_cast<int>(reply.cutAfter)));
      socket->flush();
      break;
    case Reply::Pace::Slow:
      sendPaced(socket, reply, 0);
      break;
  }
}

// Sends one chunk and schedules the next. A body of 2500 bytes with chunk 1024 goes out as 1024,
// 1024 and 452, with two pauses; an empty body closes at once.
void LocalHttpsServer::sendPaced(QSslSocket* socket, const Reply& reply, qint64 offset) {
  if (!pending_.contains(socket)) return;
  const int chunk = reply.chunk > 0 ? reply.chunk : 1;
  socket->write(reply.body.mid(static_cast<int>(offset), chunk));
  const qint64 next = offset + chunk;
  if (next >= reply.body.size()) {
    socket->disconnectFromHost();
    return;
  }
  // The socket may be deleted during the pause, which turns the guard null. The lambda holds its
  // own copy of the reply, as the caller's is gone by then.
  QPointer<QSslSocket> guard(socket);
  QTimer::singleShot(reply.intervalMs, this, [this, guard, reply, next] {
    if (guard) sendPaced(guard, reply, next);
  });
}

}  // namespace sim
