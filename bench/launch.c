// SPDX-License-Identifier: Apache-2.0
// Runs one program and reports what it cost: a small static launcher, because a child
// forked straight from the benchmark's Python starts with Python's resident pages in its
// high-water mark, and wait4 would report the parent's size rather than the program's.
//
//   launch PROGRAM [ARGS...]
//
// The program gets the launcher's environment, standard input from /dev/null and its
// output thrown away. One line goes to standard output:
//   <wall microseconds> <user+system CPU microseconds> <peak resident KiB> <exit status>
// where the exit status is 128+N for a program ended by signal N. The launcher exits 0 once
// it has reported, 1 when it could not run the program at all, and 2 on wrong usage.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long micros(const struct timeval *tv) {
    return (long long)tv->tv_sec * 1000000 + tv->tv_usec;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("usage: launch PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    // A failed exec writes its errno here; a successful one closes it unwritten.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        perror("launch: pipe");
        return 1;
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        perror("launch: fork");
        return 1;
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0 && dup2(null, 0) >= 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0)
            execvp(argv[1], argv + 1);
        const int why = errno;
        (void)!write(report[1], &why, sizeof why);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    struct rusage usage;
    pid_t done;
    do
        done = wait4(child, &status, 0, &usage);
    while (done < 0 && errno == EINTR);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (done < 0) {
        perror("launch: wait4");
        return 1;
    }
    int why = 0;
    if (read(report[0], &why, sizeof why) == (ssize_t)sizeof why) {
        fprintf(stderr, "launch: cannot run %s: %s\n", argv[1], strerror(why));
        return 1;
    }
    const long long wall = (long long)(end.tv_sec - start.tv_sec) * 1000000 +
                           (end.tv_nsec - start.tv_nsec) / 1000;
    const long long cpu = micros(&usage.ru_utime) + micros(&usage.ru_stime);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%lld %lld %ld %d\n", wall, cpu, usage.ru_maxrss, code);
    return 0;
}
