/* Measuring helper for bench/run.
 *
 *   measure time ROUNDS PROG...   wall time of whole runs, stdout to a pipe
 *   measure rss PROG              peak resident memory of PROG itself
 *
 * time: each round runs every PROG once, in an order that rotates from round
 * to round so that none always runs first; a run is timed from spawn to reap,
 * with its output drained from a pipe. Prints "median_ns p10_ns p90_ns" per
 * PROG, one line each, in the order given. A run that does not exit 0 or
 * writes a different number of bytes than the first PROG's first run stops
 * the measurement.
 *
 * rss: runs PROG under ptrace and reads VmHWM from /proc when it is about to
 * exit, so the figure holds the program's own address space only. (A parent's
 * wait4 figure also counts the memory of the forked launcher before exec.)
 * Prints the figure in kB.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static void die(const char *what) {
  fprintf(stderr, "measure: %s: %s\n", what, strerror(errno));
  exit(2);
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* One run with stdout to a pipe; returns its wall time, and the byte count
 * and exit status through the pointers. */
static long long run_once(const char *prog, long *bytes, int *status) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  char *argv[] = {(char *)prog, NULL};
  pid_t pid;
  const long long t0 = now_ns();
  const int e = posix_spawn(&pid, prog, &fa, NULL, argv, environ);
  if (e != 0) {
    errno = e;
    die(prog);
  }
  close(fds[1]);
  char buf[4096];
  long n = 0;
  for (;;) {
    const ssize_t k = read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    n += k;
  }
  if (waitpid(pid, status, 0) != pid) die("waitpid");
  const long long t1 = now_ns();
  close(fds[0]);
  posix_spawn_file_actions_destroy(&fa);
  *bytes = n;
  return t1 - t0;
}

static int by_value(const void *a, const void *b) {
  const long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

static int time_runs(int rounds, int nprogs, char **progs) {
  long long *t = malloc(sizeof *t * (size_t)rounds * (size_t)nprogs);
  if (t == NULL) die("malloc");
  long expect = -1;
  for (int r = 0; r < rounds; ++r) {
    for (int j = 0; j < nprogs; ++j) {
      const int p = (r + j) % nprogs;
      long bytes;
      int status;
      const long long ns = run_once(progs[p], &bytes, &status);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "measure: %s did not exit 0 (status %#x)\n", progs[p], status);
        return 1;
      }
      if (expect < 0) expect = bytes;
      if (bytes != expect) {
        fprintf(stderr, "measure: %s wrote %ld bytes, expected %ld\n", progs[p], bytes, expect);
        return 1;
      }
      t[(size_t)p * (size_t)rounds + (size_t)r] = ns;
    }
  }
  for (int p = 0; p < nprogs; ++p) {
    long long *s = t + (size_t)p * (size_t)rounds;
    qsort(s, (size_t)rounds, sizeof *s, by_value);
    printf("%lld %lld %lld\n", s[rounds / 2], s[rounds / 10], s[rounds - 1 - rounds / 10]);
  }
  free(t);
  return 0;
}

static long status_kb(pid_t pid, const char *field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) die(path);
  char line[256];
  long kb = -1;
  const size_t len = strlen(field);
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, field, len) == 0 && line[len] == ':') kb = strtol(line + len + 1, NULL, 10);
  }
  fclose(f);
  return kb;
}

static int peak_rss(const char *prog) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    ptrace(PTRACE_TRACEME, 0, NULL, NULL);
    execl(prog, prog, (char *)NULL);
    _exit(127);
  }
  close(fds[1]);
  int status;
  long kb = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) die("waiting for exec");
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int sig = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kb = status_kb(pid, "VmHWM");
    } else if (WIFSTOPPED(status)) {
      sig = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
  }
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  if (kb < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "measure: %s: no peak figure (status %#x)\n", prog, status);
    return 1;
  }
  printf("%ld\n", kb);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "time") == 0) {
    const int rounds = atoi(argv[2]);
    if (rounds < 1) return 2;
    return time_runs(rounds, argc - 3, argv + 3);
  }
  if (argc == 3 && strcmp(argv[1], "rss") == 0) return peak_rss(argv[2]);
  fprintf(stderr, "usage: measure time ROUNDS PROG... | measure rss PROG\n");
  return 2;
}
