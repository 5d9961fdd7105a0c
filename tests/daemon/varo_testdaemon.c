/*
 * A stand-in for the varo daemon, for the tests of daemon control. It runs
 * like the real one (answers -version, keeps running until SIGTERM) and can
 * be told to misbehave in the ways the installer must survive.
 *
 * Its behaviour comes from a text file beside its own program file: the
 * path of /proc/self/exe followed by ".conf" (bin/varod reads
 * bin/varod.conf). A copy staged beside its place by an install, which a
 * real daemon would run with its version built in, reads the file staged
 * beside it (.varod.varo-new-T reads .varod.conf.varo-new-T). Settings
 * may also be built into the program file (see readTrailer); the file
 * beside it overrides them. Nothing at all means the defaults. One key=value per
 * line; white space around the key is ignored, the value is everything after
 * the "=" up to the end of the line, other keys and lines without "=" are
 * ignored, and a later line overrides an earlier one:
 *
 *   version=1.0.0    what -version prints, blanks included (default "1.0.0")
 *   mode=normal      one of:
 *     normal      -version prints the version and a newline on standard
 *                 output and exits 0; without arguments it runs until
 *                 SIGTERM, then exits 0 (the default)
 *     stderr      -version prints the version on standard error only
 *     exit1       -version prints the version and exits 1
 *     holdpipe    -version prints the version, leaves a child that holds
 *                 standard output open for 30 seconds, and exits 0
 *     hangversion -version prints the version and never exits; without
 *                 arguments it runs as normal
 *     ignoreterm  without arguments: runs and ignores SIGTERM
 *     exitnow     without arguments: exits at once with status 1
 *     fork        without arguments: forks; the parent exits 0 and the
 *                 child runs the same program until SIGTERM
 *   log=PATH         without arguments, appends "start S" when it begins and
 *                    "exit S" when SIGTERM ends it, one line each, S the
 *                    monotonic clock in seconds: the benchmarks and the
 *                    power-cut runs measure the downtime of an upgrade by
 *                    it, from outside the installer (default: no log)
 *
 * Started under the name varo (through the command-line link, as the tool
 * runs), it is the tool, whatever the mode of its daemon runs:
 *   varo -version    prints the version as above
 *   varo hold        runs until SIGTERM, as a long command of the tool would
 *
 * Any other command line makes it exit with status 2. It writes nothing
 * but the version, and only where the mode says.
 */
/* memmem, also where the compiler is told plain POSIX only. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#define MAX_PATH 4096
#define TRAILER_MARK "\n#varo-testdaemon\n"
#define TRAILER_BYTES 512
#define MAX_LINE 512
#define MAX_VALUE 128
#define HOLD_SECONDS 30

static char version[MAX_VALUE] = "1.0.0";
static char mode[MAX_VALUE] = "normal";
static char logPath[MAX_VALUE];
static volatile sig_atomic_t terminated;

/* Cuts s at its end of line; with blanks, also removes them at both ends. */
static char *trim(char *s, int blanks) {
  while (blanks && (*s == ' ' || *s == '\t')) s++;
  size_t n = strlen(s);
  while (n > 0 && strchr(blanks ? " \t\r\n" : "\r\n", s[n - 1]) != NULL) s[--n] = '\0';
  return s;
}

static void set(char *dst, const char *value) {
  strncpy(dst, value, MAX_VALUE - 1);
  dst[MAX_VALUE - 1] = '\0';
}

/* Takes the key=value lines of f from where it stands. */
static void parseConfig(FILE *f) {
  char line[MAX_LINE];
  while (fgets(line, sizeof line, f) != NULL) {
    char *eq = strchr(line, '=');
    if (eq == NULL) continue;
    *eq = '\0';
    char *key = trim(line, 1);
    char *value = trim(eq + 1, 0);
    if (strcmp(key, "version") == 0) set(version, value);
    if (strcmp(key, "mode") == 0) set(mode, trim(value, 1));
    if (strcmp(key, "log") == 0) set(logPath, trim(value, 1));
  }
}

/* The settings built into the program file itself: the lines after a last
 * TRAILER_MARK line at its very end, as a real daemon has its version built
 * in. They hold for a copy of it anywhere, under any name. */
static void readTrailer(const char *exe) {
  FILE *f = fopen(exe, "rb");
  if (f == NULL) return;
  char tail[TRAILER_BYTES + 1];
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  long from = size > TRAILER_BYTES ? size - TRAILER_BYTES : 0;
  size_t n = size >= 0 && fseek(f, from, SEEK_SET) == 0 ? fread(tail, 1, TRAILER_BYTES, f) : 0;
  fclose(f);
  tail[n] = '\0';
  char *mark = NULL;
  for (char *at = tail; (at = memmem(at, n - (size_t)(at - tail), TRAILER_MARK, strlen(TRAILER_MARK))) != NULL; at++) {
    mark = at;
  }
  if (mark == NULL) return;
  FILE *m = fmemopen(mark + strlen(TRAILER_MARK), strlen(mark + strlen(TRAILER_MARK)), "r");
  if (m == NULL) return;
  parseConfig(m);
  fclose(m);
}

static void readConfig(void) {
  char path[MAX_PATH + 8];
  ssize_t n = readlink("/proc/self/exe", path, MAX_PATH);
  if (n <= 0 || n >= MAX_PATH) return;
  path[n] = '\0';
  readTrailer(path);
  char *base = strrchr(path, '/');
  char *mark = base != NULL && base[1] == '.' ? strstr(base, ".varo-new-") : NULL;
  if (mark != NULL) {
    char token[MAX_PATH];
    strcpy(token, mark);
    strcpy(mark, ".conf");
    strcat(path, token);
  } else {
    strcat(path, ".conf");
  }
  FILE *f = fopen(path, "r");
  if (f == NULL) return;
  parseConfig(f);
  fclose(f);
}

static int is(const char *m) { return strcmp(mode, m) == 0; }

/* One line of the log, in one write, so that the lines of daemons that
 * overlap never mix. */
static void logEvent(const char *event) {
  if (logPath[0] == '\0') return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[64];
  int n = snprintf(line, sizeof line, "%s %lld.%09ld\n", event, (long long)now.tv_sec, now.tv_nsec);
  int fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) {
    /* A lost line only loses a figure. */
  }
  close(fd);
}

static void onTerm(int sig) {
  (void)sig;
  terminated = 1;
}

/* Runs until SIGTERM (or forever when SIGTERM is ignored), then exits 0. */
static int serve(int logged) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = is("ignoreterm") ? SIG_IGN : onTerm;
  sigaction(SIGTERM, &sa, NULL);
  sigdelset(&old, SIGTERM);
  while (!terminated) sigsuspend(&old);
  if (logged) logEvent("exit");
  return 0;
}

static int printVersion(void) {
  if (is("stderr")) {
    fprintf(stderr, "%s\n", version);
    return 0;
  }
  printf("%s\n", version);
  fflush(stdout);
  if (is("exit1")) return 1;
  if (is("hangversion")) {
    for (;;) pause();
  }
  if (is("holdpipe")) {
    pid_t child = fork();
    if (child == 0) {
      sleep(HOLD_SECONDS);
      _exit(0);
    }
  }
  return 0;
}

/* The tool: the program run by another name. */
static int tool(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "hold") == 0) {
    set(mode, "normal");
    return serve(0);
  }
  return 2;
}

int main(int argc, char **argv) {
  readConfig();
  if (argc == 2 && strcmp(argv[1], "-version") == 0) return printVersion();
  const char *name = argc > 0 ? strrchr(argv[0], '/') : NULL;
  name = name != NULL ? name + 1 : argc > 0 ? argv[0] : "";
  if (strcmp(name, "varo") == 0) return tool(argc, argv);
  if (argc != 1) return 2;
  logEvent("start");
  if (is("exitnow")) return 1;
  if (is("fork")) {
    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) return 0;
    setsid();
  }
  return serve(1);
}
