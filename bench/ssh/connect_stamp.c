/* The moment a program's TCP connect is made, for the SSH benchmark: preloaded into OpenSSH's
 * client, it reads CLOCK_MONOTONIC as connect() is called for an IPv4 or IPv6 address and,
 * once the real connect has returned, writes it (seconds, one line) into the file that
 * QUENLOW_CONNECT_STAMP names. Each such connect replaces the line, so the file holds the
 * one that reached the server; nothing is written without the variable. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* glibc declares connect() with __CONST_SOCKADDR_ARG, a union of address pointers under
 * _GNU_SOURCE, which RTLD_NEXT needs; the wrapper is declared the same way. */
typedef int (*connect_function)(int, __CONST_SOCKADDR_ARG, socklen_t);

static void write_stamp(const char *path, const struct timespec *moment) {
    char line[64];
    const int length = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)moment->tv_sec, moment->tv_nsec);
    const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0)
        return;
    if (length > 0 && length < (int)sizeof line)
        (void)!write(file, line, (size_t)length);
    close(file);
}

int connect(int socket, __CONST_SOCKADDR_ARG to, socklen_t length) {
    const struct sockaddr *address = to.__sockaddr__;
    static connect_function real_connect = NULL;
    if (real_connect == NULL)
        *(void **)&real_connect = dlsym(RTLD_NEXT, "connect"); /* as POSIX shows for dlsym */
    if (real_connect == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const char *path = getenv("QUENLOW_CONNECT_STAMP");
    const int stamped = path != NULL && address != NULL &&
                        (address->sa_family == AF_INET || address->sa_family == AF_INET6);
    struct timespec moment = {0, 0};
    if (stamped)
        clock_gettime(CLOCK_MONOTONIC, &moment);
    const int result = real_connect(socket, to, length);
    if (stamped) {
        const int saved = errno; /* the caller reads the connect's own errno */
        write_stamp(path, &moment);
        errno = saved;
    }
    return result;
}
