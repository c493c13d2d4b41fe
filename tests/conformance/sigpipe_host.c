/* A C host of the library as any C program is: SIGPIPE left at its default,
 * which ends the process on a write to a connection the peer has reset.
 * The peer here takes the connection and resets it at once; every read
 * after must come back as an io error, and the process must live to say so.
 * Exit 0 when it does, 1 with the reason when a call says anything else. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plcrtu/plcrtu_host.h"

int main(void) {
    signal(SIGPIPE, SIG_DFL);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
        perror("listener");
        return 1;
    }
    char text[64];
    snprintf(text, sizeof text, "rtu-tcp:127.0.0.1:%u", (unsigned)ntohs(addr.sin_port));
    plcrtu_host_line* line = NULL;
    plcrtu_host_error err;
    if (plcrtu_host_open(text, NULL, &line, &err) != PLCRTU_HOST_OK) {
        fprintf(stderr, "open %s: %s\n", text, err.text);
        return 1;
    }
    const int peer = accept(listener, NULL, NULL);
    /* A zero linger closes with a reset, not a FIN. */
    const struct linger reset = {1, 0};
    if (peer < 0 || setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 || close(peer) != 0) {
        perror("peer");
        return 1;
    }
    usleep(50000);
    /* The first call may meet the reset itself; the ones after write to a
     * connection that is gone, which is where SIGPIPE comes from. */
    for (int i = 0; i < 3; ++i) {
        uint16_t words[2];
        const int32_t k = plcrtu_host_write_words(line, 1, "N0", words, 2, &err);
        if (k != PLCRTU_HOST_IO) {
            fprintf(stderr, "call %d: %s, not io: %s\n", i + 1, plcrtu_host_kind_name(k), err.text);
            return 1;
        }
        printf("call %d: io: %s\n", i + 1, err.text);
    }
    plcrtu_host_close(line);
    close(listener);
    printf("alive\n");
    return 0;
}
