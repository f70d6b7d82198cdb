#include "app/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace qelvo::app {

void protect_process_memory() noexcept {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // Not dumpable also means not attachable with ptrace by the same user.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace qelvo::app
