// Random calls to every method of the service: random signatures, random
// strings, bytes, arrays, structs, variants, dictionaries and file
// descriptors, in the right number and in wrong ones, documents mutated byte
// by byte. Every call gets its one answer with a name the service or libdbus
// uses, and the daemon stays up without gathering descriptors.
//   NIMBAL_LONG=1         runs 1000 batches of 200 calls instead of 50
//   NIMBAL_FUZZ_SEED=N    starts from another seed (the default is fixed; the
//                         envelopes are signed afresh each run, so their
//                         mutations differ from run to run all the same)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <unistd.h>

#include "HardeningSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

// A batch is the unit that can be replayed: it gets its own CallMaker and its own CallPipe. With
// 50 batches the default run sends 10,000 calls, a long one 200,000.
constexpr std::size_t kCallsPerBatch = 200;
constexpr std::size_t kWindow = 16;
constexpr int kMaxDepth = 4;  // of nested containers in one argument
// Per call, well below what the bus accepts from a client (32 MiB, 16 descriptors).
constexpr std::size_t kByteBudget = 4u << 20;
constexpr std::size_t kMaxDescriptors = 2;
constexpr std::size_t kMaxSignature = 200;  // the protocol allows 255

// Runs parallel to kMethodSignatures: CallMaker::next uses one index for both, so a method added
// or moved here needs the same change there.
const char* const kMethods[] = {"InstallProfile", "RemoveProfile",     "ListProfiles",
                                "GetProfileInfo", "IsDeviceManaged",   "GetMdmServerUrl",
                                "IsSupervised",   "GetPayloadsOfType", "GetProfileStatus"};
// What each method reads, in its order: the right shape with random values.
const char* const kMethodSignatures[] = {"ay", "ss", "", "s", "", "", "", "s", "s"};

// Any other error name in a reply fails the batch. Calls with the wrong arguments are therefore
// held to these names too, and a generic one such as org.freedesktop.DBus.Error.InvalidArgs does
// not pass.
const std::set<std::string> kAllowedErrors = {
    std::string(kErrPrefix) + "Parse",          std::string(kErrPrefix) + "NotFound",
    std::string(kErrPrefix) + "Signature",      std::string(kErrPrefix) + "SigningRequired",
    std::string(kErrPrefix) + "Locked",         std::string(kErrPrefix) + "WrongPassword",
    "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownObject",
};

std::size_t batches() {
    const char* longRun = std::getenv("NIMBAL_LONG");
    // Unset, empty and "0" give the short run; any other text, even "false", gives the long one.
    return longRun && *longRun && std::string(longRun) != "0" ? 1000 : 50;
}

unsigned firstSeed() {
    const char* seed = std::getenv("NIMBAL_FUZZ_SEED");
    // Text that does not start with a number parses as 0, which is then used as the seed; the
    // fixed default applies when the variable is unset or empty.
    return seed && *seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20261221u;
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    // Each entry in this directory is one open descriptor of the process. The error_code overload
    // keeps a process that has just gone from throwing here; the count is then 0.
    const std::filesystem::directory_iterator dir("/proc/" + std::to_string(pid) + "/fd", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(dir, std::filesystem::directory_iterator()));
}

// Builds random calls; every value it appends is one libdbus accepts.
class CallMaker {
public:
    // The same seed and documents give the same calls in the same order. The documents must not be
    // empty, since their number is used as a modulus.
    CallMaker(unsigned seed, std::vector<Bytes> documents) : mRng(seed), mDocuments(std::move(documents)) {}

    // Draws the target first, then a signature, then values to fit it. The description holds path,
    // interface, member and signature but not the values, which have to be rebuilt from the seed.
    Message next(std::string& description) {
        const std::size_t method = pick(std::size(kMethods));
        std::string member = kMethods[method];
        std::string interface = kInterface;
        std::string path = kObjectPath;
        // Nine rolls in 40 spoil or redirect the address; the other 31 leave it correct, so most
        // calls reach a real method. The arguments are still drawn for the method picked above, so
        // a Ping may well carry an "ay".
        switch (pick(40)) {
            case 0: member[0] = static_cast<char>(member[0] | 0x20); break;  // lower case
            case 1: member += "X"; break;
            case 2: member = randomName(); break;
            case 3: interface = ""; break;
            case 4: interface = "org.example.Other"; break;
            case 5:
                interface = "org.freedesktop.DBus.Properties";
                member = "GetAll";
                break;
            case 6:
                interface = "org.freedesktop.DBus.Peer";
                member = "Ping";
                break;
            case 7: path = "/"; break;
            case 8: path += "/Child"; break;
            default: break;
        }
        Message call = serviceCall(member, interface);
        dbus_message_set_path(call.get(), path.c_str());
        DBusMessageIter it;
        dbus_message_iter_init_append(call.get(), &it);
        // The budget covers one whole call, so it is refilled before the first value is appended.
        mBytesLeft = kByteBudget;
        std::string signature;
        // Two calls in five start from the right shape, which gets them past argument checking and
        // into the method's own work.
        if (pick(5) < 2) {
            // The method's own shape, sometimes cut short or with more after it.
            signature = kMethodSignatures[method];
            // Dropping the last letter turns "ss" into "s", but "ay" would become a bare "a",
            // which is no valid signature, so it is emptied instead.
            if (!signature.empty() && pick(4) == 0) signature.resize(signature == "ay" ? 0 : signature.size() - 1);
            if (pick(4) == 0) signature += randomSignature(0);
        } else {
            for (std::size_t n = pick(5); n > 0; --n) signature += randomSignature(0);
        }
        // A single drawn type can reach 161 characters (structs of three members, four levels
        // deep), so several together can pass the limit. Cutting the text could split a container,
        // so the whole signature is replaced.
        if (signature.size() > kMaxSignature) signature = "s";
        signature = fewDescriptors(signature);
        DBusSignatureIter sig;
        // An empty signature has no current type, and the do-while below would still append one
        // value for it.
        if (!signature.empty()) {
            dbus_signature_iter_init(&sig, signature.c_str());
            // The iterator already stands on the first complete type, so the value is appended
            // before moving on. The loop ends when no type is left.
            do appendValue(&it, &sig, 0);
            while (dbus_signature_iter_next(&sig));
        }
        description = path + " " + interface + "." + member + "(" + signature + ")";
        return call;
    }

private:
    // Every random choice comes from the one generator, so adding, removing or reordering a draw
    // changes all that follows and a seed noted earlier no longer gives the same calls. n must not
    // be 0.
    std::size_t pick(std::size_t n) { return mRng() % n; }

    std::string randomName() {
        std::string out(1 + pick(12), 'a');
        // Adding 32 turns an upper case ASCII letter into its lower case form: 'A' + 2 + 32 is
        // 'c'. With letters alone and a length of 1 to 12, the result is a valid member name.
        for (char& c : out) c = static_cast<char>('A' + pick(26) + (pick(2) ? 32 : 0));
        return out;
    }

    // Returns exactly one complete type, which the callers rely on when they put it after "a",
    // into a dictionary entry or into a variant.
    std::string randomSignature(int depth) {
        static const char kBasic[] = "ybnqiuxtdsog";
        const std::size_t roll = pick(100);
        // At the depth limit whatever is rolled ends in a basic type, which is what stops the
        // recursion. 'h' is left out of kBasic and comes up on 2 rolls in 100, so descriptors stay
        // rare. The - 1 skips the terminating null of the array.
        if (depth >= kMaxDepth || roll < 55) return std::string(1, roll < 2 ? 'h' : kBasic[pick(sizeof kBasic - 1)]);
        if (roll < 70) return "a" + randomSignature(depth + 1);
        if (roll < 80) {
            // D-Bus has no empty struct, so there is at least one member.
            std::string out = "(";
            for (std::size_t n = 1 + pick(3); n > 0; --n) out += randomSignature(depth + 1);
            return out + ")";
        }
        // The key of a dictionary entry must be a basic type, so it is drawn from kBasic directly;
        // the value may be anything, as in "a{sv}".
        if (roll < 88) return std::string("a{") + kBasic[pick(sizeof kBasic - 1)] + randomSignature(depth + 1) + "}";
        return "v";
    }

    // Descriptors only outside arrays and only a few, so no call carries
    // more than the bus lets through.
    static std::string fewDescriptors(std::string signature) {
        // An array could repeat a descriptor many times, so one 'a' anywhere turns each 'h' into
        // 'i': "hai" becomes "iai". Without arrays "hh" stays and "hhh" becomes "iii". The length
        // does not change, so the size check made before still holds.
        if (signature.find('a') != std::string::npos ||
            static_cast<std::size_t>(std::count(signature.begin(), signature.end(), 'h')) > kMaxDescriptors)
            std::replace(signature.begin(), signature.end(), 'h', 'i');
        return signature;
    }

    // A length for a string or a byte array, within what is left of the budget.
    std::size_t spend(std::size_t wanted) {
        // Once the budget is used up this returns 0, and the strings and byte arrays that ask for
        // a length come out empty, which is still valid.
        const std::size_t n = std::min(wanted, mBytesLeft);
        mBytesLeft -= n;
        return n;
    }

    // libdbus takes only valid UTF-8 without null bytes, so the pieces below are whole characters
    // and can be joined in any order.
    std::string randomString() {
        static const char* const kPieces[] = {
            "fuzz-a",
            "fuzz-b",
            "fuzz-locked",
            "wifi",
            "mdm",
            "font",
            "kiosk",
            "../",
            "..",
            "/",
            ".",
            "%s%n",
            "\xc3\xa9",
            "\xe6\x97\xa5\xe6\x9c\xac",
            "\xf0\x9f\x98\x80",
            "\"",
            "\\",
            "\n",
            "'",
            " ",
            "profiles",
            "index.json",
            "payloads.yml",
            "uuid: ",
            "id: ",
            "- type: ",
            "{",
            "}",
            "[",
            "]",
            ":",
            "&a",
            "*a",
            "!!binary",
        };
        std::string out;
        // Seven rolls in ten join one to six pieces, which can give things like "../index.json".
        // These are short and not charged to the budget; the long run of one letter and the
        // document text are.
        switch (pick(10)) {
            case 0: return out;
            case 1: return std::string(spend(1 + pick(70000)), static_cast<char>('a' + pick(26)));
            case 2: {
                const Bytes& doc = mDocuments[pick(mDocuments.size())];
                // 0x30 is the DER tag of a sequence, with which a signed envelope begins. Its
                // binary content may hold null bytes and invalid UTF-8, which a D-Bus string
                // cannot carry.
                if (doc.empty() || doc[0] == 0x30) return "id: x\nuuid: y\n";  // an envelope is no text
                return std::string(doc.begin(), doc.begin() + static_cast<long>(spend(doc.size())));
            }
            default:
                for (std::size_t n = 1 + pick(6); n > 0; --n) out += kPieces[pick(std::size(kPieces))];
                return out;
        }
    }

    Bytes randomBytes() {
        Bytes out;
        if (pick(3) == 0) {
            // Usually under 256 bytes, one time in eight anything up to 1 MiB; a length of 0 is
            // possible in both cases.
            out.resize(spend(pick(pick(8) == 0 ? 1u << 20 : 256)));
            for (auto& b : out) b = static_cast<std::uint8_t>(mRng());
            return out;
        }
        // This is a copy, so the edits of one call do not carry over into the next.
        out = mDocuments[pick(mDocuments.size())];
        // As it is, or a few edits: flipped, inserted, dropped and repeated
        // bytes, or a cut.
        for (std::size_t n = pick(3) == 0 ? 0 : 1 + pick(8); n > 0 && !out.empty(); --n) {
            // The loop stops as soon as the array is empty, so there is always a position to pick.
            const std::size_t at = pick(out.size());
            switch (pick(5)) {
                // Flips a single bit: a pick of 3 gives the mask 0x08.
                case 0: out[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
                case 1: out.insert(out.begin() + static_cast<long>(at), static_cast<std::uint8_t>(mRng())); break;
                case 2: out.erase(out.begin() + static_cast<long>(at)); break;
                case 3: {
                    // Kept within the end of the array: with 100 bytes and position 95, at most 5
                    // are repeated.
                    const std::size_t len = std::min<std::size_t>(1 + pick(40), out.size() - at);
                    // Copied out first because a vector must not be given a range of itself to
                    // insert.
                    const Bytes piece(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + len));
                    out.insert(out.begin() + static_cast<long>(pick(out.size())), piece.begin(), piece.end());
                    break;
                }
                default: out.resize(at); break;
            }
        }
        // Charged after the edits, since they change the length. A nearly spent budget cuts the
        // document short here.
        out.resize(spend(out.size()));
        return out;
    }

    // Appends one value of the type under `sig`, calling itself for what containers hold. Each
    // container opened on `it` is closed on `it` before returning, as libdbus needs before the
    // parent can take another value.
    void appendValue(DBusMessageIter* it, DBusSignatureIter* sig, int depth) {
        const int type = dbus_signature_iter_get_current_type(sig);
        switch (type) {
            case DBUS_TYPE_ARRAY: {
                DBusSignatureIter element;
                dbus_signature_iter_recurse(sig, &element);
                // libdbus allocates this text; it is needed until the container is open and is
                // freed below.
                char* elementSig = dbus_signature_iter_get_signature(&element);
                DBusMessageIter array;
                dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, elementSig, &array);
                // A byte array is appended as one block, which carries the mutated documents to
                // InstallProfile. Element by element it would hold mere random bytes, and few of
                // them.
                if (std::string(elementSig) == "y") {
                    const Bytes bytes = randomBytes();
                    const std::uint8_t* p = bytes.data();
                    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()));
                } else {
                    // Up to 19 elements at the top but at most 3 further down, because the counts
                    // multiply with each level of nesting. None at all gives a valid empty array.
                    for (std::size_t n = pick(depth == 0 ? 20 : 4); n > 0; --n) {
                        DBusSignatureIter each = element;
                        appendValue(&array, &each, depth + 1);
                    }
                }
                dbus_free(elementSig);
                dbus_message_iter_close_container(it, &array);
                return;
            }
            case DBUS_TYPE_STRUCT:
            case DBUS_TYPE_DICT_ENTRY: {
                DBusSignatureIter member;
                dbus_signature_iter_recurse(sig, &member);
                DBusMessageIter inner;
                // For structs and dictionary entries libdbus wants a null signature here; the
                // values appended make up the content.
                dbus_message_iter_open_container(it, type, nullptr, &inner);
                do appendValue(&inner, &member, depth + 1);
                while (dbus_signature_iter_next(&member));
                dbus_message_iter_close_container(it, &inner);
                return;
            }
            case DBUS_TYPE_VARIANT: {
                // The outer signature shows just "v", so the content's type is chosen here.
                // Passing the depth on makes nested variants count towards kMaxDepth; otherwise a
                // variant in a variant could go on without limit.
                std::string innerSig = randomSignature(depth + 1);
                // fewDescriptors saw only the outer signature, so descriptors inside a variant
                // have to be taken out here.
                std::replace(innerSig.begin(), innerSig.end(), 'h', 'i');
                DBusSignatureIter innerIter;
                dbus_signature_iter_init(&innerIter, innerSig.c_str());
                DBusMessageIter variant;
                dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, innerSig.c_str(), &variant);
                appendValue(&variant, &innerIter, depth + 1);
                dbus_message_iter_close_container(it, &variant);
                return;
            }
            default: appendBasic(it, type); return;
        }
    }

    void appendBasic(DBusMessageIter* it, int type) {
        static const char* const kPaths[] = {"/", "/quabe/nimbalos/ProfileService", "/a/b_c/d9", "/org/freedesktop"};
        // Enough bits for the widest fixed type; the narrower ones use part of them.
        const std::uint64_t bits = (static_cast<std::uint64_t>(mRng()) << 32) | mRng();
        switch (type) {
            case DBUS_TYPE_STRING: {
                const std::string text = randomString();
                // For strings, object paths and signatures libdbus expects the address of the
                // pointer, not the pointer itself.
                const char* p = text.c_str();
                dbus_message_iter_append_basic(it, type, &p);
                return;
            }
            case DBUS_TYPE_OBJECT_PATH: {
                // An object path must be well formed for libdbus to append it, so these come from
                // a fixed list instead of randomString.
                const char* p = kPaths[pick(std::size(kPaths))];
                dbus_message_iter_append_basic(it, type, &p);
                return;
            }
            case DBUS_TYPE_SIGNATURE: {
                // Starting at depth 1 keeps this to 53 characters at most, well inside the
                // protocol's 255. An 'h' in it is just text and brings no descriptor.
                const std::string text = randomSignature(1);
                const char* p = text.c_str();
                dbus_message_iter_append_basic(it, type, &p);
                return;
            }
            case DBUS_TYPE_UNIX_FD: {
                const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                dbus_message_iter_append_basic(it, type, &fd);  // libdbus sends a duplicate
                // The test's own descriptor is closed at once, or the test process would gather
                // one for each such value.
                close(fd);
                return;
            }
            case DBUS_TYPE_BOOLEAN: {
                // A D-Bus boolean may be just 0 or 1, so a single bit is kept.
                const dbus_bool_t b = bits & 1;
                dbus_message_iter_append_basic(it, type, &b);
                return;
            }
            case DBUS_TYPE_DOUBLE: {
                double d = 0;
                std::memcpy(&d, &bits, sizeof d);  // NaNs and infinities included
                dbus_message_iter_append_basic(it, type, &d);
                return;
            }
            default:
                // The integer types read as many bytes as they are wide.
                dbus_message_iter_append_basic(it, type, &bits);
                return;
        }
    }

    std::mt19937 mRng;
    std::vector<Bytes> mDocuments;
    // Lowered by spend() and refilled by next() for each call.
    std::size_t mBytesLeft = kByteBudget;
};

// The documents mutated into InstallProfile's bytes: plain ones, a trusted
// envelope and one signed by a stranger.
std::vector<Bytes> seedDocuments() {
    const Signers& signers = Signers::instance();
    const std::string networked =
        profileYaml("fuzz-a",
                    {{"wifi", "fw", "    ssid: \"Fuzz\"\n    security: {type: wpa2, password: \"pw123456\"}\n"},
                     {"passcode", "fp", "    min-length: 12\n"},
                     {"font", "ff", "    name: [a, {b: c}]\n"}});
    const std::string mdm =
        profileYaml("fuzz-locked", {{"mdm", "fm", "    server-url: https://mdm.example.com\n"}, {"kiosk", "fk"}},
                    "locked");
    return {
        toBytes(networked),
        toBytes(profileYaml("fuzz-b", {{"web-clip", "fc", "    url: https://example.org/\n"}}, "password")),
        toBytes(mdm),
        signers.trusted(mdm),
        signers.untrusted(profileYaml("fuzz-b", {{"font", "ff"}})),
    };
}

class BusFuzz : public DaemonTest {};

TEST_F(BusFuzz, EveryRandomCallIsAnsweredAndTheDaemonStays) {
    const std::vector<Bytes> documents = seedDocuments();
    // Stops before any call is sent if preparing the documents or the fixture already recorded a
    // failure.
    ASSERT_FALSE(HasFailure());
    const unsigned seed = firstSeed();
    const std::size_t total = batches();
    std::size_t descriptors = 0;
    Replies all;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t batch = 0; batch < total; ++batch) {
        SCOPED_TRACE("NIMBAL_FUZZ_SEED=" + std::to_string(seed) + ", batch " + std::to_string(batch));
        // Each batch has a seed of its own, so its choices do not depend on the batches before it.
        // Seed 1 uses 7919 to 8918 in a long run and seed 2 starts at 15838, so neighbouring seeds
        // share no batch.
        CallMaker maker(seed * 7919u + static_cast<unsigned>(batch), documents);
        std::vector<Message> calls;
        std::vector<std::string> described;
        for (std::size_t i = 0; i < kCallsPerBatch; ++i) {
            // next() writes into this new entry, which keeps the descriptions in the same order as
            // the calls.
            described.emplace_back();
            calls.push_back(maker.next(described.back()));
        }
        CallPipe pipe;
        ASSERT_TRUE(pipe.connected());
        // The calls are moved away here; from now on `described` is the record of what was sent.
        const Replies got = pipe.send(std::move(calls), kWindow, std::chrono::minutes(2));
        all += got;
        EXPECT_EQ(got.sent, kCallsPerBatch) << "libdbus refused to send a call it built";
        EXPECT_EQ(got.unanswered, 0u) << got.describe();
        EXPECT_EQ(got.extra, 0u) << got.describe();
        for (const auto& [name, n] : got.errorNames) EXPECT_EQ(kAllowedErrors.count(name), 1u) << name;
        // Any failed expectation above ends the test at this batch, while its calls and the
        // daemon's log can still be shown together.
        if (!mDaemon.running() || HasFailure()) {
            std::string calls;
            for (const std::string& d : described) calls += "  " + d + "\n";
            FAIL() << "the batch's calls:\n" << calls << mLog.dump();
        }
        // Handlers may open and close files, but none may stay open.
        const std::size_t open = openDescriptors(mDaemon.pid());
        // The baseline is taken after the first batch, so what the daemon opens once on first use
        // is already counted. If it stands at 20 then, 21 after a later batch is a failure.
        if (batch == 0) descriptors = open;
        EXPECT_LE(open, descriptors) << "the daemon keeps descriptors it was sent";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bus fuzz: seed %u, %zu batches, %s in %.1f s; %zu descriptors open\n", seed, total,
                all.describe().c_str(), seconds, openDescriptors(mDaemon.pid()));
    // Goes through the fixture's own client instead of a CallPipe: an ordinary call must still
    // succeed after all the random ones.
    BusReply listed = mBus.call("ListProfiles");
    EXPECT_TRUE(listed.ok) << "the daemon stopped answering: " << listed.describe();
}

}  // namespace
}  // namespace nimbalos::test
