// The console's sockets: a Unix listener made with a private umask, SO_PEERCRED to check
// who connects, and writes that never wait.
#include "pexhost/node/ConsoleLink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pexhost {

ConsoleLink::~ConsoleLink() {
    detach();
    if (listener_.is_open()) {
        // path_ is set only once listen has succeeded, together with listener_, so an open
        // listener means the name to remove is known.
        listener_.reset();
        unlink(path_.c_str());
    }
}

Status ConsoleLink::listen(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, as the closing zero needs a byte: with Linux's 108-byte
    // sun_path, 107 characters fit.
    if (path.size() >= sizeof address.sun_path)
        return Status::failure("the console's socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.is_open())
        return Status::failure(std::string("cannot make the console's socket: ") + std::strerror(errno));
    // bind fails on a name that exists, even when no process listens there any more.
    unlink(path.c_str());
    // The mask belongs to the whole process, so it is put back straight after bind, whether that
    // worked or not.
    const mode_t old_mask = umask(0077);
    const bool bound = bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    umask(old_mask);
    if (!bound || ::listen(fd.get(), 2) != 0) {
        // Building the message may change errno, so it is kept first.
        const int error = errno;
        return Status::failure("cannot listen on " + path + ": " + std::strerror(error));
    }
    listener_ = std::move(fd);
    path_ = path;
    return Status::success();
}

ConsoleLink::Accepted ConsoleLink::accept() {
    // The listener is a blocking socket: with no connection waiting, this call waits for one.
    FileDescriptor fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.is_open())
        return {};
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // Checked before the busy test, so a stranger is closed without a word.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != owner_)
        return {Arrival::Refused, credentials.uid};
    if (console_.is_open()) {
        const char busy[] = "Another console is attached to this node.\r\n";
        ::send(fd.get(), busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return {Arrival::Busy, credentials.uid};
    }
    console_ = std::move(fd);
    return {Arrival::Attached, credentials.uid};
}

bool ConsoleLink::read(std::string &bytes) {
    bytes.clear();
    if (!console_.is_open())
        return false;
    char buffer[256];
    const ssize_t n = ::read(console_.get(), buffer, sizeof buffer);
    if (n <= 0) {
        // Zero is the end of the stream, which run_console also causes by shutting down its
        // sending side.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        detach();
        return false;
    }
    bytes.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

bool ConsoleLink::write(std::string_view bytes) {
    if (!console_.is_open())
        return false;
    if (bytes.empty())
        return true;
    const ssize_t n = ::send(console_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A short count is a failure as well: if 1000 of 4096 bytes went out, nothing here keeps the
    // rest.
    if (n != static_cast<ssize_t>(bytes.size())) {
        detach();
        return false;
    }
    return true;
}

// The listener stays open, so accept can attach another console afterwards.
void ConsoleLink::detach() { console_.reset(); }

} // namespace pexhost
