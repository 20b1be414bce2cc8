// Runs a test program on the decoder's kernel set named by the environment variable
// ZEM_TEST_KERNELS ("baseline" or "avx2"); without it, on the set the codec chooses.
// A set this processor cannot run skips every test, saying so. The test programs are
// registered once per set (see tests/codec/CMakeLists.txt and tests/writer/CMakeLists.txt).
#include "zem_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{

class KernelSetEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        const char *name = std::getenv("ZEM_TEST_KERNELS");
        if (name == nullptr || *name == '\0')
            return;
        zem_internal::KernelSet set = zem_internal::KernelSet::Baseline;
        if (std::strcmp(name, "avx2") == 0)
            set = zem_internal::KernelSet::Avx2;
        else if (std::strcmp(name, "baseline") != 0)
            FAIL() << "ZEM_TEST_KERNELS=" << name << ": not a kernel set (baseline, avx2)";
        if (!zem_internal::force_kernel_set(set))
            GTEST_SKIP() << "kernel set " << name << " is not available on this processor";
    }
};

const ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new KernelSetEnvironment);

}  // namespace
