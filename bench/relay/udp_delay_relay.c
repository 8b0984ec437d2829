// A UDP relay that delays every datagram by a fixed time in each direction,
// for timing the fabric over a slow link on a kernel without netem. Clients
// send to the relay's address; each client address gets its own socket
// toward the upstream, so the upstream sees one peer per client, as it would
// without the relay. Order is kept (the delay is the same for every
// datagram); when the queue is full a datagram is dropped, as a link would.
//
//   udp_delay_relay LISTEN_HOST:PORT UPSTREAM_HOST:PORT DELAY_MS
//
// PORT 0 picks a free port. It prints "listen=HOST:PORT" and then "ready" on
// standard output, then "client HOST:PORT" for every new client address, and
// runs until SIGINT or SIGTERM.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxClients = 256, kQueueSlots = 16384, kMaxDatagram = 65536 };

struct client {
  struct sockaddr_in addr;
  int fd;  // connected to the upstream; -1 when the slot is free
  unsigned long long last_used;
};

struct packet {
  long long due_ns;
  int out_fd;  // the socket it leaves through
  int to_client;
  struct sockaddr_in dest;  // for packets toward a client
  size_t len;
  char* data;
};

static volatile sig_atomic_t stop;
static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int parse_addr(const char* text, struct sockaddr_in* out) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (!colon || (size_t)(colon - text) >= sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = 0;
  char* end = NULL;
  long port = strtol(colon + 1, &end, 10);
  if (*end || port < 0 || port > 65535) return -1;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((unsigned short)port);
  return inet_pton(AF_INET, host, &out->sin_addr) == 1 ? 0 : -1;
}

static struct packet queue[kQueueSlots];
static size_t head, count;
static unsigned long long dropped;

static void enqueue(long long due, int out_fd, int to_client, const struct sockaddr_in* dest, const char* data,
                    size_t len) {
  if (count == kQueueSlots) {
    dropped++;
    return;
  }
  struct packet* p = &queue[(head + count) % kQueueSlots];
  p->data = malloc(len ? len : 1);
  if (!p->data) {
    dropped++;
    return;
  }
  memcpy(p->data, data, len);
  p->len = len;
  p->due_ns = due;
  p->out_fd = out_fd;
  p->to_client = to_client;
  if (dest) p->dest = *dest;
  count++;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: udp_delay_relay LISTEN_HOST:PORT UPSTREAM_HOST:PORT DELAY_MS\n");
    return 2;
  }
  struct sockaddr_in listen_addr, upstream;
  if (parse_addr(argv[1], &listen_addr) || parse_addr(argv[2], &upstream)) {
    fprintf(stderr, "udp_delay_relay: addresses must be IPv4 HOST:PORT\n");
    return 2;
  }
  char* end = NULL;
  double delay_ms = strtod(argv[3], &end);
  if (*end || delay_ms < 0) {
    fprintf(stderr, "udp_delay_relay: DELAY_MS must be a number of at least 0\n");
    return 2;
  }
  const long long delay_ns = (long long)(delay_ms * 1e6);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  int lfd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0 || bind(lfd, (struct sockaddr*)&listen_addr, sizeof listen_addr) != 0) {
    perror("udp_delay_relay: bind");
    return 1;
  }
  socklen_t alen = sizeof listen_addr;
  getsockname(lfd, (struct sockaddr*)&listen_addr, &alen);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &listen_addr.sin_addr, host, sizeof host);
  printf("listen=%s:%u\nready\n", host, ntohs(listen_addr.sin_port));
  fflush(stdout);

  static struct client clients[kMaxClients];
  for (int i = 0; i < kMaxClients; i++) clients[i].fd = -1;
  unsigned long long tick = 0;
  static char buf[kMaxDatagram];
  struct pollfd fds[1 + kMaxClients];
  int owner[1 + kMaxClients];

  while (!stop) {
    // Send what is due.
    long long now = now_ns();
    while (count && queue[head].due_ns <= now) {
      struct packet* p = &queue[head];
      if (p->to_client) {
        sendto(p->out_fd, p->data, p->len, 0, (struct sockaddr*)&p->dest, sizeof p->dest);
      } else {
        send(p->out_fd, p->data, p->len, 0);
      }
      free(p->data);
      head = (head + 1) % kQueueSlots;
      count--;
    }

    int n = 0;
    fds[n].fd = lfd;
    fds[n].events = POLLIN;
    owner[n++] = -1;
    for (int i = 0; i < kMaxClients; i++) {
      if (clients[i].fd < 0) continue;
      fds[n].fd = clients[i].fd;
      fds[n].events = POLLIN;
      owner[n++] = i;
    }
    struct timespec timeout, *tp = NULL;
    if (count) {
      long long wait = queue[head].due_ns - now_ns();
      if (wait < 0) wait = 0;
      timeout.tv_sec = wait / 1000000000LL;
      timeout.tv_nsec = wait % 1000000000LL;
      tp = &timeout;
    }
    if (ppoll(fds, (nfds_t)n, tp, NULL) < 0) {
      if (errno == EINTR) continue;
      perror("udp_delay_relay: ppoll");
      return 1;
    }
    for (int k = 0; k < n; k++) {
      if (!(fds[k].revents & POLLIN)) continue;
      for (;;) {
        if (owner[k] < 0) {
          struct sockaddr_in from;
          socklen_t flen = sizeof from;
          ssize_t got = recvfrom(lfd, buf, sizeof buf, 0, (struct sockaddr*)&from, &flen);
          if (got < 0) break;
          int slot = -1, spare = -1;
          for (int i = 0; i < kMaxClients && slot < 0; i++) {
            if (clients[i].fd < 0) {
              if (spare < 0 || clients[spare].fd >= 0) spare = i;
            } else if (clients[i].addr.sin_port == from.sin_port &&
                       clients[i].addr.sin_addr.s_addr == from.sin_addr.s_addr) {
              slot = i;
            } else if (spare < 0 || (clients[spare].fd >= 0 && clients[i].last_used < clients[spare].last_used)) {
              spare = i;
            }
          }
          int oldest = spare;
          if (slot < 0) {
            // A new client: the least recently used slot makes room.
            slot = oldest;
            if (clients[slot].fd >= 0) close(clients[slot].fd);
            clients[slot].fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (clients[slot].fd < 0 || connect(clients[slot].fd, (struct sockaddr*)&upstream, sizeof upstream) != 0) {
              perror("udp_delay_relay: upstream socket");
              if (clients[slot].fd >= 0) close(clients[slot].fd);
              clients[slot].fd = -1;
              continue;
            }
            clients[slot].addr = from;
            // One line per flow, so that a caller can count connections.
            char from_host[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, from_host, sizeof from_host);
            printf("client %s:%u\n", from_host, ntohs(from.sin_port));
            fflush(stdout);
          }
          clients[slot].last_used = ++tick;
          enqueue(now_ns() + delay_ns, clients[slot].fd, 0, NULL, buf, (size_t)got);
        } else {
          struct client* c = &clients[owner[k]];
          if (c->fd != fds[k].fd) break;  // the slot was reused in this round
          ssize_t got = recv(c->fd, buf, sizeof buf, 0);
          if (got < 0) break;
          c->last_used = ++tick;
          enqueue(now_ns() + delay_ns, lfd, 1, &c->addr, buf, (size_t)got);
        }
      }
    }
  }
  fprintf(stderr, "udp_delay_relay: stopped, %llu datagrams dropped\n", dropped);
  return 0;
}
