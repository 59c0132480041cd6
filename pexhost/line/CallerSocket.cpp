// The caller's socket: the carrier watch's options, the write that goes on until everything
// is out, the read, and the close that drains first. Errors become the reasons a sysop
// reads in the log.
#include "pexhost/line/CallerSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexhost {

namespace {

// Takes int options only and ignores a refusal, so an option the system rejects leaves the socket
// usable without it.
void set_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

std::string describe_read_error(int error) {
    switch (error) {
    case ECONNRESET: return "the connection was reset";
    case ETIMEDOUT: return "the connection timed out: the caller's side went silent";
    case EPIPE: return "the connection is gone";
    default: return std::string("reading from the caller failed: ") + std::strerror(error);
    }
}

std::string describe_write_error(int error) {
    // On a blocking socket, this is how a send reports that SO_SNDTIMEO ran out with nothing
    // taken.
    if (error == EAGAIN || error == EWOULDBLOCK)
        return "the caller stopped taking output";
    if (error == EPIPE || error == ECONNRESET)
        return "the connection is gone (a write failed)";
    return std::string("a write to the caller failed: ") + std::strerror(error);
}

} // namespace

void watch_carrier(int socket, const CarrierWatch &watch) {
    set_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, watch.keepalive_idle_seconds);
    set_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, watch.keepalive_interval_seconds);
    set_option(socket, IPPROTO_TCP, TCP_KEEPCNT, watch.keepalive_probes);
    set_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, watch.user_timeout_milliseconds);
    set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    // This option takes a timeval, which set_option, made for int values, cannot pass.
    timeval send_timeout{watch.send_timeout_seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

void CallerSocket::watch_carrier(const CarrierWatch &watch) { pexhost::watch_carrier(socket_.get(), watch); }

Status CallerSocket::write(std::string_view bytes) {
    std::size_t sent = 0;
    while (socket_.is_open() && sent < bytes.size()) {
        // A peer that is gone must come back as EPIPE; without MSG_NOSIGNAL the SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The reason is read before close(), whose own system calls may overwrite errno.
            const std::string reason = describe_write_error(errno);
            close();
            return Status::failure(reason);
        }
        // A send may take only part: of 10000 bytes, if 4096 go out, the next round starts at
        // offset 4096 with 5904 left.
        sent += static_cast<std::size_t>(n);
    }
    return Status::success();
}

Status CallerSocket::read(std::string &bytes) {
    bytes.clear();
    if (!socket_.is_open())
        return Status::success();
    char buffer[4096];
    const ssize_t n = ::read(socket_.get(), buffer, sizeof buffer);
    if (n == 0) {
        close();
        return Status::failure("the caller closed the connection");
    }
    if (n < 0) {
        // Neither error ends the connection: bytes stays empty, the status is success and the
        // socket stays open for another read.
        if (errno == EINTR || errno == EAGAIN)
            return Status::success();
        const std::string reason = describe_read_error(errno);
        close();
        return Status::failure(reason);
    }
    bytes.assign(buffer, static_cast<std::size_t>(n));
    return Status::success();
}

// Does nothing once closed, so write, read and the destructor can each call it without checking.
void CallerSocket::close() {
    if (!socket_.is_open())
        return;
    const int fd = socket_.get();
    shutdown(fd, SHUT_WR);
    // The drain must not wait for a caller who stays connected but silent, so the socket becomes
    // non-blocking first.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char drain[4096];
    // At most 16 reads of 4096 bytes, 65536 in all, so a caller who keeps sending cannot hold up
    // the close.
    for (int i = 0; i < 16 && ::read(fd, drain, sizeof drain) > 0; ++i) {
    }
    socket_.reset();
}

} // namespace pexhost
