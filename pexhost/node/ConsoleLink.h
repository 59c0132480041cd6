// The node's side of the sysop's console: the listening socket in the private node folder,
// the one console attached to it (only the owner of the system directory may attach), and
// the bytes to and from it. What the bytes mean is the node line's business.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace pexhost {

class ConsoleLink {
public:
    explicit ConsoleLink(uid_t owner) : owner_(owner) {}
    ~ConsoleLink(); // detaches, closes the listener and removes its socket
    ConsoleLink(const ConsoleLink &) = delete;
    ConsoleLink &operator=(const ConsoleLink &) = delete;

    // Listens on the socket at path (one left by a node process that died is replaced),
    // made with mode 0600.
    Status listen(const std::string &path);

    int listener() const { return listener_.get(); }
    int console() const { return console_.get(); }
    bool attached() const { return console_.is_open(); }

    // One waiting connection on the listener. Refused: its peer is not the owner (uid
    // says who it was). Busy: a console is attached already; it is told so and closed.
    enum class Arrival { Nothing, Attached, Refused, Busy };
    struct Accepted {
        Arrival arrival = Arrival::Nothing;
        uid_t uid = 0;
    };
    Accepted accept();

    // What one read of the attached console gives (nothing when it was interrupted); false
    // when the console went away, which detaches it.
    bool read(std::string &bytes);
    // Writes without waiting: a console that cannot keep up is let go (detached) rather
    // than stalling the caller. False when it was let go.
    bool write(std::string_view bytes);
    void detach();

private:
    uid_t owner_;
    FileDescriptor listener_;
    FileDescriptor console_;
    std::string path_;
};

} // namespace pexhost
