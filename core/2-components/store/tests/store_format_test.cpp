// Files this build did not write: a table with a column it does not fill, a format stamp ahead of
// it, and files SQLite cannot use. None of them may lose a row silently or be changed.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include "test_support.hpp"

namespace quoralin::client_core::store::testing {
namespace {
namespace fs = std::filesystem;

// Used both as the time a message is queued and as the time claims are made, so a message queued
// at kNow is already due when a test claims at kNow.
constexpr std::int64_t kNow = 3'000'000;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A newer build's table: one more column, NOT NULL and without a default. The table is empty, so
// rewriting its definition in place is safe.
void add_required_column(const fs::path& db, const std::string& table) {
    // An ASSERT in a helper returns from the helper alone: the calling test goes on after a
    // failure here.
    RawDb raw(db);
    // The new column goes in first, and SQLite stores a row's values by position, so rows already
    // there would be read shifted by one column.
    ASSERT_EQ(raw.integer("SELECT COUNT(*) FROM " + table), 0);
    // SQLite refuses an UPDATE of sqlite_schema without this.
    raw.exec("PRAGMA writable_schema = ON");
    // The text is cut at its first parenthesis: "CREATE TABLE t (a TEXT)" becomes "CREATE TABLE t
    // (newer_field TEXT NOT NULL, a TEXT)". At the front the column also comes before table
    // constraints, which SQL wants last.
    raw.exec("UPDATE sqlite_schema SET sql = substr(sql, 1, instr(sql, '(')) || 'newer_field TEXT NOT NULL, ' || "
             "substr(sql, instr(sql, '(') + 1) WHERE type = 'table' AND name = '" + table + "'");
    // The UPDATE does not raise the schema cookie by itself, so the new column is for connections
    // opened after this one closes.
    raw.exec("PRAGMA writable_schema = OFF");
}

// Public wrappers around the fixture's protected members. A lambda in a TEST_F body belongs to a
// class derived from this one, and from there StoreTest's protected members cannot be reached
// through a NewerColumnTest reference.
class NewerColumnTest : public StoreTest {
public:
    // For the cases' lambdas.
    ClientStore& s() { return store(); }
    // Opens a connection per call, closed when the calling statement ends, so a check leaves no
    // handle behind to block the store's next write.
    RawDb r() { return raw(); }
    std::int64_t count(const std::string& table) { return raw().integer("SELECT COUNT(*) FROM " + table); }
    // Lies beside the store's "data" folder, not in it, so wiping that folder between cases leaves
    // it alone. The unnamed stream closes at the end of its statement, so the bytes are on file
    // before the path is returned.
    fs::path staged() {
        const fs::path file = dir_.path() / "staged.bin";
        std::ofstream(file, std::ios::binary) << "file bytes";
        return file;
    }
    // Everything but the item is fixed, so two calls with one id are exact duplicates.
    Status enqueue_upload(const Uuid& item) {
        return enqueue_pending_upload(store(), item, kConv, "attachment", staged(), "a.bin", "application/octet-stream",
                                      std::nullopt, to_bytes("{}"), kNow);
    }
};

// The order in each case matters: a fresh store, rows the write depends on, then the extra column,
// then the write. It must fail naming that column, and the other tables it would have filled must
// show nothing of it.
TEST_F(NewerColumnTest, ARowTheTableRefusesIsAnErrorAndNothingOfItsWriteStays) {
    struct Case {
        const char* table;
        std::function<void(NewerColumnTest&)> before;  // runs before the table changes
        // Writes that return a richer result pass on their error and drop the value, so the loop
        // can treat the cases alike.
        std::function<Status(NewerColumnTest&)> write;
        std::function<void(NewerColumnTest&)> check;  // what must not have been kept
    };
    const Case cases[] = {
        {"pending_plaintext_messages", nullptr,
         [](NewerColumnTest& t) { return enqueue_pending_plaintext(t.s(), id(1), kConv, "text", to_bytes("hi"), kNow); },
         [](NewerColumnTest& t) { EXPECT_EQ(t.count("decrypted_messages"), 0); }},
        {"outbox", nullptr, [](NewerColumnTest& t) { return put_outbox(t.s(), id(1), kConv, kNow); },
         [](NewerColumnTest& t) {
             EXPECT_EQ(t.count("decrypted_messages"), 0);
             // put_outbox hands over a new crypto snapshot along with the event. If it stayed
             // without its outbox row, the stored state would be ahead of what is queued.
             EXPECT_EQ(t.count("crypto_state"), 0);
         }},
        {"outbox",
         [](NewerColumnTest& t) {
             // Queued while the outbox still has its usual columns: the promotion below needs a
             // message to claim.
             ASSERT_OK(enqueue_pending_plaintext(t.s(), id(1), kConv, "text", to_bytes("hi"), kNow));
         },
         [](NewerColumnTest& t) -> Status {
             auto claims = claim_pending_plaintexts(t.s(), kNow, 1);
             if (!claims) return tl::unexpected(claims.error());
             // Claiming does not touch the changed table, so it must succeed. The refusal has to
             // come from the promotion.
             EXPECT_EQ(claims->size(), 1u);
             auto promoted = promote_pending_plaintext(t.s(), claims->at(0), to_bytes("c"),
                                                       SnapshotExpectation::none(), Bytes{1});
             if (!promoted) return tl::unexpected(promoted.error());
             return {};
         },
         [](NewerColumnTest& t) {
             EXPECT_EQ(t.count("crypto_state"), 0);
             // The claim was a separate write and stays, but the failed promotion has not removed
             // the message or moved it on.
             EXPECT_EQ(t.r().text("SELECT state FROM pending_plaintext_messages"), "in_flight");
         }},
        {"pending_upload_messages", nullptr, [](NewerColumnTest& t) { return t.enqueue_upload(id(1)); },
         [](NewerColumnTest& t) { EXPECT_EQ(t.count("decrypted_messages"), 0); }},
        {"pending_upload_chunks", [](NewerColumnTest& t) { ASSERT_OK(t.enqueue_upload(id(1))); },
         [](NewerColumnTest& t) -> Status {
             // The upload this chunk belongs to was queued by the case's first step. There is no
             // further table to look at, so the case ends with the error itself.
             auto kept = keep_pending_upload_chunk(t.s(), id(1), 0, to_bytes("record"));
             if (!kept) return tl::unexpected(kept.error());
             return {};
         },
         nullptr},
        {"cached_events", nullptr,
         [](NewerColumnTest& t) -> Status {
             auto applied = apply_sync_batch(t.s(), std::vector{event(1, kConv, kPeer, id(1))}, "next");
             if (!applied) return tl::unexpected(applied.error());
             return {};
         },
         [](NewerColumnTest& t) {
             // The refused row is the event, and the conversation rows must go with it. The next
             // case turns this round: the conversation is refused and the event must not stay.
             EXPECT_EQ(t.count("local_conversations"), 0);
             EXPECT_EQ(t.count("conversation_summary_projection"), 0);
         }},
        {"local_conversations", nullptr,
         [](NewerColumnTest& t) -> Status {
             auto applied = apply_sync_batch(t.s(), std::vector{event(1, kConv, kPeer, id(1))}, "next");
             if (!applied) return tl::unexpected(applied.error());
             return {};
         },
         [](NewerColumnTest& t) { EXPECT_EQ(t.count("cached_events"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Removes the whole folder, so the database goes together with its -wal and -shm files and
        // the changed table of one case cannot reach the next.
        fs::remove_all(db_path().parent_path());
        auto opened = open_local_store(db_path());
        ASSERT_OK(opened);
        // The wrappers and enqueue_upload work on store_, so it has to be the store just made.
        store_ = *opened;
        if (c.before) c.before(*this);
        add_required_column(db_path(), c.table);
        const Status written = c.write(*this);
        // Must come before error() is read, which a successful result does not have.
        ASSERT_FALSE(written) << "the refused row was reported as stored";
        // Looks for table and column, as in "NOT NULL constraint failed: outbox.newer_field", so a
        // write that failed for another reason does not pass.
        EXPECT_NE(written.error().full().find(std::string("NOT NULL constraint failed: ") + c.table + ".newer_field"),
                  std::string::npos)
            << written.error().full();
        if (c.check) c.check(*this);
    }
}

// The other side of the case above: with the tables unchanged, writing the same item again
// succeeds and changes nothing.
TEST_F(NewerColumnTest, TheDuplicateEachWriteMeansIsStillIgnored) {
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), kConv, "text", to_bytes("first"), kNow));
    ASSERT_OK(enqueue_pending_plaintext(store(), id(1), kConv, "text", to_bytes("second"), kNow));
    // The second call reported success, yet the first text is the one kept.
    EXPECT_EQ(raw().text("SELECT plaintext FROM pending_plaintext_messages"), "first");
    ASSERT_OK(enqueue_upload(id(2)));
    ASSERT_OK(enqueue_upload(id(2)));
    EXPECT_EQ(count("pending_upload_messages"), 1);
    // The same event by its sequence, and by its client id under another sequence.
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, kConv, kPeer, id(3))}, "a"));
    // Sequence 1 comes again, and sequence 2 carries the client id of sequence 1. Both are dropped
    // and the batch still succeeds.
    ASSERT_OK(apply_sync_batch(store(), std::vector{event(1, kConv, kPeer, id(3)), event(2, kConv, kPeer, id(3))}, "b"));
    EXPECT_EQ(count("cached_events"), 1);
    // The summary keeps its own count, which would read 2 or 3 if ignored events were added to it.
    EXPECT_EQ(raw().integer("SELECT cached_event_count FROM conversation_summary_projection"), 1);
}

TEST_F(NewerColumnTest, AMigrationMeetingSuchATableFailsTheOpenAndRunsAgain) {
    // Written past the store, so the conversation has no read state yet and the migration has a
    // row to write.
    raw().exec("INSERT INTO local_conversations (conversation_id, kind, title, created_at_ms) VALUES (" + sq(kConv) +
               ", 'direct', 'a', 1)");
    // Marks the migration as not done, so the next open runs it. A finished one leaves '1'.
    raw().exec("UPDATE client_metadata SET value = '0' WHERE key = 'conversation_read_state_v1'");
    add_required_column(db_path(), "conversation_read_state");
    auto opened = open_local_store(db_path());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().full().find("NOT NULL constraint failed"), std::string::npos) << opened.error().full();
    // Still '0': the failed run did not mark itself done, so a later open tries again.
    EXPECT_EQ(raw().text("SELECT value FROM client_metadata WHERE key = 'conversation_read_state_v1'"), "0");
}

// Does not build on StoreTest, whose constructor already opens a store: here a test decides what
// lies at the path before the open. It uses open_client_store, whose failure names the kind of
// problem and the version found.
class FormatTest : public ::testing::Test {
protected:
    fs::path db() const { return dir_.path() / "Quoralin" / "client.sqlite3"; }
    Result<ClientStore, StoreOpenFailure> open() { return open_client_store(db(), StoreOptions{.busy_timeout_ms = 200}); }
    // A store of this build with enough rows to span many pages.
    void make_store() {
        // Also creates the parent folder, which the fixture does not make.
        ASSERT_TRUE(open());
        RawDb raw(db());
        // 100 values of 3000 characters come to at least 300,000 bytes, well over the 100,000 the
        // damage test asks for.
        for (int i = 0; i < 100; ++i)
            raw.exec("INSERT INTO client_metadata VALUES ('k" + std::to_string(i) + "', '" + std::string(3000, 'x') + "')");
    }
    // Reads the file before and after a refused open and compares the two. Close other handles
    // first: in WAL mode the last one to close moves the log into the main file, which would look
    // like a write.
    void expect_refused_unchanged(StoreOpenFailure::Problem problem) {
        const std::string before = file_bytes(db());
        auto opened = open();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().problem, problem) << opened.error().error.full();
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files in full on a
        // failure.
        EXPECT_TRUE(file_bytes(db()) == before) << "the file was written to";
        // An empty log may be left behind; one with content means something was written beside the
        // file.
        EXPECT_FALSE(fs::exists(db().string() + "-wal") && fs::file_size(db().string() + "-wal") > 0);
    }
    TempDir dir_;
};

TEST_F(FormatTest, ThisBuildStampsItsFormatAndTakesAnUnstampedFileAsItsOwn) {
    ASSERT_TRUE(open());
    EXPECT_EQ(RawDb(db()).integer("PRAGMA user_version"), kStoreFormatVersion);
    // 0 is what SQLite reports for a file that was never stamped.
    RawDb(db()).exec("PRAGMA user_version = 0");
    ASSERT_TRUE(open());
    EXPECT_EQ(RawDb(db()).integer("PRAGMA user_version"), kStoreFormatVersion);
}

TEST_F(FormatTest, AFileStampedNewerIsNotWrittenTo) {
    make_store();
    {
        // The block closes this handle before the bytes are compared.
        RawDb raw(db());
        raw.exec("PRAGMA user_version = 99");
        // What a newer build might have changed, and this one would otherwise write over.
        raw.exec("UPDATE client_metadata SET value = '0' WHERE key = 'conversation_summary_projection_v1'");
    }
    expect_refused_unchanged(StoreOpenFailure::Problem::newer_format);
    // The helper keeps its result to itself, so the file is opened once more to read the version
    // and the message.
    auto opened = open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().found_version, 99);
    EXPECT_NE(opened.error().error.full().find("newer version"), std::string::npos);
    RawDb raw(db());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 99);
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_summary_projection_v1'"), "0");
}

TEST_F(FormatTest, FilesSQLiteCannotUseAreRefusedAndLeftAsTheyAre) {
    make_store();
    const std::string whole = file_bytes(db());
    // Makes sure that half the file is still many pages and that the 4096 garbled bytes are a
    // small part of it.
    ASSERT_GT(whole.size(), 100'000u);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string garbled_header = whole;
    // A fixed pattern, so a failure repeats: the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269,
    // less 256). It covers SQLite's signature, while the rest of the file stays intact.
    for (std::size_t i = 0; i < 4096; ++i) garbled_header[i] = static_cast<char>((i * 131 + 7) & 0xff);
    const Case cases[] = {
        {"truncated to half", whole.substr(0, whole.size() / 2)},
        {"truncated inside the header page", whole.substr(0, 1000)},
        {"garbled header", garbled_header},
        {"text, not a database", std::string(5000, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Truncation matters because the cases differ in length: the tail of a longer one would
        // stay behind a shorter one.
        std::ofstream(db(), std::ios::binary | std::ios::trunc) << c.bytes;
        expect_refused_unchanged(StoreOpenFailure::Problem::unreadable);
    }
}

TEST_F(FormatTest, AFolderAtThePathIsRefusedAndAnEmptyFileIsANewStore) {
    // Makes a folder at the database's own path, not just its parents.
    fs::create_directories(db());
    auto folder = open();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().problem, StoreOpenFailure::Problem::not_a_file);
    EXPECT_TRUE(fs::is_directory(db()));
    EXPECT_TRUE(fs::is_empty(db()));
    // Works because the folder is still empty, and leaves the parent in place for the file made
    // next.
    fs::remove(db());

    // What a crash between creating the file and filling it leaves holds nothing: a new store.
    std::ofstream(db(), std::ios::binary).flush();
    ASSERT_EQ(fs::file_size(db()), 0u);
    ASSERT_TRUE(open());
    RawDb raw(db());
    EXPECT_EQ(raw.integer("PRAGMA user_version"), kStoreFormatVersion);
    // The marker shows that the empty file got the schema and its migrations, not just a version
    // stamp.
    EXPECT_EQ(raw.text("SELECT value FROM client_metadata WHERE key = 'conversation_read_state_v1'"), "1");
}

// Runs `body` in a child with a small file system of its own at `mount_point`; the child's exit
// code is its answer (0 pass, 77 no such file system here). A user and mount namespace make the
// mount without privileges and leave nothing behind.
int in_small_file_system(const fs::path& mount_point, const char* size, const std::function<int()>& body) {
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's cleanup or test reporting.
    // Forking also leaves it with one thread, which unshare demands for a new user namespace.
    if (child == 0) {
        // Read before unshare: in the new namespace the ids show as unmapped until the maps are
        // written.
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
        // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes
        // first.
        std::ofstream("/proc/self/setgroups") << "deny";
        // Inside id, outside id, length: for user 1000 the line is "0 1000 1", making the child
        // root in its own namespace, which the mounts need.
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        // Keeps the mount below from spreading to the namespace the tests run in.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal gives 128, which is none of the body's codes, so a crash fails
    // the test instead of passing or skipping.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The checks run in a forked child, where a failed EXPECT would not reach the parent, so they
// answer with exit codes.
TEST(DiskFull, AStoreThatCannotBeWrittenForLackOfSpaceSaysSo) {
    TempDir dir;
    const fs::path mount_point = dir.path() / "small";
    fs::create_directories(mount_point);
    // Codes: 0 as expected, 1 opened although it cannot be written, 2 another reason given, 3 the
    // store of the second case could not even be made.
    const int code = in_small_file_system(mount_point, "2m", [&] {
        // A first start with no room for the schema.
        {
            const fs::path filler = mount_point / "filler";
            // 2000 of the 2048 KiB, leaving at most 48 KiB.
            std::ofstream(filler, std::ios::binary) << std::string(2000 * 1024, 'f');
            auto opened = open_client_store(mount_point / "first" / "client.sqlite3");
            if (opened) return 1;
            if (opened.error().problem != StoreOpenFailure::Problem::disk_full) {
                // The exit code cannot carry the message. stderr is unbuffered, so it gets out
                // despite _exit.
                std::fprintf(stderr, "first start: %s\n", opened.error().error.full().c_str());
                return 2;
            }
            // Both go, the half-made store too, to give the second case its room back.
            fs::remove_all(mount_point / "first");
            fs::remove(filler);
        }
        // A store made while there was room, then a disk filled to the last byte by another program.
        const fs::path db = mount_point / "second" / "client.sqlite3";
        if (!open_client_store(db)) return 3;
        {
            std::ofstream filler(mount_point / "filler", std::ios::binary);
            const std::string block(4096, 'f');
            // The stream turns false on the first block that does not fit, which ends the loop.
            while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        {
            // Single bytes take up what was too small for another block.
            std::ofstream top(mount_point / "filler-top", std::ios::binary);
            while (top.put('f')) {
            }
        }
        auto opened = open_client_store(db);
        // SQLite calls it an I/O error here: the room left tells it from a failing device.
        if (opened) return 1;
        if (opened.error().problem != StoreOpenFailure::Problem::disk_full) {
            std::fprintf(stderr, "full disk: %s\n", opened.error().error.full().c_str());
            return 2;
        }
        return 0;
    });
    // Not being able to mount is a skip, so it does not count as a pass.
    if (code == 77) GTEST_SKIP() << "no user and mount namespace for a small file system here";
    EXPECT_EQ(code, 0);
}

TEST(DiskFull, SQLiteAndSystemSpellingsAreRecognised) {
    EXPECT_TRUE(is_disk_full_error(Error("SQLITE_FULL (13): database or disk is full").context("outer")));
    // Takes the system's own wording, so the test does not depend on how a platform spells it.
    EXPECT_TRUE(is_disk_full_error(Error(std::make_error_code(std::errc::no_space_on_device).message())));
    // The text of an I/O error alone is not enough to call the disk full.
    EXPECT_FALSE(is_disk_full_error(Error("SQLITE_IOERR (10): disk I/O error")));
}

}  // namespace
}  // namespace quoralin::client_core::store::testing
