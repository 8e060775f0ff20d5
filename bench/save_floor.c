// SPDX-License-Identifier: Apache-2.0
// The least that a crash-safe save of the configuration costs, for bench/run to set beside
// `send`: the same bytes written to a new file, flushed to the disk, and renamed over the
// old file, as a delivery's bookkeeping save does it (the rename is left to the system's
// write-back). A small static program, so that what it costs beyond the save is only a
// process start, which `--start-only` measures alone.
//
//   save_floor BYTES-FILE TARGET      copies BYTES-FILE's content over TARGET, crash-safe
//   save_floor --start-only           does nothing
//
// Exits 0 on success, 1 on a failure (with a line on standard error), 2 on wrong usage.

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
    fprintf(stderr, "save_floor: %s %s: %s\n", what, path, strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--start-only") == 0) return 0;
    if (argc != 3) {
        fputs("usage: save_floor BYTES-FILE TARGET | save_floor --start-only\n", stderr);
        return 2;
    }
    static char bytes[1 << 20];
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("open", argv[1]);
    ssize_t size = read(in, bytes, sizeof bytes);
    close(in);
    if (size < 0) return fail("read", argv[1]);

    char temporary[4096];
    if (snprintf(temporary, sizeof temporary, "%s.new", argv[2]) >= (int)sizeof temporary) {
        errno = ENAMETOOLONG;
        return fail("name", argv[2]);
    }
    if (unlink(temporary) != 0 && errno != ENOENT) return fail("remove", temporary);
    const int out = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return fail("open", temporary);
    for (ssize_t done = 0; done < size;) {
        const ssize_t put = write(out, bytes + done, (size_t)(size - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return fail("write", temporary);
        }
        done += put;
    }
    if (fsync(out) != 0) return fail("sync", temporary);
    close(out);
    if (rename(temporary, argv[2]) != 0) return fail("rename", temporary);
    return 0;
}
