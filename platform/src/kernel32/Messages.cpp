// FormatMessage for the system's own error texts, in English, as the message table of Windows
// words them (with the line break that ends every entry there). Only the codes that the
// stand-in layer and the simulated machine report are listed; any other code has no text.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "platform/win/winsock.h"

namespace {

// One row of the table. `text` points to a string literal, so systemMessage can hand the pointer
// out without anyone having to free it.
struct SystemMessage {
  DWORD code;
  const char* text;
};

// systemMessage searches from the top, so the order of the rows carries no meaning while each code
// is listed once; of two rows with one code the first would win. A new text goes in without its
// closing line break, since FormatMessageA appends one to whatever it finds; a break inside a
// text, as for ERROR_UNRECOGNIZED_VOLUME, belongs to the row. Nothing expands inserts, so a "%1"
// in a text would reach the caller as those two characters.
const SystemMessage kSystemMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_INVALID_DRIVE, "The system cannot find the drive specified."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The media is write protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_CRC, "Data error (cyclic redundancy check)."},
    {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect."},
    {ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."},
    {ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_LOCK_VIOLATION,
     "The process cannot access the file because another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_NEGATIVE_SEEK, "An attempt was made to move the file pointer before the beginning of the file."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_UNRECOGNIZED_VOLUME,
     "The volume does not contain a recognized file system.\r\nPlease make sure that all "
     "required file system drivers are loaded and that the volume is not corrupted."},
    {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_REGISTRY_CORRUPT,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the "
     "system's memory image of the file is corrupted, or the file could not be recovered because the alternate "
     "copy or log was absent or corrupted."},
    {ERROR_REGISTRY_IO_FAILED,
     "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write "
     "out, or flush, one of the files that contain the system's image of the registry."},
    {ERROR_KEY_DELETED, "Illegal operation attempted on a registry key that has been marked for deletion."},
    // Windows Sockets.
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAEALREADY, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEDESTADDRREQ, "A required address was omitted from an operation on a socket."},
    {WSAEMSGSIZE,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {WSAEPROTOTYPE,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested."},
    {WSAENOPROTOOPT,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {WSAEPROTONOSUPPORT,
     "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {WSAESOCKTNOSUPPORT, "The support for the specified socket type does not exist in this address family."},
    {WSAEOPNOTSUPP, "The attempted operation is not supported for the type of object referenced."},
    {WSAEPFNOSUPPORT,
     "The protocol family has not been configured into the system or no implementation for it exists."},
    {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."},
    {WSAEADDRINUSE, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAENETRESET,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was in "
     "progress."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full."},
    {WSAEISCONN, "A connect request was made on an already connected socket."},
    {WSAENOTCONN,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on "
     "a datagram socket using a sendto call) no address was supplied."},
    {WSAESHUTDOWN,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call."},
    {WSAETIMEDOUT,
     "A connection attempt failed because the connected party did not properly respond after a period of time, "
     "or established connection failed because connected host has failed to respond."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it."},
    {WSAENAMETOOLONG, "Name too long."},
    {WSAEHOSTDOWN, "A socket operation failed because the destination host was down."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSASYSNOTREADY,
     "WSAStartup cannot function at this time because the underlying system it uses to provide network services "
     "is currently unavailable."},
    {WSAVERNOTSUPPORTED, "The Windows Sockets version requested is not supported."},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN,
     "This is usually a temporary error during hostname resolution and means that the local server did not "
     "receive a response from an authoritative server."},
    {WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// Compares the whole 32-bit code, so an HRESULT that wraps a Win32 error is not unwrapped: 5
// (ERROR_ACCESS_DENIED) finds its row, while 0x80070005 matches none.
const char* systemMessage(DWORD code) {
  for (const auto& m : kSystemMessages)
    if (m.code == code) return m.text;
  // Null stands for an unlisted code; ERROR_SUCCESS is not such a case, as it has a row of its
  // own.
  return nullptr;
}

// Decides whether the English texts may answer a request for `language`. An id holds the primary
// language in its low ten bits and the sublanguage above them, so US English is 0x01 << 10 | 0x09
// = 0x0409. The match is on the whole id: British English, 0x0809, is refused just as German,
// 0x0407, is.
bool englishOrDefault(DWORD language) {
  // 0x01 << 10 gives 0x0400, the neutral id for the user's default language.
  constexpr DWORD kUserDefault = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);
  // 0x02 << 10 gives 0x0800, the neutral id for the system's default language.
  constexpr DWORD kSystemDefault = MAKELANGID(LANG_NEUTRAL, 0x02);
  return language == 0 || language == kUserDefault || language == kSystemDefault ||
         language == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

// Sets the last error and yields the 0 by which FormatMessageA reports failure. A success can't be
// mistaken for it, since the appended line break alone makes the length at least 2.
DWORD fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

// Looks `messageId` up in the table and hands the text out, either in the caller's buffer or in a
// block allocated for it. The checks run in the order flags, language, code, so a call that fails
// several of them reports the first. The unnamed source and argument parameters are not read, and
// FORMAT_MESSAGE_IGNORE_INSERTS makes no difference. A successful call does not reset the last
// error.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size, va_list*) {
  // Message texts of modules and caller strings, argument inserts and line wrapping are not
  // needed by the program; the listed system texts hold no inserts.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) ||
      (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) || !buffer)
    return fail(ERROR_INVALID_PARAMETER);
  // There is no fallback to English: a caller that names another language has to repeat the call
  // with 0 to get a text.
  if (!englishOrDefault(languageId)) return fail(ERROR_RESOURCE_LANG_NOT_FOUND);
  const char* entry = systemMessage(messageId);
  // An unlisted code fails before anything is allocated or written, so the caller's buffer, or its
  // pointer in the allocating mode, is still untouched.
  if (!entry) return fail(ERROR_MR_MID_NOT_FOUND);

  const std::string text = std::string(entry) + "\r\n";
  // Taken after the break is added, so it counts the break but not the terminator: "Access is
  // denied." has 17 characters, which makes `length` 19 and the space needed 20.
  const DWORD length = static_cast<DWORD>(text.size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // `size` is then the least number of characters to allocate.
    auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<SIZE_T>(size, length + 1)));
    // LocalAlloc has already set this error; the call also supplies the 0 to return. The caller's
    // pointer is not written on this path.
    if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY);
    // `length + 1` takes the terminator along. In this mode `buffer` is really the address of the
    // caller's LPSTR, hence the cast below, and the caller releases the block with LocalFree. For
    // a `length` of 19, a `size` of 256 gives a block of 256 bytes and a `size` of 0 one of 20;
    // bytes past the terminator are not initialised.
    std::memcpy(block, text.c_str(), length + 1);
    *reinterpret_cast<LPSTR*>(buffer) = block;
  } else {
    // `size` must have room for the terminator too: with a `length` of 19, 20 is enough and 19 is
    // refused. A short buffer gets nothing at all, unlike in GetModuleFileNameA, which cuts the
    // path to fit.
    if (size < length + 1) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, text.c_str(), length + 1);
  }
  // The count includes the closing break, so a caller that wants the bare sentence drops the last
  // two characters.
  return length;
}
