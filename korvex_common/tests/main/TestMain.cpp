// The main of every test program but the browser's: gtest's, with the process's own default
// folders for the run.

#include "OwnFolders.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    KorvexTest::MoveDefaultFoldersForTheRun();
    return RUN_ALL_TESTS();
}
