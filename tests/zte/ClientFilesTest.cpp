/*
 * Checks what the lookup client leaves on disk and what it reads back: the saved state, the
 * configured server address and the lock around an enrollment attempt. Each test has its own
 * temporary root standing in for the system folders, so the client's fixed paths under /var, /run
 * and /etc land there. The tests write or block a file, call the client, then look at the file,
 * the returned state and the captured log lines. A LogCapture has to exist before the call whose
 * lines it is to hold.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "zte/ZTELookupClient.h"

using namespace nimbalos::zte;
using nimbalos::test::LogCapture;
using nimbalos::test::readText;
using nimbalos::test::TempRoot;
using nimbalos::test::writeText;

namespace {

const char* const kState = "/var/lib/nimbalprofiled/zte_state.json";
const char* const kLock = "/run/nimbalprofiled/zte.lock";

class ClientFiles : public ::testing::Test {
protected:
    // The root starts empty, so the parents of the state, lock and configuration files are made
    // first; a test that needs one gone removes it itself.
    void SetUp() override {
        std::filesystem::create_directories(root.at("/var/lib/nimbalprofiled"));
        std::filesystem::create_directories(root.at("/run/nimbalprofiled"));
        std::filesystem::create_directories(root.at("/etc/nimbalprofiled"));
    }
    TempRoot root;
};

TEST_F(ClientFiles, SavedStateIsOneLineOwnerOnlyAndReadsBack) {
    ZTELookupClient client("");
    // Taken before the save, so a stamp in whole seconds can equal it but not be smaller.
    const time_t before = std::time(nullptr);
    client.saveState(EnrollmentState::ENROLLED, "0b5f-uuid");
    const std::string line = readText(root.at(kState));
    const std::string head = "{\"state\":\"enrolled\",\"timestamp\":";
    // rfind from position 0 is a prefix test. It must hold before the next line cuts the text at
    // the length of head.
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    // stoll stops at the first character that is no digit, here the comma before profileUuid.
    const long long stamp = std::stoll(line.substr(head.size()));
    EXPECT_GE(stamp, before);
    EXPECT_EQ(line.substr(line.find(",\"profileUuid\"")), ",\"profileUuid\":\"0b5f-uuid\"}\n");
    struct stat st;
    ASSERT_EQ(::stat(root.at(kState).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(root.at(std::string(kState) + ".tmp")));
    EXPECT_EQ(client.loadState(), EnrollmentState::ENROLLED);
}

TEST_F(ClientFiles, FailedWriteKeepsTheOldState) {
    ZTELookupClient client("");
    client.saveState(EnrollmentState::PENDING, "");
    // The temporary file's place is taken: the new state cannot be written.
    std::filesystem::create_directories(root.at(std::string(kState) + ".tmp/blocker"));
    client.saveState(EnrollmentState::ENROLLED, "u");
    EXPECT_EQ(client.loadState(), EnrollmentState::PENDING);
}

TEST_F(ClientFiles, NoStateFileIsUnknownAndOnlyTheFirstLineCounts) {
    ZTELookupClient client("");
    EXPECT_EQ(client.loadState(), EnrollmentState::UNKNOWN);
    // The second line alone would give ENROLLED, so UNKNOWN shows that the reader does not search
    // on past a bad first line.
    writeText(root.at(kState), "{\"state\":\"junk\"}\n{\"state\":\"enrolled\"}\n");
    EXPECT_EQ(client.loadState(), EnrollmentState::UNKNOWN);
}

TEST_F(ClientFiles, ConfiguredUrlFallsBackToTheBuiltInHttpsDefault) {
    const std::string fallback = ZTELookupClient::loadConfiguredServerUrl();
    EXPECT_EQ(fallback.rfind("https://", 0), 0u);
    EXPECT_EQ(fallback.find('/', 8), std::string::npos) << "scheme and host only: " << fallback;
    writeText(root.at("/etc/nimbalprofiled/zte.conf"), "# test\nserver_url=https://zte.test:8443\n");
    EXPECT_EQ(ZTELookupClient::loadConfiguredServerUrl(), "https://zte.test:8443");
    writeText(root.at("/etc/nimbalprofiled/zte.conf"), "timeout=1\n");
    EXPECT_EQ(ZTELookupClient::loadConfiguredServerUrl(), fallback);
}

TEST_F(ClientFiles, SecondAttemptWhileTheLockIsHeldReturnsTheRecordedState) {
    ZTELookupClient client("");
    client.saveState(EnrollmentState::PENDING, "");
    // An flock belongs to the open file description, so this descriptor keeps the client's own
    // open of the file from locking it, even inside one process.
    const int fd = ::open(root.at(kLock).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    LogCapture log;
    EXPECT_EQ(client.enroll(DeviceIdentity{}), EnrollmentState::PENDING);
    EXPECT_TRUE(log.contains("[ZTE] enrollment already in progress", LOG_INFO)) << log.dump();
    EXPECT_FALSE(log.contains("[ZTE] querying")) << log.dump();
    ::close(fd);
}

TEST_F(ClientFiles, LockFileIsCreatedOwnerOnlyAndReleasedAfterTheAttempt) {
    ZTELookupClient client("");
    LogCapture log;
    EXPECT_EQ(client.enroll(DeviceIdentity{}), EnrollmentState::ENROLL_FAILED);
    struct stat st;
    ASSERT_EQ(::stat(root.at(kLock).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int fd = ::open(root.at(kLock).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A lock request that does not wait succeeds only when the attempt has given up its own lock.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST_F(ClientFiles, MissingRunDirectoryOnlyLosesTheLock) {
    std::filesystem::remove_all(root.at("/run/nimbalprofiled"));
    ZTELookupClient client("");
    LogCapture log;
    EXPECT_EQ(client.enroll(DeviceIdentity{}), EnrollmentState::ENROLL_FAILED);
    EXPECT_TRUE(log.contains("[ZTE] querying /api/v1/lookup serial=", LOG_INFO)) << log.dump();
    EXPECT_TRUE(log.contains("[ZTE] HTTP POST failed: ", LOG_ERR)) << log.dump();
}

// Only https is spoken, so an address taken from outside never reaches a file,
// another protocol or plain HTTP.
TEST_F(ClientFiles, RefusesEveryServerUrlThatIsNotHttps) {
    for (const char* url : {"http://127.0.0.1:9", "file:///etc", "ftp://127.0.0.1:9"}) {
        ZTELookupClient client(url);
        LogCapture log;
        EXPECT_EQ(client.enroll(DeviceIdentity{}), EnrollmentState::ENROLL_FAILED) << url;
        EXPECT_TRUE(log.contains("[ZTE] HTTP POST failed: ", LOG_ERR)) << log.dump();
        // The attempt returns ENROLL_FAILED but records nothing: a saved failure would read back
        // as ENROLL_FAILED.
        EXPECT_EQ(client.loadState(), EnrollmentState::UNKNOWN) << url;
    }
}

}  // namespace
