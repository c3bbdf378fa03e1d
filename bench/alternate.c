/* SPDX-License-Identifier: MIT */
/* alternate RUNS INPUT -- COMMAND_A ... -- COMMAND_B ...
 *
 * Runs the two commands in turn, A B A B ..., RUNS times each after one
 * warm-up run of each, and prints the median wall time of each and the median
 * of the pairwise ratios A/B, then the same of their CPU time (user and
 * system, of the command and of all it waited for).  Alternating keeps a
 * drift in the machine's speed from favouring one side; the pairwise ratio
 * cancels it further.  CPU time is the steadier figure on a loaded machine,
 * where a run waits for a processor.  Each run gets INPUT on a pipe as its
 * standard input and /dev/null as its standard output. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double seconds(struct timeval t)
{
    return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

/* One run of argv: its wall time in seconds, and its CPU time in *cpu. */
static double timed_run(char **argv, const char *input, double *cpu)
{
    int in[2];
    if (pipe(in) != 0) {
        perror("alternate: pipe");
        exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    double start = now();
    pid_t pid;
    int error = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    if (error != 0) {
        fprintf(stderr, "alternate: %s: %s\n", argv[0], strerror(error));
        exit(2);
    }
    close(in[0]);
    size_t length = strlen(input);
    if (length > 0 && write(in[1], input, length) < 0) {
        /* the command stopped reading: that is its business */
    }
    close(in[1]);
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    double elapsed = now() - start;
    *cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "alternate: %s failed (status %d)\n", argv[0], status);
        exit(2);
    }
    return elapsed;
}

static int ascending(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *values, int count)
{
    qsort(values, (size_t)count, sizeof *values, ascending);
    return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv)
{
    if (argc < 6 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: alternate RUNS INPUT -- COMMAND_A ... -- COMMAND_B ...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    const char *input = argv[2];
    char **a = &argv[4];
    char **b = NULL;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            argv[i] = NULL;
            b = &argv[i + 1];
            break;
        }
    }
    if (runs < 1 || b == NULL || *b == NULL) {
        fprintf(stderr, "usage: alternate RUNS INPUT -- COMMAND_A ... -- COMMAND_B ...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    /* wall A, wall B, wall A/B, CPU A, CPU B, CPU A/B: RUNS of each */
    double *figures[6];
    for (int f = 0; f < 6; f++) {
        figures[f] = calloc((size_t)runs, sizeof(double));
    }
    double cpu_a, cpu_b;
    timed_run(a, input, &cpu_a);
    timed_run(b, input, &cpu_b);
    for (int i = 0; i < runs; i++) {
        figures[0][i] = timed_run(a, input, &cpu_a);
        figures[1][i] = timed_run(b, input, &cpu_b);
        figures[2][i] = figures[0][i] / figures[1][i];
        figures[3][i] = cpu_a;
        figures[4][i] = cpu_b;
        figures[5][i] = cpu_b > 0 ? cpu_a / cpu_b : 0;
    }
    for (int f = 0; f < 6; f++) {
        printf(f % 3 == 2 ? "%.3f" : "%.6f", median(figures[f], runs));
        printf(f < 5 ? " " : "\n");
    }
    return 0;
}
