// The runtime raises the soft descriptor limit to the hard limit when it
// loads: a child started with a low soft limit reports the raised one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(DescriptorLimit, TheRuntimeRaisesTheSoftLimitToTheHardOne) {
    struct rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit low = own;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        dup2(out[1], 1);
        close(out[0]);
        execl(VORN_FD_LIMIT, VORN_FD_LIMIT, (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    char text[64] = {};
    size_t n = 0;
    ssize_t r;
    while (n < sizeof text - 1 && (r = read(out[0], text + n, sizeof text - 1 - n)) > 0) n += (size_t)r;
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    unsigned long long soft = 0, hard = 0;
    ASSERT_EQ(std::sscanf(text, "%llu %llu", &soft, &hard), 2) << text;
    if (hard == 0) {
        EXPECT_GT(soft, 64u) << "unlimited hard limit: raised to the kernel's ceiling";
    } else {
        EXPECT_EQ(soft, hard);
    }
}

}  // namespace
