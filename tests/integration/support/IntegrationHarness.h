#pragma once
// What black-box tests of the daemon use, all meant to run inside
// tools/sandbox/nimbal-sandbox (register them with nimbal_integration_test):
//
//   DaemonHarness daemon;                     // the built nimbalprofiled ($NIMBAL_DAEMON_BIN)
//   SandboxLog log;                           // syslog lines from now on
//   ASSERT_TRUE(daemon.start());              // fork + exec, wait for READY=1 (deadline)
//   BusReply r = BusClient().call("InstallProfile", {Bytes(doc.begin(), doc.end())});
//   ASSERT_TRUE(r.ok) << r.describe();        // r.text(0) is the uuid
//   BusReply denied = BusClient::asUser("nobody").call("RemoveProfile", {uuid, std::string()});
//   EXPECT_EQ(denied.errorName, "org.freedesktop.DBus.Error.AccessDenied");
//   EXPECT_TRUE(log.waitFor("[installProfileDirect] installed uuid="));
//   EXPECT_TRUE(daemon.stop());               // SIGTERM, exit within the grace time
//   EXPECT_EQ(daemon.exitCode(), 0);
//   EXPECT_TRUE(daemon.restart());            // a new process, READY=1 again
//
// Every wait takes a timeout (default kDefaultTimeout) and wakes on the event
// itself (inotify on the sandbox's logs, a pidfd, bus signals), never sleeps.
#include "BusClient.h"
#include "DaemonHarness.h"
#include "SandboxLog.h"
