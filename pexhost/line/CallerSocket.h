// The caller's connected socket on a node: it is set up to notice a peer that went silent,
// written in full or not at all, read, and closed so that the caller still gets the last
// words. Every way it fails is a Status whose message is the reason the carrier was lost.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/line/CallerLink.h"
#include "pexhost/common/Status.h"

#include <string>
#include <string_view>

namespace pexhost {

// How the node notices a peer that went silent: TCP keepalive probes and the limit on
// unacknowledged output. With these, a vanished caller is a loss of carrier within 20
// seconds instead of hours: with nothing to send, the first probe goes after 10 quiet
// seconds and the user timeout ends the connection at the probe that finds 15 seconds
// without an answer (16 s); with output waiting, 15 seconds after it went unanswered.
struct CarrierWatch {
    int keepalive_idle_seconds = 10;
    int keepalive_interval_seconds = 3;
    int keepalive_probes = 3;
    int user_timeout_milliseconds = 15000;
    int send_timeout_seconds = 30; // a caller who stops reading blocks no longer than this
};

// The watch's options on any connected TCP socket (an SSH caller's too).
void watch_carrier(int socket, const CarrierWatch &watch);

class CallerSocket : public CallerLink {
public:
    // Takes the connected socket, which it closes.
    explicit CallerSocket(int socket) : socket_(socket) {}
    ~CallerSocket() override { close(); }
    CallerSocket(const CallerSocket &) = delete;
    CallerSocket &operator=(const CallerSocket &) = delete;

    // Keepalive, the user timeout, no Nagle delay and the send timeout of the watch.
    void watch_carrier(const CarrierWatch &watch);

    int descriptor() const override { return socket_.get(); }
    bool open() const override { return socket_.is_open(); }

    // Writes all the bytes (nothing once closed). A failure, or a caller who stopped taking
    // output for the send timeout, closes the socket.
    Status write(std::string_view bytes) override;
    // What one read gives: bytes, or nothing when it was interrupted. The caller closing
    // the connection or a read that fails closes the socket.
    Status read(std::string &bytes) override;
    // Shuts our side down, reads what the caller sent and we never took (left unread it
    // would turn the close into a reset and may cost them our last words), and closes.
    void close() override;

private:
    FileDescriptor socket_;
};

} // namespace pexhost
