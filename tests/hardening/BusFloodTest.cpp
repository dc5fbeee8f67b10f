// Fifty clients on connections of their own flood the daemon at once with
// installs, removals, queries and malformed calls while others hang up on
// their calls: every call gets exactly the one answer its client's own
// history predicts, the daemon stays up with bounded memory, and the store
// ends up holding what the clients left.
//   NIMBAL_LONG=1  runs 50 clients of 1000 calls instead of 50 of 200.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "HardeningSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 50;
constexpr std::size_t kWindow = 8;  // calls each client keeps outstanding
constexpr std::size_t kUuidsPerClient = 3;
// The stock system bus refuses messages over 32 MiB; the huge calls stay just below.
constexpr std::size_t kHugeBytes = (32u << 20) - (64u << 10);
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
const char* const kQueryTypes[] = {"font", "passcode", "software-update", "web-clip", "kiosk", "nothing"};

std::size_t callsPerClient() {
    const char* longRun = std::getenv("NIMBAL_LONG");
    return longRun && *longRun && std::string(longRun) != "0" ? 1000 : 200;
}

std::string err(const char* name) { return std::string(kErrPrefix) + name; }

bool appendString(DBusMessage* m, const std::string& text) {
    const char* p = text.c_str();
    return dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
}

bool appendBytes(DBusMessage* m, const Bytes& bytes) {
    const std::uint8_t* p = bytes.data();
    return dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()),
                                    DBUS_TYPE_INVALID);
}

bool appendInt(DBusMessage* m, std::int32_t value) {
    return dbus_message_append_args(m, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
}

// The document inside a variant: right bytes, wrong wrapping.
bool appendVariantBytes(DBusMessage* m, const Bytes& bytes) {
    DBusMessageIter it, variant, array;
    dbus_message_iter_init_append(m, &it);
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &variant)) return false;
    if (!dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &array)) return false;
    const std::uint8_t* p = bytes.data();
    return dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size())) &&
           dbus_message_iter_close_container(&variant, &array) && dbus_message_iter_close_container(&it, &variant);
}

// An `as` argument of about `bytes` bytes.
bool appendStringArray(DBusMessage* m, std::size_t bytes) {
    const std::string item(4096, 's');
    DBusMessageIter it, array;
    dbus_message_iter_init_append(m, &it);
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &array)) return false;
    const char* p = item.c_str();
    for (std::size_t n = 0; n + item.size() + 5 < bytes; n += item.size() + 5)
        if (!dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &p)) return false;
    return dbus_message_iter_close_container(&it, &array);
}

// Bytes that are neither YAML (the first byte is no UTF-8) nor an envelope.
Bytes junk(std::size_t size, std::mt19937& rng) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    out[0] = 0xff;
    return out;
}

// The start of a DER signed-data envelope followed by junk.
Bytes envelopeJunk(std::mt19937& rng) {
    Bytes out = junk(2048, rng);
    const Bytes head = {0x30, 0x82, 0x07, 0xfc, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

// The versions a client installs of its uuid `k`: payloads that are only
// logged and some that write real configuration, so a re-install also drops
// and reverts payloads; the last uuid of each client is locked.
Bytes document(const std::string& uuid, std::size_t k, unsigned version) {
    const std::string removal = k + 1 == kUuidsPerClient ? "locked" : "";
    std::vector<PayloadSpec> payloads = {{"font", uuid + "-f", "    name: Flood Sans\n"}};
    if (version % 2 == 0) payloads.push_back({"web-clip", uuid + "-w", "    url: https://example.org/\n"});
    if (version % 3 == 0) payloads.push_back({"passcode", uuid + "-p", "    min-length: 10\n"});
    if (version % 4 == 1) payloads.push_back({"software-update", uuid + "-s", "    automatic-updates: true\n"});
    return toBytes(profileYaml(uuid, payloads, removal, "Flood " + uuid + " v" + std::to_string(version)));
}

// One client's calls and what its own history makes of each: calls on one
// connection are served in the order they were sent, and no other client
// touches this client's uuids.
struct Plan {
    std::vector<Message> calls;
    std::size_t returns = 0;
    std::map<std::string, std::size_t> errors;
    std::set<std::string> installed;  // after the last call
};

// `hugePairs` pairs of huge calls, far enough apart that one pair is answered
// before the next is sent: more than the bus queues for the daemon (127 MiB)
// at once would come back as the bus's LimitsExceeded.
Plan plan(const std::string& prefix, std::size_t client, std::size_t count, std::size_t hugePairs) {
    std::mt19937 rng(static_cast<unsigned>(client * 7919 + prefix.size()));
    Plan p;
    auto expect = [&p](Message m, const std::string& error) {
        if (error.empty())
            ++p.returns;
        else
            ++p.errors[error];
        p.calls.push_back(std::move(m));
    };
    auto call = [](const char* member) { return serviceCall(member, kInterface); };
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = rng() % kUuidsPerClient;
        const std::string uuid = prefix + std::to_string(client) + "-" + std::to_string(k);
        const bool present = p.installed.count(uuid) > 0;
        const unsigned roll = rng() % 100;
        Message m;
        bool hugeTurn = false;
        for (std::size_t j = 1; j <= hugePairs; ++j) hugeTurn = hugeTurn || i == count * j / (hugePairs + 1);
        if (hugeTurn) {
            // Near the bus's limit: a document, and an argument that a method
            // without arguments must ignore.
            m = call("InstallProfile");
            appendBytes(m.get(), junk(kHugeBytes, rng));
            expect(std::move(m), err("Parse"));
            m = call("ListProfiles");
            appendStringArray(m.get(), kHugeBytes);
            expect(std::move(m), "");
        } else if (roll < 30) {
            m = call("InstallProfile");
            appendBytes(m.get(), document(uuid, k, rng() % 12));
            expect(std::move(m), "");
            p.installed.insert(uuid);
        } else if (roll < 42) {
            m = call("RemoveProfile");
            appendString(m.get(), uuid);
            if (rng() % 2) appendString(m.get(), "any password");
            const bool locked = k + 1 == kUuidsPerClient;
            expect(std::move(m), !present ? err("NotFound") : locked ? err("Locked") : "");
            if (!locked) p.installed.erase(uuid);
        } else if (roll < 50) {
            m = call("GetProfileInfo");
            appendString(m.get(), uuid);
            if (rng() % 3 == 0) appendInt(m.get(), 3);  // extra arguments are ignored
            expect(std::move(m), present ? "" : err("NotFound"));
        } else if (roll < 56) {
            expect(call("ListProfiles"), "");
        } else if (roll < 60) {
            // These read every stored profile back, so they are what makes a
            // call slow; a few suffice.
            const char* const kWalks[] = {"IsDeviceManaged", "GetMdmServerUrl", "IsSupervised"};
            expect(call(kWalks[rng() % 3]), "");
        } else if (roll < 62) {
            m = call("GetPayloadsOfType");
            appendString(m.get(), kQueryTypes[rng() % std::size(kQueryTypes)]);
            expect(std::move(m), "");
        } else {
            switch (roll % 13) {  // 38 rolls over 13 kinds
                case 0: expect(call("InstallProfile"), err("Parse")); break;
                case 1:
                    m = call("InstallProfile");
                    appendString(m.get(), "id: x\nuuid: y\n");
                    expect(std::move(m), err("Parse"));
                    break;
                case 2:
                    m = call("InstallProfile");
                    appendVariantBytes(m.get(), document(uuid, k, 0));
                    expect(std::move(m), err("Parse"));
                    break;
                case 3:
                    m = call("InstallProfile");
                    appendBytes(m.get(), junk(1 + rng() % 8192, rng));
                    expect(std::move(m), err("Parse"));
                    break;
                case 4:
                    m = call("InstallProfile");
                    appendBytes(m.get(), envelopeJunk(rng));
                    expect(std::move(m), err("Signature"));
                    break;
                case 5:
                    m = call("InstallProfile");
                    appendBytes(m.get(), toBytes(profileYaml(uuid, {{"font", "f"}, {"kiosk", "k"}})));
                    expect(std::move(m), err("SigningRequired"));
                    break;
                case 6:
                    m = call("RemoveProfile");
                    appendInt(m.get(), 7);
                    appendString(m.get(), uuid);
                    expect(std::move(m), err("Parse"));
                    break;
                case 7:
                    m = call("GetProfileInfo");
                    appendBytes(m.get(), toBytes(uuid));
                    expect(std::move(m), err("Parse"));
                    break;
                case 8: expect(call("GetPayloadsOfType"), err("Parse")); break;
                case 9: expect(call("Frobnicate"), kUnknownMethod); break;
                case 10:
                    m = serviceCall("InstallProfile", "org.example.Other");
                    appendBytes(m.get(), document(uuid, k, 0));
                    expect(std::move(m), kUnknownMethod);
                    break;
                case 11: expect(serviceCall("ListProfiles", ""), kUnknownMethod); break;
                default: expect(call("removeProfile"), kUnknownMethod); break;
            }
        }
    }
    return p;
}

struct ConnectionClose {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
using PrivateConnection = std::unique_ptr<DBusConnection, ConnectionClose>;

// A client that sends a burst of calls that change nothing and hangs up
// before the answers come, `bursts` times; the daemon's replies then go to
// a name that is gone.
std::size_t hangUps(std::size_t bursts) {
    std::size_t sent = 0;
    for (std::size_t b = 0; b < bursts; ++b) {
        PrivateConnection conn(dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr));
        if (!conn) continue;
        dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
        std::vector<Message> calls;
        calls.push_back(serviceCall("ListProfiles", kInterface));
        calls.push_back(serviceCall("IsSupervised", kInterface));
        calls.push_back(serviceCall("GetPayloadsOfType", kInterface));
        appendString(calls.back().get(), "font");
        calls.push_back(serviceCall("GetProfileInfo", kInterface));
        appendString(calls.back().get(), "flood-0-0");
        calls.push_back(serviceCall("InstallProfile", kInterface));
        appendString(calls.back().get(), "not bytes");
        for (const Message& m : calls) sent += dbus_connection_send(conn.get(), m.get(), nullptr) ? 1 : 0;
        dbus_connection_flush(conn.get());
    }
    return sent;
}

struct Round {
    Replies got;
    Replies want;
    std::set<std::string> installed;
    double seconds = 0;
    std::size_t hungUp = 0;  // calls whose client left before the answer
};

// Every client on its own thread and connection, all at once.
// The first client sends `hugePairs` pairs of huge calls among its others;
// `quitters` more clients hang up on their calls meanwhile.
Round flood(const std::string& prefix, std::size_t clients, std::size_t calls, std::size_t hugePairs,
            std::size_t quitters) {
    std::vector<Plan> plans;
    for (std::size_t c = 0; c < clients; ++c) plans.push_back(plan(prefix, c, calls, c == 0 ? hugePairs : 0));
    Round out;
    for (const Plan& p : plans) {
        out.want.sent += p.calls.size();
        out.want.returns += p.returns;
        out.want.errors += p.calls.size() - p.returns;
        for (const auto& [name, n] : p.errors) out.want.errorNames[name] += n;
        out.installed.insert(p.installed.begin(), p.installed.end());
    }
    std::vector<Replies> got(clients);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (std::size_t c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            CallPipe pipe;
            got[c] = pipe.send(std::move(plans[c].calls), kWindow, std::chrono::minutes(5));
        });
    std::vector<std::size_t> hungUp(quitters);
    for (std::size_t q = 0; q < quitters; ++q) threads.emplace_back([&, q] { hungUp[q] = hangUps(calls / 10); });
    for (std::thread& t : threads) t.join();
    for (const std::size_t n : hungUp) out.hungUp += n;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const Replies& r : got) out.got += r;
    return out;
}

void expectAnsweredAsPredicted(const Round& r) {
    EXPECT_EQ(r.got.sent, r.want.sent);
    EXPECT_EQ(r.got.unanswered, 0u) << r.got.describe();
    EXPECT_EQ(r.got.extra, 0u) << r.got.describe();
    EXPECT_EQ(r.got.returns + r.got.errors, r.got.sent) << r.got.describe();
    EXPECT_EQ(r.got.returns, r.want.returns) << "got: " << r.got.describe() << "\nwant: " << r.want.describe();
    EXPECT_EQ(r.got.errorNames, r.want.errorNames) << "got: " << r.got.describe() << "\nwant: " << r.want.describe();
}

class BusFlood : public DaemonTest {};

TEST_F(BusFlood, EveryCallIsAnsweredAndTheStoreHoldsWhatTheClientsLeft) {
    const std::size_t calls = callsPerClient();
    // The first round brings the daemon's heap to its working size: the
    // allocator keeps a huge message's buffer once it has seen two of them.
    // The flood must not grow past it.
    const Round warm = flood("warm-", 10, 50, 2, 2);
    expectAnsweredAsPredicted(warm);
    ASSERT_TRUE(mDaemon.running()) << mLog.dump();
    const long rssBefore = residentKib(mDaemon.pid());

    const Round full = flood("flood-", kClients, calls, 2, 5);
    expectAnsweredAsPredicted(full);
    ASSERT_TRUE(mDaemon.running()) << "the daemon died under the flood\n" << mLog.dump();
    const long rssAfter = residentKib(mDaemon.pid());
    std::printf(
        "bus flood: %zu clients x %zu calls, %zu sent in %.1f s (%.0f calls/s); %s; %zu calls hung up on; "
        "RSS %ld KiB after warm-up, %ld KiB after the flood\n",
        kClients, calls, full.got.sent, full.seconds, full.got.sent / full.seconds, full.got.describe().c_str(),
        full.hungUp, rssBefore, rssAfter);

    BusReply listed = mBus.call("ListProfiles");
    ASSERT_TRUE(listed.ok) << "the daemon stopped answering: " << listed.describe();
    const Strings uuids = listed.strings();
    const std::set<std::string> unique(uuids.begin(), uuids.end());
    EXPECT_EQ(unique.size(), uuids.size()) << "a uuid is listed twice";
    std::set<std::string> want = warm.installed;
    want.insert(full.installed.begin(), full.installed.end());
    EXPECT_EQ(unique, want);
    for (const std::string& uuid : unique) EXPECT_TRUE(mBus.call("GetProfileInfo", {uuid}).ok) << uuid;

    // AddressSanitizer keeps freed memory in its quarantine on purpose, so the
    // resident size says nothing about leaks there; LeakSanitizer covers it.
    if (underAddressSanitizer(mDaemon.pid())) return;
    ASSERT_GT(rssBefore, 0);
    EXPECT_LT(rssAfter - rssBefore, 8 * 1024)
        << "resident memory grew from " << rssBefore << " to " << rssAfter << " KiB";
}

// Stored profiles whose answer, with every quotation mark escaped, outgrows
// what the bus carries: the bus would drop the daemon's connection with the
// reply, and the daemon would go with it. One document stays under the
// install bound, so it takes several.
TEST_F(DaemonTest, AnOversizedReplyIsAnErrorAndTheDaemonStays) {
    const std::string quotes = "'" + std::string(6u << 20, '"') + "'";
    Strings uuids;
    for (const char* uuid : {"oversized-1", "oversized-2", "oversized-3"}) {
        // Parsing megabytes of quotation marks takes a while under the sanitizers.
        const BusReply installed =
            mBus.call("InstallProfile", {toBytes(profileYaml(uuid, {{"font", "F1", "    blob: " + quotes + "\n"}}))},
                      std::chrono::minutes(2));
        ASSERT_TRUE(installed.ok) << installed.describe();
        uuids.push_back(uuid);
    }
    BusReply r = mBus.call("GetPayloadsOfType", {std::string("font")}, std::chrono::seconds(60));
    EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.LimitsExceeded") << r.describe();
    EXPECT_TRUE(mDaemon.running()) << mLog.dump();
    EXPECT_EQ(mBus.call("ListProfiles").strings(), uuids);
}

// The largest document the daemon installs, all quotation marks, still gives
// an answer the bus carries.
TEST_F(DaemonTest, TheInfoOfTheLargestDocumentFitsTheBus) {
    const std::string name = "'" + std::string((8u << 20) - 256, '"') + "'";
    const BusReply installed =
        mBus.call("InstallProfile", {toBytes(profileYaml("largest", {}, "", name))}, std::chrono::minutes(2));
    ASSERT_TRUE(installed.ok) << installed.describe();
    BusReply r = mBus.call("GetProfileInfo", {std::string("largest")}, std::chrono::seconds(60));
    ASSERT_TRUE(r.ok) << r.describe().substr(0, 200);
    EXPECT_GT(r.text().size(), 15u << 20);
    EXPECT_TRUE(mDaemon.running()) << mLog.dump();
}

}  // namespace
}  // namespace nimbalos::test
