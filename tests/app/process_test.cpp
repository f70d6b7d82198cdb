/*
 * Forks a child that applies the protection, asks the kernel for the resulting state and returns
 * the findings as exit status bits.
 */
#include "app/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qelvo::app {
namespace {

// Run in a child, so the test program itself stays debuggable.
TEST(Process, NoCoreFilesAndNoAttaching) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    protect_process_memory();
    rlimit core{};
    // A zero soft limit alone could be raised again up to the hard one.
    const bool no_core =
        ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    const bool sealed = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit((no_core ? 0 : 1) | (sealed ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The bits add up, so 3 means both checks failed.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: core files allowed, 2: still dumpable";
}

}  // namespace
}  // namespace qelvo::app
