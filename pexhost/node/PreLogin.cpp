// The call's request for a node after its login, both sides, and the choice of the login that
// makes room when every login slot is taken. The request is one byte; the answer two 32-bit
// numbers in the host's order (both ends are this program on this machine). The first message
// carries the call's end of its link as SCM_RIGHTS; the listener's end of the channel has
// SO_PASSCRED, so the kernel adds the sender's process id to each message.
#include "pexhost/node/PreLogin.h"

#include "pexhost/node/NodeLocks.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace pexhost {

namespace {

// How long a call's process waits for the listener's answer. The listener answers at its next
// turn; one that does not within this is as good as gone.
constexpr auto answer_wait = std::chrono::seconds(5);

// The node by the locks alone, without a listener: label first, then 1..nodes.
NodeGrant take_node_by_lock(const std::string &system_directory, int label, int nodes) {
    if (label > 0 && hold_node_lock(system_directory, label))
        return NodeGrant{label, nodes};
    for (int number = 1; number <= nodes; ++number)
        if (number != label && hold_node_lock(system_directory, number))
            return NodeGrant{number, nodes};
    return NodeGrant{0, nodes};
}

// Sends one byte, with the descriptor attached when it is not -1, without waiting. The number
// of bytes sent, or -1 with errno.
ssize_t send_byte(int socket, char byte, int attached) {
    iovec part{&byte, 1};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (attached >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr *rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &attached, sizeof attached);
    }
    return sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

Status open_call_channel(FileDescriptor &listener_end, FileDescriptor &call_end) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return Status::failure(std::string("cannot make the channel for the calls: ") + std::strerror(errno));
    listener_end.reset(ends[0]);
    call_end.reset(ends[1]);
    const int yes = 1;
    if (setsockopt(listener_end.get(), SOL_SOCKET, SO_PASSCRED, &yes, sizeof yes) != 0)
        return Status::failure(std::string("cannot see who writes on the channel for the calls: ") + std::strerror(errno));
    return Status::success();
}

bool ListenerLink::send(char message, std::optional<std::chrono::steady_clock::time_point> deadline) {
    FileDescriptor own, theirs;
    if (!link_.is_open()) {
        int ends[2] = {-1, -1};
        if (!channel_.is_open() || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return false;
        own.reset(ends[0]);
        theirs.reset(ends[1]);
    }
    const int socket = link_.is_open() ? link_.get() : channel_.get();
    while (send_byte(socket, message, theirs.get()) != 1) {
        // The channel is shared by every call: it may be full for a moment while the listener
        // reads it. A link's buffer is the call's own.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto left = deadline
                              ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now())
                              : std::chrono::milliseconds(0);
        pollfd room{socket, POLLOUT, 0};
        if (left.count() <= 0 || poll(&room, 1, static_cast<int>(left.count())) < 0)
            return false;
    }
    if (!link_.is_open()) {
        link_ = std::move(own);
        channel_.reset(); // the link serves from now on
    }
    return true;
}

namespace {

// The request and the wait for the answer; the node by the locks alone when no listener is
// there to answer.
NodeGrant ask_for_node(ListenerLink &listener, const std::string &system_directory, int label, int nodes) {
    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
    if (!listener.send('N', deadline))
        return take_node_by_lock(system_directory, label, nodes);
    const int link = listener.link();
    sigset_t open_mask;
    sigemptyset(&open_mask);
    sigaddset(&open_mask, SIGHUP); // a reload waits for the first menu
    int32_t answer[2] = {0, 0};
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return NodeGrant{0, nodes};
        const timespec limit{static_cast<time_t>(left.count() / 1000), static_cast<long>(left.count() % 1000) * 1000000L};
        pollfd watch{link, POLLIN, 0};
        const int ready = ppoll(&watch, 1, &limit, &open_mask);
        if (ready < 0 && errno == EINTR)
            return NodeGrant{0, nodes}; // the system is stopping
        if (ready <= 0)
            continue;
        const ssize_t got = recv(link, answer, sizeof answer, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return take_node_by_lock(system_directory, label, nodes); // the listener is gone
        if (got == static_cast<ssize_t>(sizeof answer))
            break;
    }
    NodeGrant grant{answer[0], answer[1]};
    if (grant.node > 0 && !hold_node_lock(system_directory, grant.node))
        grant.node = 0; // a process the listener does not know took it meanwhile
    return grant;
}

} // namespace

NodeGrant take_node_after_login(ListenerLink &listener, const std::string &system_directory, int label, int nodes) {
    const NodeGrant grant = ask_for_node(listener, system_directory, label, nodes);
    listener.close();
    return grant;
}

bool tell_login_suspect(ListenerLink &listener) { return listener.send('S', std::nullopt); }

CallMessage read_call_message(int link) {
    char message = 0;
    const ssize_t got = recv(link, &message, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return CallMessage::Nothing;
    if (got == 1 && message == 'N')
        return CallMessage::NodeRequest;
    if (got == 1 && message == 'S')
        return CallMessage::Suspect;
    return CallMessage::Closed;
}

ChannelMessage read_channel_message(int channel) {
    ChannelMessage got;
    char message = 0;
    iovec part{&message, 1};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // Room for the sender and for a few descriptors: more than one sent is closed.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t length = recvmsg(channel, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (length < 0) {
        got.message = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? CallMessage::Nothing
                                                                                : CallMessage::Closed;
        return got;
    }
    for (cmsghdr *part_of = CMSG_FIRSTHDR(&header); part_of != nullptr; part_of = CMSG_NXTHDR(&header, part_of)) {
        if (part_of->cmsg_level != SOL_SOCKET)
            continue;
        if (part_of->cmsg_type == SCM_CREDENTIALS && part_of->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(part_of), sizeof sender);
            got.sender = sender.pid;
        } else if (part_of->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (part_of->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(part_of) + i * sizeof(int), sizeof descriptor);
                if (!got.link.is_open())
                    got.link.reset(descriptor);
                else
                    ::close(descriptor);
            }
        }
    }
    if (length == 1 && got.link.is_open() && message == 'N')
        got.message = CallMessage::NodeRequest;
    else if (length == 1 && got.link.is_open() && message == 'S')
        got.message = CallMessage::Suspect;
    else
        got.message = CallMessage::Closed;
    return got;
}

void send_node_grant(int link, const NodeGrant &grant) {
    const int32_t answer[2] = {grant.node, grant.nodes};
    ::send(link, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::optional<pid_t> login_to_end(const std::vector<LoginInProgress> &logins, std::chrono::steady_clock::time_point now,
                                  std::chrono::seconds slot_time) {
    const auto older = [](const LoginInProgress &a, const LoginInProgress &b) { return a.since < b.since; };
    std::optional<LoginInProgress> suspect;
    for (const LoginInProgress &login : logins)
        if (login.suspect && (!suspect || older(login, *suspect)))
            suspect = login;
    if (suspect)
        return suspect->process;
    const auto oldest = std::min_element(logins.begin(), logins.end(), older);
    if (oldest == logins.end() || now - oldest->since < slot_time)
        return std::nullopt;
    return oldest->process;
}

} // namespace pexhost
