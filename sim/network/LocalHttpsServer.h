// A small HTTPS server on the loopback interface: the server of the tests of the program's
// downloads and posts, and the maker's server of the simulated machine (sim/network/MakerServer.h).
// Its certificate is issued when it starts (openssl) by a certificate authority of its own. A
// trusted server adds that authority to the process's default SSL configuration, so the program's
// own certificate checks pass without ignoring any error; an untrusted one does not, so they fail.
// An installed one's authority is trusted by no process on its own: it is for the simulated
// machine's store of trusted roots (sim/network/MachineRoots.h).
//
//   sim::LocalHttpsServer server;                          // listening on 127.0.0.1, trusted
//   server.serve("/software/a.xml", {200, "<xml/>"});
//   server.serve("/slow", LocalHttpsServer::Reply::slow(body, 1024, 20));
//   server.serve("/old", LocalHttpsServer::Reply::redirect(302, "/new"));  // also 204, cut bodies
//   with or without a length, and a stall before the first byte (stall(body, 0))
//   QUrl u = server.url("/software/a.xml");                 // https://localhost:<port>/software/a.xml
//   ... server.requests() lists what arrived (method, path, headers, body).
//
// It runs on the thread that made it; a test lets it work by running the event loop (QSignalSpy::wait).
// One request per connection; every answer closes the connection.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QSslSocket;

namespace sim {

class LocalHttpsServer : public QTcpServer {
  Q_OBJECT
 public:
  enum class Trust { Trusted, Untrusted, Installed };

  struct Request {
    QByteArray method;
    QByteArray path;                       // with its query, as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };

  struct Reply {
    // How the body goes out.
    enum class Pace {
      Whole,   // at once
      Slow,    // `chunk` bytes every `intervalMs`
      CutOff,  // Content-Length of the whole body, then `cutAfter` bytes and the connection closes
      Stall,   // Content-Length of the whole body, then `cutAfter` bytes and silence (connection kept)
    };
    int status = 200;
    QByteArray body;
    Pace pace = Pace::Whole;
    int chunk = 0;
    int intervalMs = 0;
    qint64 cutAfter = 0;
    bool sendLength = true;  // false: no Content-Length, the body ends with the connection
    QByteArray location;     // a Location header (redirects)
    QByteArray contentType = "application/octet-stream";

    Reply() = default;
    Reply(int status, QByteArray body) : status(status), body(std::move(body)) {}
    static Reply slow(QByteArray body, int chunk, int intervalMs);
    static Reply cutOff(QByteArray body, qint64 after);
    static Reply stall(QByteArray body, qint64 after);
    // A 301, 302 or 307 to `to` with a short page.
    static Reply redirect(int status, const QByteArray& to);
    // The body without a Content-Length, the connection closed after `after` bytes.
    static Reply cutWithoutLength(QByteArray body, qint64 after);
  };

  explicit LocalHttpsServer(Trust trust = Trust::Trusted, QObject* parent = nullptr);
  ~LocalHttpsServer() override;

  // Empty when the server listens; otherwise why it could not (no openssl, no port...).
  QString error() const { return error_; }
  // "localhost:<port>": what a host setting of the program takes.
  QString hostAndPort() const;
  QUrl url(const QString& path) const;

  // Answers for a path (without the query); unknown paths get 404.
  void serve(const QString& path, const Reply& reply);
  // Computes the answer per request instead (takes precedence over serve()).
  void setHandler(std::function<Reply(const Request&)> handler) { handler_ = std::move(handler); }

  // The TLS versions the server accepts (TLS 1.2 or later unless set).
  void setProtocol(QSsl::SslProtocol protocol) { protocol_ = protocol; }

  // Connections the server holds open: a client that ends a transfer closes its connection.
  int openConnections() const { return pending_.size(); }

  QList<Request> requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  QSslCertificate caCertificate() const { return ca_; }

 signals:
  void requestReceived();
  void connectionClosed();

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  void onReadable(QSslSocket* socket);
  void answer(QSslSocket* socket, const Request& request);
  void sendPaced(QSslSocket* socket, const Reply& reply, qint64 offset);

  QString error_;
  QSslCertificate ca_;
  QSslCertificate certificate_;
  QSslKey key_;
  QMap<QString, Reply> replies_;
  std::function<Reply(const Request&)> handler_;
  QList<Request> requests_;
  QMap<QSslSocket*, QByteArray> pending_;
  QSsl::SslProtocol protocol_ = QSsl::TlsV1_2OrLater;
};

}  // namespace sim
