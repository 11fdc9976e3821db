// The library's TCP transport against a real peer on 127.0.0.1: a thread that speaks the frame
// protocol byte by byte through Windows Sockets, every wait of it bounded by a receive time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "myQtSocket/myQtSocket.h"
#include "sim/Clock.h"

namespace {

// Twenty seconds, in milliseconds, for receiving and for sending. It only has to be longer than a
// healthy exchange takes: it is the limit after which a peer's blocked call gives up and its
// thread can be joined.
constexpr DWORD kPeerTimeoutMs = 20000;

// Ties one WSAStartup to one WSACleanup. The fixture holds it as a member, so it is there before a
// test body creates its first socket and goes after the body's sockets are destroyed.
class WinsockProcess {
 public:
  WinsockProcess() {
    WSADATA data;
    // 0x0202 asks for Winsock 2.2. Only a successful start may be paired with a cleanup, so the
    // result is kept for the destructor.
    ok_ = WSAStartup(0x0202, &data) == 0;
  }
  ~WinsockProcess() {
    if (ok_) WSACleanup();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Winsock takes these two options as a DWORD of milliseconds. After the limit recv fails with
// SOCKET_ERROR, which the helpers below treat like a closed connection.
void setTimeouts(SOCKET s) {
  const DWORD ms = kPeerTimeoutMs;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// What arrives of `n` bytes before the other side closes, fails or times out.
std::string recvUpTo(SOCKET s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing. Bytes beyond `n` stay in the socket, so a script
    // can read a 24-byte header and then its data with separate calls even if both arrived
    // together.
    const int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
    const int got = recv(s, buf, want, 0);
    // 0 is an orderly close and a negative value an error or time-out. Either way the bytes read
    // so far are returned, and callers notice the gap by the length.
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Returns once the other side closes, so the client must be closed or reset before the peer's
// thread is joined. The bound of 1 MiB is far above what the tests send this way.
std::string recvUntilClosed(SOCKET s) {
  return recvUpTo(s, 1u << 20);
}

// True only if one call took the whole text.
bool sendText(SOCKET s, const std::string& text) {
  return send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
}

// Builds the 24-byte frame header: tag in bytes 0 to 2, a zero, the type in 4 to 7, the length in
// 8 to 11, and zeros up to the end. Both numbers are little-endian: type 0x13001 becomes 01 30 01
// 00. `tag` must have at least three characters, and a wrong one makes a malformed frame.
std::string header(uint32_t type, int32_t length, const char* tag = "HDR") {
  std::string h(24, '\0');
  std::memcpy(&h[0], tag, 3);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(type >> (8 * i));
    // The length goes through an unsigned type first, so that shifting treats it as plain bits.
    h[8 + i] = static_cast<char>(static_cast<uint32_t>(length) >> (8 * i));
  }
  return h;
}

// Needed after binding to port 0, where the system picks the port and only the socket knows it.
u_short localPort(SOCKET s) {
  sockaddr_in a{};
  int size = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  return ntohs(a.sin_port);
}

// A client without the library, for tests in which the library is the server. Returns
// INVALID_SOCKET if nobody listens; helper calls on that value just fail and yield empty text.
SOCKET connectRaw(u_short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == SOCKET_ERROR) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  setTimeouts(s);
  return s;
}

// A listening socket on 127.0.0.1 and a thread that runs one script against it. The destructor
// joins the thread after closing the listener, so a failed test never leaves it waiting.
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // The port was left at 0, so the system picks a free one; localPort reads it back below.
    bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // The backlog lets a client connect before anyone calls accept. One test relies on this and
    // does both in turn on the same thread.
    listen(listener_, 16);
    setTimeouts(listener_);
    port_ = localPort(listener_);
  }
  // The script uses the listener, so its thread is waited for first and the socket closed
  // afterwards.
  ~Peer() {
    join();
    stopListening();
  }
  // May be called again: the handle is set to INVALID_SOCKET, so the destructor doesn't close it
  // twice after a script has already done so.
  void stopListening() {
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
  u_short port() const { return port_; }
  SOCKET listener() const { return listener_; }

  // One script per Peer: assigning to a std::thread that is still joinable ends the process. The
  // script itself is copied, but what it captures by reference must live until join().
  void run(std::function<void(Peer&)> script) {
    thread_ = std::thread([this, script] { script(*this); });
  }
  // Does nothing the second time, so a test can join early to read the script's results and leave
  // the destructor as it is. Those results may be read only after this call.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  SOCKET acceptOne() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s != INVALID_SOCKET) setTimeouts(s);
    return s;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  u_short port_ = 0;
  std::thread thread_;
};

// The outcome of a call that may throw, copied out so that it outlives the exception object.
struct Thrown {
  bool thrown = false;
  int code = 0;
  std::string text;
};

// The library throws a pointer to an exception on the heap, so the handler has to delete it once
// code and text are copied. Any other exception passes through and fails the test.
template <typename F>
Thrown catchSocket(F&& f) {
  Thrown t;
  try {
    f();
  } catch (myQtSocketException* e) {
    t.thrown = true;
    t.code = e->GetCode();
    t.text = e->GetText();
    delete e;
  }
  return t;
}

std::unique_ptr<myQtTcpSocket> connectedClient(u_short port) {
  auto client = std::make_unique<myQtTcpSocket>(port);
  // Port -1 keeps the port given to the constructor.
  client->Connect("127.0.0.1", -1);
  return client;
}

// A socket the test reads the address of (only the library sees it otherwise).
class AddressProbe : public myQtSocket {
 public:
  using myQtSocket::myQtSocket;
  // In network byte order, as inet_addr returns it, so the two can be compared directly. The port
  // below is converted to host order.
  uint32_t localAddress() const { return m_localAddr.sin_addr.s_addr; }
  u_short localPortNumber() const { return ntohs(m_localAddr.sin_port); }
};

class myQtSocketTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without Winsock.
  void SetUp() override { ASSERT_TRUE(winsock_.ok()); }
  WinsockProcess winsock_;
};

using myQtTcpSocketTest = myQtSocketTest;

TEST_F(myQtSocketTest, ExceptionTakesTheThreadsSocketErrorAndItsSystemText) {
  // Code 0 means "take the thread's last socket error": the text passed in is dropped for the
  // system's. With a code of its own the exception keeps the caller's text and appends the code in
  // brackets.
  WSASetLastError(WSAECONNREFUSED);
  myQtSocketException system(0, "ignored");
  EXPECT_EQ(system.GetCode(), WSAECONNREFUSED);
  EXPECT_STREQ(system.GetText(), "No connection could be made because the target machine actively refused it.\r\n");

  myQtSocketException own(2, "send DATA fail");
  EXPECT_EQ(own.GetCode(), 2);
  EXPECT_STREQ(own.GetText(), "send DATA fail[2]");

  const std::string longText(400, 'x');
  myQtSocketException cut(3, longText.c_str());
  // 259 characters and the terminator fill 260 bytes; longer text is cut, and the bracketed code
  // is lost with it.
  EXPECT_EQ(std::strlen(cut.GetText()), 259u);
}

TEST_F(myQtSocketTest, HostIsReadAsAnAddressFirstAndTheBroadcastAddressIsNeverLookedUp) {
  // The thread's resolver record: a lookup by name would replace it.
  const hostent* before = gethostbyname("localhost");
  ASSERT_NE(before, nullptr);
  // Copied, because the record belongs to the resolver and the next lookup on this thread
  // overwrites it.
  const std::string nameBefore = before->h_name;

  AddressProbe broadcast(7000, "255.255.255.255");
  EXPECT_EQ(broadcast.localAddress(), 0xFFFFFFFFu);
  EXPECT_EQ(broadcast.localPortNumber(), 7000);
  // Checked before the sockets made from names below, whose lookups replace the record.
  EXPECT_EQ(std::string(before->h_name), nameBefore);

  AddressProbe dotted(7001, "10.1.2.3");
  EXPECT_EQ(dotted.localAddress(), inet_addr("10.1.2.3"));
  AddressProbe any(7002);
  // Without a host the address is 0, which means any local interface.
  EXPECT_EQ(any.localAddress(), 0u);
  AddressProbe byName(7003, "localhost");
  EXPECT_EQ(byName.localAddress(), inet_addr("127.0.0.1"));
  // The .invalid domain is reserved and never resolves. The constructor doesn't throw for it; the
  // failure shows only in the address.
  AddressProbe unknown(7004, "no-such-host.invalid");
  EXPECT_EQ(unknown.localAddress(), INADDR_NONE);
}

TEST_F(myQtSocketTest, OptionsAreSetAndReadBack) {
  myQtSocket s(0);
  s.SetReuseAddr(1);
  EXPECT_EQ(s.GetReuseAddr(), 1);
  s.SetReuseAddr(0);
  EXPECT_EQ(s.GetReuseAddr(), 0);
  s.SetKeepAlive(1);
  EXPECT_EQ(s.GetKeepAlive(), 1);
  EXPECT_EQ(s.GetDebug(), 0);

  // A linger time above 0 also switches lingering on, and 0 switches it off. SetLinger(1) after
  // that switches it on with a time of 0.
  s.SetLingerTime(5);
  EXPECT_TRUE(s.IsLinger());
  EXPECT_EQ(s.GetLingerTime(), 5);
  s.SetLingerTime(0);
  EXPECT_FALSE(s.IsLinger());
  s.SetLinger(1);
  EXPECT_TRUE(s.IsLinger());
  EXPECT_EQ(s.GetLingerTime(), 0);

  // The host enlarges the buffers it is given; at least the size asked for is there.
  s.SetSendBuffer(65536);
  EXPECT_GE(s.GetSendBuffer(), 65536);
  s.SetRecvBuffer(32768);
  EXPECT_GE(s.GetRecvBuffer(), 32768);
}

TEST_F(myQtSocketTest, OptionOnAClosedSocketThrowsTheSystemError) {
  myQtSocket s(0);
  s.Close();
  EXPECT_EQ(s.GetSocket(), INVALID_SOCKET);
  // Close() leaves INVALID_SOCKET behind, so the option call fails in the system, and the
  // exception carries that error and its text.
  const Thrown t = catchSocket([&] { s.SetKeepAlive(1); });
  EXPECT_TRUE(t.thrown);
  EXPECT_EQ(t.code, WSAENOTSOCK);
  EXPECT_EQ(t.text, "An operation was attempted on something that is not a socket.\r\n");
}

TEST_F(myQtSocketTest, ModeIsARecordUntilTheFirstSwitch) {
  Peer peer;
  // A socket made from a port is recorded as non-blocking although nothing has been switched.
  // SetNonBlocking acts only when the value differs from the record, so the first call that has an
  // effect is the one with 0.
  myQtTcpSocket client(peer.port());
  EXPECT_EQ(client.IsNonBlocking(), 1);
  client.Connect("127.0.0.1", -1);
  SOCKET server = peer.acceptOne();
  ASSERT_NE(server, INVALID_SOCKET);

  // Recorded as 1, the socket still blocks: a receive waits for the peer's bytes.
  std::thread later([&] {
    // The delay lets Receive start with nothing there: a socket that really didn't block would
    // fail at once instead of returning 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sendText(server, "ab");
  });
  char buf[2] = {};
  EXPECT_EQ(client.Receive(buf, 2), 2);
  later.join();

  client.SetNonBlocking(1);  // same as recorded: nothing happens
  EXPECT_EQ(client.IsNonBlocking(), 1);
  client.SetNonBlocking(0);
  EXPECT_EQ(client.IsNonBlocking(), 0);
  client.SetNonBlocking(1);
  EXPECT_EQ(client.IsNonBlocking(), 1);
  // Both bytes were read above, so nothing is waiting and only a socket truly switched to
  // non-blocking returns at once.
  EXPECT_EQ(recv(client.GetSocket(), buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // A socket wrapped from an existing handle is recorded as blocking, the opposite of one made
  // from a port.
  myQtSocket wrapped(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(wrapped.IsNonBlocking(), 0);
  wrapped.SetNonBlocking(0);
  EXPECT_EQ(wrapped.IsNonBlocking(), 0);
  closesocket(server);
}

TEST_F(myQtSocketTest, RecvAllAsksForAtMost8096BytesACall) {
  // The peer's thread sends from `data`: it must be joined before `data` goes.
  std::string data(20000, '\0');
  // Makes the blocks differ, which a plain repeating pattern might not: byte 0 is 0, while byte
  // 8096 is 56672 + 32 cut to eight bits, 96 + 32 = 128.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  Peer peer;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    sendText(s, data);
    recvUntilClosed(s);
    closesocket(s);
  });
  auto client = connectedClient(peer.port());
  u_long ready = 0;
  // Waits until all 20000 bytes are in the receive buffer, at most 24000 times 5 ms. A peek can
  // only show what has arrived, so with fewer bytes the call sizes would depend on timing.
  for (int i = 0; i < 24000 && ready < data.size(); ++i) {
    ioctlsocket(client->GetSocket(), FIONREAD, &ready);
    if (ready < data.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ready, data.size());

  // Peeking, every call reads from the first byte again: the buffer shows each call's size.
  std::vector<char> peeked(data.size());
  // 20000 bytes take calls of 8096, 8096 and 3808. Each peek starts at the first byte again, so
  // the buffer holds the start of `data` three times, at 0, 8096 and 16192.
  EXPECT_EQ(myQtSocket::RecvAll(client->GetSocket(), peeked.data(), 20000, MSG_PEEK), 20000);
  EXPECT_EQ(std::memcmp(peeked.data(), data.data(), 8096), 0);
  EXPECT_EQ(std::memcmp(peeked.data() + 8096, data.data(), 8096), 0);
  EXPECT_EQ(std::memcmp(peeked.data() + 16192, data.data(), 20000 - 16192), 0);
  EXPECT_NE(std::memcmp(peeked.data() + 8096, data.data() + 8096, 8096), 0);

  std::vector<char> got(data.size());
  // Peeking took nothing out of the socket, so a normal receive still gets all the bytes, this
  // time in order.
  EXPECT_EQ(client->Receive(got.data(), 20000), 20000);
  EXPECT_EQ(std::string(got.data(), got.size()), data);
  client->Close();
}

TEST_F(myQtSocketTest, RecvAllThrowsWhenThePeerClosesEarly) {
  Peer peer;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    sendText(s, std::string(100, 'a'));
    closesocket(s);
  });
  auto client = connectedClient(peer.port());
  std::vector<char> buf(200);
  // Half of the 200 bytes arrive before the close. The call must throw and not return a short
  // count.
  const Thrown t = catchSocket([&] { client->Receive(buf.data(), 200); });
  EXPECT_TRUE(t.thrown);
  peer.join();
}

TEST_F(myQtSocketTest, SendToAGonePeerAnswersAnErrorInsteadOfASignal) {
  Peer peer;
  peer.run([&](Peer& p) { closesocket(p.acceptOne()); });
  auto client = connectedClient(peer.port());
  // The peer has closed its end by the time this returns, before the first send.
  peer.join();
  const std::string block(65536, 'z');
  int rc = 0;
  // The first blocks may still be accepted, because the reset arrives only after something was
  // sent. Hence up to 200 tries, about 13 MB, until one fails.
  for (int i = 0; i < 200 && rc != SOCKET_ERROR; ++i) rc = client->Send(block.data(), 65536);
  EXPECT_EQ(rc, SOCKET_ERROR);
  // Read straight after the failure, before another socket call can replace it.
  const int error = WSAGetLastError();
  EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED) << error;
}

TEST_F(myQtSocketTest, LocalIpIsDottedTextOrEmpty) {
  const std::string ip = myQtSocket::GetLocalIp();
  // A host without a usable address is allowed to give an empty text.
  if (!ip.empty()) {
    EXPECT_NE(inet_addr(ip.c_str()), INADDR_NONE) << ip;
  }
}

TEST_F(myQtTcpSocketTest, ConnectFailuresThrowTheSystemError) {
  // A port that was just free.
  u_short port = 0;
  {
    // Binds to port 0 to get a port number; the end of the block destroys the socket and frees the
    // port, so that connecting to it is refused.
    myQtTcpSocket probe(0, "127.0.0.1");
    probe.Bind();
    port = localPort(probe.GetSocket());
  }
  myQtTcpSocket refused(port);
  Thrown t = catchSocket([&] { refused.Connect("127.0.0.1", -1); });
  EXPECT_TRUE(t.thrown);
  EXPECT_EQ(t.code, WSAECONNREFUSED);

  myQtTcpSocket unknown(port);
  t = catchSocket([&] { unknown.Connect("no-such-host.invalid", 80); });
  EXPECT_TRUE(t.thrown);
  // The exact code depends on the resolver, so only a nonzero one is asked for.
  EXPECT_NE(t.code, 0);
  // The port passed to Connect replaces the constructor's even though the connection failed.
  EXPECT_EQ(unknown.GetPort(), 80u);
}

TEST_F(myQtTcpSocketTest, SendFileWithAckIsAcknowledgedAfterHeaderAndAfterData) {
  Peer peer;
  std::string head, body, after;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    head = recvUpTo(s, 24);
    sendText(s, "end");
    // The data part is 270 bytes: the 260-byte folder field and 10 bytes of file.
    body = recvUpTo(s, 270);
    sendText(s, "end");
    after = recvUntilClosed(s);
    closesocket(s);
  });
  auto client = connectedClient(peer.port());
  char folder[260] = "D:\\images\\";
  // A mark in the last byte, far behind the path's terminator: it arrives only if the whole
  // 260-byte field is sent and not just the text.
  folder[259] = '#';
  // The answer counts the file's bytes only, 10 and not 270.
  EXPECT_EQ(client->SendFile(folder, "0123456789", 10, true), 10);
  // Closing ends the script's last read, and the join then makes its strings ready to compare.
  client->Close();
  peer.join();

  // "HDR", a zero byte, type 13001h, length 270 (10Eh), zeros.
  const std::string expected("HDR\0\x01\x30\x01\x00\x0E\x01\x00\x00\0\0\0\0\0\0\0\0\0\0\0\0", 24);
  EXPECT_EQ(head, expected);
  EXPECT_EQ(body, std::string(folder, 260) + "0123456789");
  EXPECT_TRUE(after.empty());
}

TEST_F(myQtTcpSocketTest, SendFileWithoutAckDoesNotWaitAndNeedsData) {
  Peer peer;
  std::string head, body;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    head = recvUpTo(s, 24);
    // The only "end" this peer sends. A client that waited for a second one after the data would
    // hang here.
    sendText(s, "end");
    body = recvUntilClosed(s);
    closesocket(s);
  });
  auto client = connectedClient(peer.port());
  const char folder[260] = {};
  EXPECT_EQ(client->SendFile(folder, "abc", 3, false), 3);
  // An empty file is refused with code 2 before anything is sent; the 263 bytes counted below are
  // those of the first call alone.
  const Thrown t = catchSocket([&] { client->SendFile(folder, "abc", 0, false); });
  EXPECT_TRUE(t.thrown);
  EXPECT_EQ(t.text, "len>0[2]");
  client->Close();
  peer.join();
  // The type is 0x3001, without the 0x10000 that asks for an acknowledgement after the data. The
  // length is 260 + 3 = 263, or 0x107.
  EXPECT_EQ(head.substr(4, 8), std::string("\x01\x30\x00\x00\x07\x01\x00\x00", 8));
  EXPECT_EQ(body.size(), 263u);
}

TEST_F(myQtTcpSocketTest, SendCommandWithHandlerReceivesTheAnswerFrame) {
  Peer peer;
  std::string head, data, acks;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    head = recvUpTo(s, 24);
    sendText(s, "end");
    data = recvUpTo(s, 4);
    // The answer travels on the same connection as a frame of its own. Its type contains 0x10000,
    // so the client has to acknowledge it twice.
    sendText(s, header(0x10042, 3) + "xyz");
    acks = recvUntilClosed(s);
    closesocket(s);
  });
  struct Seen {
    uint32_t type = 0;
    int32_t length = 0;
    std::string payload;
  } seen;
  // It captures nothing and gets its target through the context pointer. The payload is copied
  // because the test looks at it after the call has returned.
  auto handler = [](void* context, myQtFrameHeader* h, myQtTcpSocket*) {
    auto* s = static_cast<Seen*>(context);
    s->type = h->type;
    s->length = h->length;
    s->payload.assign(h->Payload(), static_cast<size_t>(h->length));
    return 0;
  };
  auto client = connectedClient(peer.port());
  // The result is the number of data bytes sent, not the handler's answer.
  EXPECT_EQ(client->SendCommand(0x55, "data", 4, &seen, handler), 4);
  client->Close();
  peer.join();
  EXPECT_EQ(head, header(0x55, 4));
  EXPECT_EQ(data, "data");
  // The handler sees the type without the acknowledgement flag: 0x10042 arrives as 0x42.
  EXPECT_EQ(seen.type, 0x42u);
  EXPECT_EQ(seen.length, 3);
  EXPECT_EQ(seen.payload, "xyz");
  // One "end" after the answer's header and one after its payload.
  EXPECT_EQ(acks, "endend");
}

TEST_F(myQtTcpSocketTest, HeaderOnlyFramesWaitForEndAndTryOnce) {
  Peer peer;
  std::vector<std::string> heads;
  peer.run([&](Peer& p) {
    SOCKET s = p.acceptOne();
    heads.push_back(recvUpTo(s, 24));
    sendText(s, "end");
    heads.push_back(recvUpTo(s, 24));
    sendText(s, "end");
    heads.push_back(recvUpTo(s, 24));
    sendText(s, "nak");
    // After the wrong answer this collects whatever the client still sends until it closes. It
    // must be nothing, since a header-only frame is not repeated.
    heads.push_back(recvUntilClosed(s));
    closesocket(s);
  });
  auto client = connectedClient(peer.port());
  EXPECT_EQ(client->SendType1001(), 0);
  EXPECT_EQ(client->SendType9002(), 0);
  const Thrown t = catchSocket([&] { client->SendType1001(); });
  EXPECT_TRUE(t.thrown);
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(t.text, "send HDR fail[1]");
  client->Close();
  peer.join();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(heads[0], header(0x1001, 0));
  EXPECT_EQ(heads[1], header(0x9002, 0));
  EXPECT_EQ(heads[2], header(0x1001, 0));
  EXPECT_TRUE(heads[3].empty());  // no second attempt
}

// A peer that answers every header with "xyz" on as many connections as the client makes.
// After the tenth it stops listening, so an eleventh attempt fails at once instead of waiting.
struct WrongAnswerPeer {
  // Atomic because the peer's thread counts while the test's thread reads.
  std::atomic<int> connections{0};
  void script(Peer& p) {
    for (int i = 0; i < 10; ++i) {
      SOCKET s = p.acceptOne();
      if (s == INVALID_SOCKET) return;
      ++connections;
      recvUpTo(s, 24);
      sendText(s, "xyz");
      // Waits until the client gives this connection up, then accepts the next one.
      recvUntilClosed(s);
      closesocket(s);
    }
    p.stopListening();
  }
};

TEST_F(myQtTcpSocketTest, WrongAnswerIsTriedTenTimesWithReconnectsThenThrown) {
  struct Case {
    const char* name;
    std::function<void(myQtTcpSocket&)> call;
  };
  const char folder[260] = {};
  const Case cases[] = {
      {"SendCommand", [](myQtTcpSocket& c) { c.SendCommand(0x55, "data", 4, nullptr, nullptr); }},
      {"SendFile", [&](myQtTcpSocket& c) { c.SendFile(folder, "abc", 3, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits between attempts and GetTickCount64 follow virtual time here, so the sum can be
    // checked exactly and costs no real time.
    sim::VirtualTimeScope virtualTime;
    Peer peer;
    WrongAnswerPeer wrong;
    peer.run([&](Peer& p) { wrong.script(p); });
    auto client = connectedClient(peer.port());
    // Taken after the first connection is made, so only the retries are measured.
    const ULONGLONG start = GetTickCount64();
    const Thrown t = catchSocket([&] { c.call(*client); });
    const ULONGLONG waited = GetTickCount64() - start;
    // Closes the last connection; without it the script would go on waiting in its final read.
    client.reset();
    // Joined here because `wrong` is declared after `peer` and is destroyed first, while the
    // script still uses it.
    peer.join();
    EXPECT_TRUE(t.thrown);
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.text, "send HDR fail[1]");
    EXPECT_EQ(wrong.connections.load(), 10);
    // Ten attempts have nine pauses between them, 9 * 200 = 1800 ms.
    EXPECT_EQ(waited, 9u * 200u);
  }
}

TEST_F(myQtTcpSocketTest, ServerSideSocketRetriesOnItsConnectionWithoutWaiting) {
  sim::VirtualTimeScope virtualTime;
  myQtTcpSocket listener(0, "127.0.0.1");
  // Port 0 leaves the choice to the system, and the raw client is told the number below.
  listener.Bind();
  listener.Listen(4);
  const u_short port = localPort(listener.GetSocket());
  std::atomic<int> headers{0};
  std::thread raw([&] {
    SOCKET s = connectRaw(port);
    // All ten headers must come over this one connection. An accepted socket has no address to
    // connect to again, so it repeats the header in place.
    for (int i = 0; i < 10; ++i) {
      if (recvUpTo(s, 24).size() != 24) break;
      ++headers;
      sendText(s, "xyz");
    }
    recvUntilClosed(s);
    closesocket(s);
  });
  std::unique_ptr<myQtTcpSocket> server(listener.Accept());
  // An EXPECT and not an ASSERT: returning while the raw thread is still joinable would end the
  // process.
  EXPECT_TRUE(server->IsAccepted());
  const ULONGLONG start = GetTickCount64();
  const Thrown t = catchSocket([&] { server->SendCommand(0x55, nullptr, 0, nullptr, nullptr); });
  EXPECT_EQ(GetTickCount64() - start, 0u);
  // Closes the connection the raw client is waiting on; the join would otherwise have to sit out
  // the time-out.
  server.reset();
  raw.join();
  EXPECT_TRUE(t.thrown);
  EXPECT_EQ(t.code, 1);
  EXPECT_EQ(headers.load(), 10);
}

// One frame written by a raw client to a library server socket; what the server's ReceiveFrame
// answered and what came back to the client.
struct FrameCase {
  const char* name;
  std::string wire;
  // The largest payload length the server accepts, set before it accepts the connection.
  uint32_t limit;
  // What the handler returns: 0 accepts the frame, and the case with 1 turns it into an exception
  // with code 3.
  int handlerResult;
  int result;  // when nothing is thrown
  int code;    // 0: nothing thrown
  const char* text;
  // The acknowledgements sent back. They show how far the server got: nothing for a refused
  // header, one "end" once the header is accepted, a second one at the very end if the type asks
  // for it.
  std::string answer;
  bool handlerCalled;
};

TEST_F(myQtTcpSocketTest, ReceiveFrameAsATableOfFrames) {
  const uint32_t kDefault = myQtTcpSocket::kDefaultMaxFrameLength;
  // A few rows fix an order of steps. "handler fails" asks for two acknowledgements and gets one,
  // so the second is sent only after the handler succeeds. "short payload" gets one as well,
  // because the header is acknowledged before the payload is read. The two 9002h rows give -1
  // without reading a payload, and the limit doesn't apply to them.
  const FrameCase cases[] = {
      {"payload with ack twice", header(0x13001, 5) + "abcde", kDefault, 0, 5, 0, "", "endend", true},
      {"payload without ack", header(0x0042, 3) + "xyz", kDefault, 0, 3, 0, "", "end", true},
      {"no payload", header(0x0042, 0), kDefault, 0, 0, 0, "", "end", true},
      {"9002h reads no payload", header(0x9002, 100), kDefault, 0, -1, 0, "", "end", false},
      {"9002h above the limit", header(0x9002, 1000), 16, 0, -1, 0, "", "end", false},
      {"1001h", header(0x1001, 7), kDefault, 0, 0, 0, "", "end", false},
      {"type 0", header(0, 5) + "abcde", kDefault, 0, 0, 1, "format HDR fail[1]", "", false},
      {"negative type", header(0x80000001u, 0), kDefault, 0, 0, 1, "format HDR fail[1]", "", false},
      {"wrong tag", header(0x42, 0, "HDX"), kDefault, 0, 0, 1, "format HDR fail[1]", "", false},
      {"handler fails", header(0x10042, 2) + "ab", kDefault, 1, 0, 3, "do Process fail[3]", "end", true},
      {"at the limit", header(0x42, 16) + std::string(16, 'q'), 16, 0, 16, 0, "", "end", true},
      {"above the limit", header(0x42, 17) + std::string(17, 'q'), 16, 0, 0, 1, "format HDR fail[1]", "", false},
      {"above the default limit", header(0x42, 0x7FFFFFFF), kDefault, 0, 0, 1, "format HDR fail[1]", "", false},
      {"short header", std::string("HDR\0\x42", 5), kDefault, 0, 0, 1, "get HDR fail[1]", "", false},
      {"short payload", header(0x42, 100) + std::string(50, 'p'), kDefault, 0, 0, 2, "get DATA fail[2]", "end", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    myQtTcpSocket listener(0, "127.0.0.1");
    listener.Bind();
    listener.Listen(4);
    // Set on the listener, and the accepted socket takes it over; the rows with a limit of 16
    // depend on that.
    listener.SetMaxFrameLength(c.limit);
    const u_short port = localPort(listener.GetSocket());

    std::string answer;
    std::thread raw([&] {
      SOCKET s = connectRaw(port);
      sendText(s, c.wire);
      // The client sends nothing more: a short frame ends there for the server.
      shutdown(s, SD_SEND);
      // Written by the raw thread, so it may be read only after the join below.
      answer = recvUntilClosed(s);
      closesocket(s);
    });
    struct Seen {
      int calls = 0;
      int result = 0;
      uint32_t type = 0;
      std::string payload;
    } seen;
    seen.result = c.handlerResult;
    auto handler = [](void* context, myQtFrameHeader* h, myQtTcpSocket*) {
      auto* s = static_cast<Seen*>(context);
      ++s->calls;
      s->type = h->type;
      // A frame without a payload also reaches the handler, with length 0, and then there is
      // nothing to copy.
      if (h->length > 0) s->payload.assign(h->Payload(), static_cast<size_t>(h->length));
      return s->result;
    };
    std::unique_ptr<myQtTcpSocket> server(listener.Accept());
    int result = 0;
    const Thrown t = catchSocket([&] { result = server->ReceiveFrame(&seen, handler); });
    // The raw client reads until the server closes, so the server socket has to go before the
    // join.
    server.reset();
    raw.join();
    EXPECT_EQ(t.thrown, c.code != 0);
    if (c.code) {
      EXPECT_EQ(t.code, c.code);
      EXPECT_EQ(t.text, c.text);
    } else {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(seen.calls, c.handlerCalled ? 1 : 0);
    if (c.handlerCalled) {
      // The flag above the low 16 bits is gone before the handler is called: 0x13001 arrives as
      // 0x3001.
      EXPECT_LE(seen.type, 0xFFFFu);
    }
  }
}

}  // namespace
