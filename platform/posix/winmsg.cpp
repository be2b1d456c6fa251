// System message texts for the layer's error numbers.
#include <cstring>
#include "orvawin.h"

namespace {

// Answers FormatMessageA requests for system messages from a fixed table of English texts. A call
// first checks its flags and buffer, then walks the table in order until an entry's id equals the
// message id, and copies that text with a line end into the caller's buffer. The table is constant
// and the function keeps no state of its own, so calls from several threads do not affect each
// other. Failures return 0 and leave their reason in the thread's last error.
struct Text {
  DWORD id;
  // Stored without a line end, because FormatMessageA appends it to the copy.
  const char* text;
};

// Searched from the top, so the first entry with a matching id wins and the order has no other
// effect. A further code needs just one more row. The texts hold no percent sequences, so there
// are no inserts to expand.
const Text kTexts[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The function is not valid here."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed is too small."},
    {WSAEINTR, "A blocking call was interrupted."},
    {WSAEBADF, "The file handle is not valid."},
    {WSAEACCES, "Access to the socket was refused by its permissions."},
    {WSAEFAULT, "An address passed to a socket call is not valid."},
    {WSAEINVAL, "An argument passed to a socket call is not valid."},
    {WSAEMFILE, "Too many sockets are open."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed at once."},
    {WSAEINPROGRESS, "A blocking operation is in progress."},
    {WSAEALREADY, "An operation is already in progress on a non-blocking socket."},
    {WSAENOTSOCK, "The handle is not a socket."},
    {WSAEDESTADDRREQ, "A destination address is required."},
    {WSAEMSGSIZE, "The message is larger than the buffer or the protocol limit."},
    {WSAEPROTOTYPE, "The protocol does not fit the socket type."},
    {WSAENOPROTOOPT, "The socket option is unknown or not supported."},
    {WSAEPROTONOSUPPORT, "The protocol is not supported."},
    {WSAESOCKTNOSUPPORT, "The socket type is not supported in this address family."},
    {WSAEOPNOTSUPP, "The operation is not supported on this socket."},
    {WSAEPFNOSUPPORT, "The protocol family is not supported."},
    {WSAEAFNOSUPPORT, "The address family is not supported by the protocol."},
    {WSAEADDRINUSE, "The address and port are already in use."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid here."},
    {WSAENETDOWN, "The network is down."},
    {WSAENETUNREACH, "The network cannot be reached."},
    {WSAENETRESET, "The connection was broken by a network reset."},
    {WSAECONNABORTED, "The connection was aborted by this host."},
    {WSAECONNRESET, "The connection was reset by the remote host."},
    {WSAENOBUFS, "No buffer space is available for the socket."},
    {WSAEISCONN, "The socket is already connected."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAESHUTDOWN, "The socket was shut down in that direction."},
    {WSAETOOMANYREFS, "Too many references to a kernel object."},
    {WSAETIMEDOUT, "The connection attempt timed out."},
    {WSAECONNREFUSED, "The remote host refused the connection."},
    {WSAELOOP, "The name cannot be translated."},
    {WSAENAMETOOLONG, "The name is too long."},
    {WSAEHOSTDOWN, "The remote host is down."},
    {WSAEHOSTUNREACH, "The remote host cannot be reached."},
    {WSAENOTEMPTY, "The directory is not empty."},
    {WSAEPROCLIM, "Too many processes use the socket library."},
    {WSAEUSERS, "The user quota is exceeded."},
    {WSAEDQUOT, "The disk quota is exceeded."},
    {WSAESTALE, "The file handle reference is stale."},
    {WSAEREMOTE, "The item is not available locally."},
    {WSASYSNOTREADY, "The network subsystem is not ready."},
    {WSAVERNOTSUPPORTED, "The socket library version asked for is not supported."},
    {WSANOTINITIALISED, "The socket library was not started."},
    {WSAEDISCON, "The remote host is shutting the connection down."},
    {WSAHOST_NOT_FOUND, "The host is not known."},
    {WSATRY_AGAIN, "The host name could not be resolved now; try again."},
    {WSANO_RECOVERY, "The name lookup failed for good."},
    {WSANO_DATA, "The name is known but has no address of the kind asked for."},
};

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
  // The insert flag and the width bits are masked off because they change nothing here. What is
  // left must be exactly FORMAT_MESSAGE_FROM_SYSTEM; a request that also asks for an allocated
  // buffer or another message source is refused with ERROR_INVALID_PARAMETER.
  DWORD kind = flags & ~(DWORD)(FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK);
  if (kind != FORMAT_MESSAGE_FROM_SYSTEM || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  for (const Text& t : kTexts) {
    if (t.id != messageId) continue;
    size_t n = strlen(t.text);
    // Three extra bytes hold the carriage return, the line feed and the terminator. "Access is
    // denied." has 17 characters, so it needs a size of at least 20 and returns 19. A smaller
    // buffer is left untouched.
    if (n + 3 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(buffer, t.text, n);
    // The length of 3 takes in the literal's own null, which ends the string; the returned count
    // leaves that null out.
    memcpy(buffer + n, "\r\n", 3);
    return (DWORD)(n + 2);
  }
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return 0;
}
