// A C program that waits for edges on a sysfs value file as programs written for the kernel do:
//
//   edge_waiter poll|select|epoll|epollet|pollnap COUNT [LINE]
//
// It arms edge "both" on the exported LINE (default 79), reads the value once, then waits with
// the call named (epollet: epoll with EPOLLET, one wait per edge; pollnap: poll, and a sleep of
// 100 ms after each wake before the read) until it has been woken COUNT times, reading the
// value after each wake, and prints the levels read, then "quiet" or "spurious" for a last
// wait of 300 ms.
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <unistd.h>

static int wait_for_edge(const char* how, int fd, int epoll_fd, int timeout_ms) {
    if (strcmp(how, "poll") == 0 || strcmp(how, "pollnap") == 0) {
        struct pollfd watched = {.fd = fd, .events = POLLPRI | POLLERR};
        return poll(&watched, 1, timeout_ms);
    }
    if (strcmp(how, "select") == 0) {
        fd_set except;
        FD_ZERO(&except);
        FD_SET(fd, &except);
        struct timeval timeout = {.tv_sec = timeout_ms / 1000, .tv_usec = timeout_ms % 1000 * 1000};
        return select(fd + 1, NULL, NULL, &except, &timeout);
    }
    struct epoll_event event;
    return epoll_wait(epoll_fd, &event, 1, timeout_ms);
}

static int read_level(int fd) {
    char text[8] = {0};
    if (pread(fd, text, sizeof text - 1, 0) < 1) {
        perror("edge_waiter: read value");
        exit(1);
    }
    return text[0] - '0';
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: edge_waiter poll|select|epoll|epollet|pollnap COUNT [LINE]\n");
        return 2;
    }
    const char* how = argv[1];
    const int wanted = atoi(argv[2]);
    const char* line = argc > 3 ? argv[3] : "79";
    char path[64];
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/edge", line);
    int edge = open(path, O_WRONLY);
    if (edge < 0 || write(edge, "both", 4) != 4) {
        perror("edge_waiter: edge");
        return 1;
    }
    close(edge);
    snprintf(path, sizeof path, "/sys/class/gpio/gpio%s/value", line);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror("edge_waiter: value");
        return 1;
    }
    int epoll_fd = -1;
    if (strncmp(how, "epoll", 5) == 0) {
        epoll_fd = epoll_create1(0);
        struct epoll_event event = {.events = EPOLLPRI | EPOLLERR};
        if (strcmp(how, "epollet") == 0) {
            event.events |= EPOLLET;
        }
        if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
            perror("edge_waiter: epoll_ctl");
            return 1;
        }
    }
    read_level(fd);  // the file is marked changed from its open until a read
    if (epoll_fd >= 0) {
        // Added while marked, the file is ready once: that readiness is taken here.
        struct epoll_event event;
        epoll_wait(epoll_fd, &event, 1, 0);
    }
    printf("watching\n");
    fflush(stdout);
    int levels[256];
    int woken = 0;
    while (woken < wanted && woken < 256 && wait_for_edge(how, fd, epoll_fd, 5000) > 0) {
        if (strcmp(how, "pollnap") == 0) {
            usleep(100000);
        }
        levels[woken++] = read_level(fd);
    }
    for (int i = 0; i < woken; ++i) {
        printf(i > 0 ? " %d" : "%d", levels[i]);
    }
    printf(" %s\n", wait_for_edge(how, fd, epoll_fd, 300) > 0 ? "spurious" : "quiet");
    return woken == wanted ? 0 : 1;
}
