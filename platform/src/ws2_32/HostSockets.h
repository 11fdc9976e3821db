// The host's BSD sockets as the Windows Sockets stand-in needs them, in plain integers only, so
// that neither side meets the other's declarations of the same names. Every call answers a
// result >= 0 or the negative Windows Sockets error code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostsock {

enum class Option { Debug, ReuseAddr, KeepAlive, SendBuffer, RecvBuffer, SendTimeout, RecvTimeout, Type };

int wsaErrorFromErrno(int error);

// Addresses and ports in network byte order, as they stand in a sockaddr_in.
int openStream(int type, int protocol);
int close(int fd);
int setIntOption(int fd, Option option, int value);
int getIntOption(int fd, Option option, int* value);
int setLinger(int fd, bool on, int seconds);
int getLinger(int fd, bool* on, int* seconds);
int setNonBlocking(int fd, bool on);
int bytesReadable(int fd, int* count);
int bind(int fd, uint32_t address, uint16_t port);
int listen(int fd, int backlog);
int accept(int fd, uint32_t* address, uint16_t* port);
int connect(int fd, uint32_t address, uint16_t port);
// `how` as SD_RECEIVE, SD_SEND or SD_BOTH (the host uses the same numbers).
int shutdown(int fd, int how);
int localName(int fd, uint32_t* address, uint16_t* port);
// `flags` in the host's values (see hostFlags); never raises SIGPIPE.
int send(int fd, const char* data, int length, int flags);
int recv(int fd, char* data, int length, int flags);
int hostFlags(int windowsFlags);

// Dotted text (with inet_aton's forms) → address; false when it is not an address.
bool parseAddress(const char* text, uint32_t* address);
std::string formatAddress(uint32_t address);
// The IPv4 addresses of a name, first one first; the canonical name in `canonical`.
int resolve(const char* name, std::vector<uint32_t>* addresses, std::string* canonical);
int hostName(std::string* name);

}  // namespace hostsock
