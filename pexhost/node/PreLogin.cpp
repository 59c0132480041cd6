// The call's request for a node after its login, both sides, and the choice of the login that
// makes room when every login slot is taken. The request is one byte; the answer two 32-bit
// numbers in the host's order (both ends are this program on this machine).
#include "pexhost/node/PreLogin.h"

#include "pexhost/node/NodeLocks.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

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

} // namespace

NodeGrant take_node_after_login(int link, const std::string &system_directory, int label, int nodes) {
    const char request = 'N';
    if (link < 0 || ::send(link, &request, 1, MSG_NOSIGNAL) != 1)
        return take_node_by_lock(system_directory, label, nodes);
    sigset_t open_mask;
    sigemptyset(&open_mask);
    sigaddset(&open_mask, SIGHUP); // a reload waits for the first menu
    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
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

bool tell_login_suspect(int link) {
    const char message = 'S';
    return link >= 0 && ::send(link, &message, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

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
