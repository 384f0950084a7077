// measure OUT COMMAND [ARG...]: runs the command with its standard output in
// the file OUT and prints its wall-clock seconds and peak resident set (KiB),
// then its exit status.
// measure --cpu OUT COMMAND [ARG...]: the same, with its processor time in
// user and system seconds after the wall-clock ones.

#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool cpu = argc > 1 && std::strcmp(argv[1], "--cpu") == 0;
    if (cpu) {
        --argc;
        ++argv;
    }
    if (argc < 3)
        return 2;
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (cpu) {
        auto in_seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        std::printf("%.4f %.3f %.3f %ld %d\n", seconds, in_seconds(usage.ru_utime), in_seconds(usage.ru_stime),
                    usage.ru_maxrss, exit_status);
    } else {
        std::printf("%.4f %ld %d\n", seconds, usage.ru_maxrss, exit_status);
    }
    return 0;
}
