// Runs two or more commands in turn (A B A B ...) and reports, per command,
// the median wall time and the peak resident memory of the process. Running
// them interleaved in one go keeps the machine's drift (other load, CPU
// frequency, page cache) out of the comparison.
//
//   runner RUNS WARMUP CMD-A ARGS... --- CMD-B ARGS... [--- ...]
//
// Output, one line per command in the order given:
//   cmd=N runs=R median_us=... mean_us=... min_us=... max_us=... cpu_median_us=... peak_rss_kb=... exit=E
// (cpu: user plus system time of the process, which a busy machine disturbs
// less than wall time).
// Every run of a command must end with the same exit status (that of its
// first run); a run killed by a signal or ending differently fails the whole
// measurement, so a broken command cannot pass for a fast one.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxCommands = 8 };

struct command {
  char** argv;
  double* wall_us;
  double* cpu_us;
  long peak_rss_kb;
  int exit_status;  // -1 until the first run
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// run_once starts argv with standard input, output and error on /dev/null and
// waits for it; the wall time covers fork to reaped exit.
static double tv_us(struct timeval tv) { return (double)tv.tv_sec * 1e6 + (double)tv.tv_usec; }

static int run_once(char** argv, double* wall_us, double* cpu_us, long* rss_kb, int* status_out) {
  double start = now_us();
  pid_t pid = fork();
  if (pid < 0) {
    perror("runner: fork");
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  pid_t got;
  do {
    got = wait4(pid, &status, 0, &ru);
  } while (got < 0 && errno == EINTR);
  double end = now_us();
  if (got < 0) {
    perror("runner: wait4");
    return -1;
  }
  if (!WIFEXITED(status)) {
    fprintf(stderr, "runner: %s ended by signal %d\n", argv[0], WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return -1;
  }
  *wall_us = end - start;
  *cpu_us = tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
  *rss_kb = ru.ru_maxrss;
  *status_out = WEXITSTATUS(status);
  return 0;
}

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int run_command(struct command* c, double* wall_us, double* cpu_us) {
  long rss = 0;
  int status = 0;
  if (run_once(c->argv, wall_us, cpu_us, &rss, &status) != 0) return -1;
  if (c->exit_status < 0) c->exit_status = status;
  if (status != c->exit_status) {
    fprintf(stderr, "runner: %s exited %d, its first run exited %d\n", c->argv[0], status, c->exit_status);
    return -1;
  }
  if (rss > c->peak_rss_kb) c->peak_rss_kb = rss;
  return 0;
}

// median sorts v in place and returns its median.
static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof(double), cmp_double);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: runner RUNS WARMUP CMD ARGS... [--- CMD ARGS...]\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0) {
    fprintf(stderr, "runner: RUNS must be at least 1 and WARMUP at least 0\n");
    return 2;
  }
  struct command cmds[kMaxCommands];
  int n = 0;
  int i = 3;
  while (i < argc) {
    if (n == kMaxCommands) {
      fprintf(stderr, "runner: at most %d commands\n", kMaxCommands);
      return 2;
    }
    cmds[n].argv = &argv[i];
    cmds[n].peak_rss_kb = 0;
    cmds[n].exit_status = -1;
    cmds[n].wall_us = calloc((size_t)runs, sizeof(double));
    cmds[n].cpu_us = calloc((size_t)runs, sizeof(double));
    if (!cmds[n].wall_us || !cmds[n].cpu_us) {
      fprintf(stderr, "runner: out of memory\n");
      return 1;
    }
    while (i < argc && strcmp(argv[i], "---") != 0) i++;
    if (i < argc) argv[i++] = NULL;  // ends this command's argv
    if (cmds[n].argv[0] == NULL) {
      fprintf(stderr, "runner: empty command\n");
      return 2;
    }
    n++;
  }
  double ignored_wall, ignored_cpu;
  for (int r = 0; r < warmup; r++)
    for (int c = 0; c < n; c++)
      if (run_command(&cmds[c], &ignored_wall, &ignored_cpu) != 0) return 1;
  for (int r = 0; r < runs; r++)
    for (int c = 0; c < n; c++)
      if (run_command(&cmds[c], &cmds[c].wall_us[r], &cmds[c].cpu_us[r]) != 0) return 1;
  for (int c = 0; c < n; c++) {
    double* w = cmds[c].wall_us;
    double sum = 0;
    for (int r = 0; r < runs; r++) sum += w[r];
    // Sorted before min and max are read (argument order is unspecified).
    double wall_median = median(w, runs);
    double cpu_median = median(cmds[c].cpu_us, runs);
    printf(
        "cmd=%d runs=%d median_us=%.1f mean_us=%.1f min_us=%.1f max_us=%.1f cpu_median_us=%.1f peak_rss_kb=%ld "
        "exit=%d\n",
        c, runs, wall_median, sum / runs, w[0], w[runs - 1], cpu_median, cmds[c].peak_rss_kb, cmds[c].exit_status);
    free(w);
    free(cmds[c].cpu_us);
  }
  return 0;
}
