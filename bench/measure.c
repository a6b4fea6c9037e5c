/* SPDX-FileCopyrightText: 2026 the rangeprobe authors */
/* SPDX-License-Identifier: MIT */
/* Measuring helper for bench/run.
 *
 *   measure time ROUNDS PROG...   wall time of whole runs, stdout to a pipe
 *   measure rss PROG              memory and page faults of PROG itself, at exit
 *
 * time: each round runs every PROG once, in an order that rotates from round
 * to round so that none always runs first; a run is timed from spawn to reap,
 * with its output drained from a pipe. Prints "median_ns p10_ns p90_ns ratio"
 * per PROG, one line each, in the order given, where ratio is the median over
 * the rounds of this PROG's time divided by the last PROG's time in the same
 * round: on a shared machine the load drifts, and runs of one round see
 * nearly the same load, so this ratio is steadier than one of two medians.
 * A run that does not exit 0 or writes a different number of bytes than the
 * first PROG's first run stops the measurement.
 *
 * rss: runs PROG under ptrace and reads /proc/PID/smaps_rollup when it is
 * about to exit, so the figures hold the program's own address space only.
 * (A parent's wait4 figure also counts the memory of the forked launcher
 * before exec, and /proc/PID/status adds up counters that the kernel keeps
 * per CPU and folds in late, so its figures are off by a few pages.) Prints
 * "Rss Anonymous Faults": in kB all resident pages and the anonymous ones
 * (data written, zero-filled data, stack), then the page faults taken since exec. A
 * program that unmaps nothing is at its peak when it exits.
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

static int by_ratio(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

/* Median over the rounds of s[r] / ref[r]. */
static double median_ratio(const long long *s, const long long *ref, int rounds) {
  double *q = malloc(sizeof *q * (size_t)rounds);
  if (q == NULL) die("malloc");
  for (int r = 0; r < rounds; ++r) q[r] = (double)s[r] / (double)ref[r];
  qsort(q, (size_t)rounds, sizeof *q, by_ratio);
  const double m = q[rounds / 2];
  free(q);
  return m;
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
  const long long *ref = t + (size_t)(nprogs - 1) * (size_t)rounds;
  double *ratio = malloc(sizeof *ratio * (size_t)nprogs);
  if (ratio == NULL) die("malloc");
  for (int p = 0; p < nprogs; ++p)
    ratio[p] = median_ratio(t + (size_t)p * (size_t)rounds, ref, rounds);
  for (int p = 0; p < nprogs; ++p) {
    long long *s = t + (size_t)p * (size_t)rounds;
    qsort(s, (size_t)rounds, sizeof *s, by_value);
    printf("%lld %lld %lld %.3f\n", s[rounds / 2], s[rounds / 10], s[rounds - 1 - rounds / 10],
           ratio[p]);
  }
  free(ratio);
  free(t);
  return 0;
}

/* Page faults the process has taken so far (minflt, the 10th field of
 * /proc/PID/stat, which follows the command name in parentheses). */
static long minor_faults(pid_t pid) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) die(path);
  const int got = fgets(line, sizeof line, f) != NULL;
  fclose(f);
  const char *p = got ? strrchr(line, ')') : NULL;
  long faults = -1;
  if (p == NULL || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %ld", &faults) != 1) return -1;
  return faults;
}

/* The figure of `field` in kB, from a /proc file of "Field:  N kB" lines. */
static long proc_kb(pid_t pid, const char *file, const char *field) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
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

static int resident_at_exit(const char *prog) {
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
  long kb = -1, anon = -1, faults = -1;
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) die("waiting for exec");
  /* The forked child's faults before and during exec are not the program's. */
  const long faults_at_exec = minor_faults(pid);
  if (faults_at_exec < 0) die("reading the page faults");
  ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT);
  ptrace(PTRACE_CONT, pid, NULL, NULL);
  for (;;) {
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int sig = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kb = proc_kb(pid, "smaps_rollup", "Rss");
      anon = proc_kb(pid, "smaps_rollup", "Anonymous");
      faults = minor_faults(pid) - faults_at_exec;
    } else if (WIFSTOPPED(status)) {
      sig = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
  }
  char buf[4096];
  while (read(fds[0], buf, sizeof buf) > 0) {
  }
  close(fds[0]);
  if (kb < 0 || anon < 0 || faults < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "measure: %s: no peak figure (status %#x)\n", prog, status);
    return 1;
  }
  printf("%ld %ld %ld\n", kb, anon, faults);
  return 0;
}

int main(int argc, char **argv) {
  if (argc >= 4 && strcmp(argv[1], "time") == 0) {
    const int rounds = atoi(argv[2]);
    if (rounds < 1) return 2;
    return time_runs(rounds, argc - 3, argv + 3);
  }
  if (argc == 3 && strcmp(argv[1], "rss") == 0) return resident_at_exit(argv[2]);
  fprintf(stderr, "usage: measure time ROUNDS PROG... | measure rss PROG\n");
  return 2;
}
