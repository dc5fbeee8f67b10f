// The files unit's failures reach the step report with the path and the
// system's reason, so a handler that passes them on is truthful.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "base/Files.h"
#include "base/StepReport.h"

using namespace nimbalos;
using nimbalos::test::LogCapture;
using nimbalos::test::TempRoot;

namespace {

struct FileFailure {
    const char* name;
    // Held as a callable because the table is initialised before any test body runs; the step must
    // wait until the blocker file exists.
    std::function<bool()> step;
    const char* reason;
};

// A plain file stands at /etc/blocker, so nothing can live below it.
const FileFailure kFailures[] = {
    {"write below a file", [] { return writeFile("/etc/blocker/conf", "x", 0644); },
     "cannot write /etc/blocker/conf: Not a directory"},
    {"remove below a file", [] { return removeFile("/etc/blocker/conf"); },
     "cannot remove /etc/blocker/conf: Not a directory"},
    {"folder below a file", [] { return makeDirs("/etc/blocker/conf.d", 0755); },
     "cannot create /etc/blocker/conf.d: Not a directory"},
    {"folder where a file stands", [] { return makeDirs("/etc/blocker", 0755); },
     "cannot create /etc/blocker: Not a directory"},
};

class FilesFailure : public ::testing::TestWithParam<FileFailure> {};

TEST_P(FilesFailure, IsNotedWithThePathAndTheSystemsReason) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc", 0755));
    // Setup comes before the log capture and the recording, so neither contains traces of it. The
    // assertions stop the test early, because without the blocker the steps would not fail for the
    // expected reason.
    ASSERT_TRUE(writeFile("/etc/blocker", "", 0644));
    LogCapture log;
    StepReport report;
    {
        StepRecording recording(report);
        EXPECT_FALSE(GetParam().step());
    }
    EXPECT_EQ(report.reason, GetParam().reason);
    // Only the level and the start of the line are checked here; the full wording is compared
    // through the reason above.
    EXPECT_TRUE(log.contains("nimbalprofiled: cannot", LOG_ERR)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(, FilesFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return nimbalos::test::caseName(info.param.name); });

// Both operations can be repeated: removing an absent file succeeds, and so does creating a folder
// that already exists. A plain file in the folder's place is still a failure, as the table above
// shows.
TEST(FilesSuccess, AMissingFileIsRemovedWithoutAReason) {
    TempRoot root;
    StepReport report;
    {
        StepRecording recording(report);
        EXPECT_TRUE(removeFile("/etc/never-there"));
        EXPECT_TRUE(makeDirs("/etc/a/b", 0755));
        EXPECT_TRUE(makeDirs("/etc/a/b", 0755));
    }
    EXPECT_EQ(report.reason, "");
}

}  // namespace

TEST(FilesSuccess, TheReportKeepsEachWrittenFileOnceAndNotOneRemovedAgain) {
    TempRoot root;
    ASSERT_TRUE(makeDirs("/etc/x", 0755));
    ASSERT_TRUE(makeDirs("/var/lib/nimbalprofiled", 0700));
    StepReport report;
    {
        StepRecording recording(report);
        ASSERT_TRUE(writeFile("/etc/x/kept", "one", 0644));
        // The second write must update the existing entry, which is why the single expected hash
        // is that of "two" and not of "one".
        ASSERT_TRUE(writeFile("/etc/x/kept", "two", 0644));
        ASSERT_TRUE(writeFile("/etc/x/sealed.tmp", "secret", 0600));
        ASSERT_TRUE(removeFile("/etc/x/sealed.tmp"));
        // This file is still there at the end, yet the expected list leaves it out: a write below
        // /var/lib/nimbalprofiled is not reported.
        ASSERT_TRUE(writeFile("/var/lib/nimbalprofiled/own", "state", 0600));
    }
    // Comparing the whole list also proves the absence of sealed.tmp, whose removal has to take
    // back the entry its write made.
    EXPECT_EQ(report.written, (std::vector<WrittenFile>{{"/etc/x/kept", sha256Of("two")}}));
    EXPECT_TRUE(report.reason.empty());
}
