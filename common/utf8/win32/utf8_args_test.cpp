#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "argument_memory.h"
#include "utf8_args.h"

// The arguments' memory, counted here in place of the C heap, so that each
// of its allocations can be made to fail in turn.

namespace {

int allocations = 0;
int outstanding = 0;
int failing = -1;  // which allocation fails, counted from 0; -1 for none

}  // namespace

void* argument_allocate(std::size_t size)
{
    if (allocations++ == failing)
        return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr)
        ++outstanding;
    return block;
}

void argument_release(void* block)
{
    if (block != nullptr)
        --outstanding;
    std::free(block);
}

namespace {

TEST(Utf8ArgumentsWin32, MemoryRunningOutAtAnyStepLeavesTheArgumentsAsGivenAndNothingTaken)
{
    // The test's own command line: the program and gtest's options, ASCII.
    int argc = __argc;
    char** argv = __argv;
    allocations = 0;
    failing = -1;
    ASSERT_EQ(utf8_arguments(&argc, &argv), 0);
    int needed = allocations;
    ASSERT_EQ(argc, __argc);
    for (int i = 0; i < argc; ++i)
        EXPECT_EQ(std::string(argv[i]), std::string(__argv[i])) << i;
    // Every argument and the two tables: at least one allocation each.
    EXPECT_GE(needed, 2 + (__argc - 1));

    for (failing = 0; failing < needed; ++failing) {
        allocations = 0;
        outstanding = 0;
        int count = __argc;
        char** given = __argv;
        EXPECT_EQ(utf8_arguments(&count, &given), -1) << "allocation " << failing;
        EXPECT_EQ(count, __argc);
        EXPECT_EQ(given, __argv);
        EXPECT_EQ(outstanding, 0) << "allocation " << failing;
    }
    failing = -1;
}

}  // namespace
