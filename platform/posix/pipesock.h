// The Unix domain stream sockets behind the layer's named pipes (pipe.cpp).
// Kept apart because the C library's socket declarations share their names
// with the Windows ones: plain types only; failures are negative errno
// values.
#pragma once
#include <cstddef>
#include <string>

namespace orva::psock {

// The longest socket path the system takes.
size_t pathMax();
// A connected descriptor, or -errno.
int connectTo(const std::string& path);
// A listening descriptor bound to the path, or -errno.
int listenOn(const std::string& path);
// An accepted descriptor, or -errno.
int acceptFrom(int listenFd);
// Whether the descriptor is readable (data, end or error) within ms.
bool waitReadable(int fd, int ms);
// Whether the descriptor can take bytes (or has an error) within ms.
bool waitWritable(int fd, int ms);
// Sends everything (no signal on a closed peer).
bool sendAll(int fd, const void* data, size_t n);
// Receives what is there without waiting: bytes, 0 at the end, -errno.
long recvSome(int fd, void* data, size_t n);
// Copies what is there without taking it or waiting: bytes, 0 at the end,
// -errno.
long peekSome(int fd, void* data, size_t n);
// Whether the peer runs under this process's effective user.
bool peerIsSameUser(int fd);
void shutdownBoth(int fd);
void closeFd(int fd);

}  // namespace orva::psock
