// The store and forward buffer on its own: what a poller killed and started
// again finds, the order messages come out in after lost connections and
// spills, and the drops at the bound counted exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <csignal>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "north/store.h"

// An error value that must be ok, its text shown when it is not.
#define ASSERT_OK(call)                              \
    do {                                             \
        const plchost::Error ok_ = (call);           \
        ASSERT_TRUE(ok_.ok()) << ok_.text;           \
    } while (0)

namespace {

using plcnorth::Store;
using plcnorth::StoredMessage;

struct TempFile {
    std::string path;
    TempFile() {
        char name[] = "/tmp/plcrtu-store-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        path = name;
        std::remove(path.c_str());
    }
    ~TempFile() {
        for (const char* ext : {"", "-wal", "-shm"}) std::remove((path + ext).c_str());
    }
};

std::uint64_t Add(Store& s, const std::string& payload = std::string(50, 'x')) {
    return s.Add("plcrtu/line1/1/t", [&](std::uint64_t seq) { return payload + std::to_string(seq); }, 1, false);
}

// Takes everything waiting, in the order it comes, marking it delivered.
std::vector<std::uint64_t> Drain(Store& s) {
    std::vector<std::uint64_t> seqs;
    StoredMessage m;
    while (s.Next(m)) {
        seqs.push_back(m.seq);
        s.Done(m);
    }
    return seqs;
}

std::uint64_t TakeDrops(Store& s) {
    std::uint64_t n = 0;
    const plchost::Error e = s.TakeNewDrops(n);
    EXPECT_TRUE(e.ok()) << e.text;
    return n;
}

std::vector<std::uint64_t> Range(std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = a; i <= b; ++i) v.push_back(i);
    return v;
}

TEST(Store, WhatWasSpilledAndNotDeliveredComesBackAfterARestartInOrderAndSeqGoesOn) {
    TempFile f;
    {
        Store s;
        ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
        for (int i = 0; i < 10; ++i) Add(s);
        ASSERT_OK(s.Spill());
        StoredMessage a, b, c;
        ASSERT_TRUE(s.Next(a) && s.Next(b) && s.Next(c));
        s.Done(a);   // delivered
        s.Again(c);  // lost with the connection, out of order
        s.Again(b);
        Add(s);      // 11, in memory only when the store closes: not kept
    }
    Store s;
    ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
    EXPECT_EQ(Add(s), 12u);  // seq goes on past what was made, not from what survived
    EXPECT_EQ(Drain(s), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
}

// A poller killed with -9: the store never closes. Every message it handed
// out was written first, the delivered ones are gone with the next write,
// and what was added but not written was never handed out, so its seqs are
// given again without a gap.
TEST(Store, AStoreThatDiesWithoutClosingKeepsEverythingItHandedOutAndNothingElse) {
    TempFile f;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Store s;
        if (!s.Open(f.path, 1 << 20, 1 << 18).ok()) _exit(2);
        for (int i = 0; i < 300; ++i) Add(s);
        if (!s.Spill().ok()) _exit(3);
        StoredMessage m;
        int out = 0;
        while (s.Next(m, false)) {
            if (++out <= 200) s.Done(m);  // 1..200 delivered; 201..300 on their way
        }
        if (out != 300) _exit(4);
        if (!s.Spill().ok()) _exit(5);  // the delivered rows deleted
        for (int i = 0; i < 5; ++i) Add(s);  // 301..305: never written
        if (s.Next(m, false)) _exit(6);      // so never handed out
        _exit(0);                            // no destructor, no flush
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    Store s;
    ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
    EXPECT_EQ(s.Stats().disk, 100u);
    EXPECT_EQ(Add(s), 301u);
    std::vector<std::uint64_t> expect = Range(201, 301);
    EXPECT_EQ(Drain(s), expect);
}

TEST(Store, ASecondStoreOnTheSameFileIsRefused) {
    TempFile f;
    Store a, b;
    ASSERT_OK(a.Open(f.path, 1 << 20, 1 << 18));
    const plchost::Error e = b.Open(f.path, 1 << 20, 1 << 18);
    EXPECT_EQ(e.kind, plchost::Kind::io);
    EXPECT_EQ(e.text, "buffer " + f.path + " is in use by another poller");
    // Nor does one store open twice (it would lose what it holds).
    const plchost::Error again = a.Open("", 1 << 20, 1 << 18);
    EXPECT_EQ(again.kind, plchost::Kind::refused);
    EXPECT_EQ(again.text, "buffer in memory: this store is open already (" + f.path + ")");
}

// Runs body in a child process, for what holds for the whole process (a
// file size limit, a user id), and gives back the text it returned; empty
// with ok false when the child did not end well.
struct ChildRun {
    bool ok = false;
    std::string report;
};
ChildRun InChild(const std::function<std::string()>& body) {
    ChildRun r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        close(fds[0]);
        const std::string report = body();
        if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.report.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    r.ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// SQL on the file with the store closed, as a damaged disk or a hand's
// edit would leave it.
void Damage(const std::string& path, const std::vector<std::string>& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const std::string& q : sql) {
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << q << ": " << (msg ? msg : "");
        sqlite3_free(msg);
    }
    sqlite3_close(db);
}

// Rows that are no message (NULLs where the schema had NOT NULL, an empty
// topic, a qos no client takes, a seq below 1) and a meta row without its
// key: the restarted store skips each, counts it as dropped and says so
// once; every sound row still goes out, in order.
TEST(Store, DamagedRowsAreSkippedCountedAndSaidAfterARestart) {
    TempFile f;
    {
        Store s;
        ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
        for (int i = 0; i < 20; ++i) Add(s);
        ASSERT_OK(s.Spill());
    }
    // The NOT NULLs go from the schema first, as in a file of another make.
    Damage(f.path, {"PRAGMA writable_schema = ON",
                    "UPDATE sqlite_master SET sql = replace(sql, 'NOT NULL', '') WHERE name IN ('msg', 'meta')"});
    Damage(f.path, {"UPDATE msg SET topic = NULL WHERE seq = 3", "UPDATE msg SET payload = NULL WHERE seq = 5",
                    "UPDATE msg SET topic = '' WHERE seq = 7", "UPDATE msg SET qos = 9 WHERE seq = 9",
                    "UPDATE msg SET qos = 'one' WHERE seq = 11", "UPDATE msg SET seq = -4 WHERE seq = 13",
                    "INSERT INTO meta(k, v) VALUES (NULL, 5)", "UPDATE meta SET v = NULL WHERE k = 'dropped'"});
    Store s;
    ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
    const std::vector<std::string> news = s.TakeNews();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_NE(news[0].find("6 damaged rows"), std::string::npos) << news[0];
    EXPECT_NE(news[0].find(f.path), std::string::npos) << news[0];
    EXPECT_TRUE(s.TakeNews().empty());
    std::vector<std::uint64_t> seqs;
    StoredMessage m;
    while (s.Next(m)) {
        EXPECT_EQ(m.topic, "plcrtu/line1/1/t") << m.seq;
        EXPECT_EQ(m.payload, std::string(50, 'x') + std::to_string(m.seq));
        EXPECT_EQ(m.qos, 1);
        seqs.push_back(m.seq);
        s.Done(m);
    }
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 4, 6, 8, 10, 12, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(s.Stats().dropped, 6u);
    EXPECT_EQ(TakeDrops(s), 6u);
    EXPECT_EQ(Add(s), 21u);  // seq goes on
}

// A buffer file the poller may not write, or may not create, is refused at
// the start with what is wrong, not a "disk I/O error" at the first write
// (nor the "No such file" of SQLite's last try). As root a mode binds
// nobody, so the child opens it as user nobody.
TEST(Store, AFileThePollerMayNotWriteIsRefusedSayingWhy) {
    char name[] = "/tmp/plcrtu-store-dir-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name, file = dir + "/buffer.db";
    {
        Store s;
        ASSERT_OK(s.Open(file, 1 << 20, 1 << 18));
        Add(s);
    }
    const struct {
        std::string path;
        mode_t dirmode, filemode;
        std::string said;
    } cases[] = {
        {file, 0777, 0444, "buffer " + file + " is read-only"},
        {dir + "/new.db", 0555, 0644, "buffer " + dir + "/new.db: cannot create it: the folder " + dir +
                                          " is not writable by this user (Permission denied)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(dir.c_str(), c.dirmode), 0);
        ASSERT_EQ(chmod(file.c_str(), c.filemode), 0);
        const ChildRun r = InChild([&] {
            if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
            Store s;
            const plchost::Error e = s.Open(c.path, 1 << 20, 1 << 18);
            return e.ok() ? std::string("opened") : e.text;
        });
        EXPECT_TRUE(r.ok) << r.report;
        EXPECT_EQ(r.report.find(c.said), 0u) << r.report;
    }
    chmod(dir.c_str(), 0700);
    for (const char* ext : {"", "-wal", "-shm"}) std::remove((file + ext).c_str());
    rmdir(dir.c_str());
}

TEST(Store, RowsReadAheadAndLostOnesSurviveASpillWhileConnected) {
    TempFile f;
    Store s;
    ASSERT_OK(s.Open(f.path, 1 << 20, 1 << 18));
    for (int i = 0; i < 600; ++i) Add(s);  // more than one read-ahead
    ASSERT_OK(s.Spill());
    StoredMessage first, second;
    ASSERT_TRUE(s.Next(first) && s.Next(second));  // read ahead: 1..512
    s.Done(first);
    s.Again(second);
    for (int i = 0; i < 5; ++i) Add(s);  // 601..605, spilled while rows are read ahead
    ASSERT_OK(s.Spill());
    EXPECT_EQ(Drain(s), Range(2, 605));
}

TEST(Store, AtTheBoundTheOldestAreDroppedAndCountedExactly) {
    TempFile f;
    Store s;
    // About 70 bytes a message; 7,000 bytes hold about 100.
    ASSERT_OK(s.Open(f.path, 7000, 2000));
    StoredMessage out;
    for (int i = 0; i < 1000; ++i) {
        Add(s);
        if (i == 5) {
            ASSERT_OK(s.Spill());
            ASSERT_TRUE(s.Next(out));  // seq 1 on its way: never dropped
        }
        if (i % 10 == 9) {
            ASSERT_OK(s.Spill());
        }
    }
    const auto st = s.Stats();
    EXPECT_LE(st.diskbytes, 7000u);
    s.Done(out);
    const std::vector<std::uint64_t> left = Drain(s);
    ASSERT_FALSE(left.empty());
    // The newest, one run up to the last; every other message but seq 1 dropped.
    EXPECT_EQ(left, Range(left.front(), 1000));
    EXPECT_EQ(st.dropped, 1000u - 1 - left.size());
    EXPECT_EQ(TakeDrops(s), st.dropped);
    EXPECT_EQ(TakeDrops(s), 0u);
}

// A disk that fills up: the file stops taking writes (here a file size
// limit, which fails a write the way a full disk does). Nothing is lost or
// reordered: what the file refused goes out from memory, the error says
// why, and once the file takes writes again the messages go through it.
// The news says the refusal once, with its cause, however many writes are
// refused, and the recovery once, when a write goes in again: a request
// that made nothing to write (a scan with no change) is no recovery.
// The store runs in a child, as the limit is the whole process's.
TEST(Store, AFileThatStopsTakingWritesLosesNothingAndRecovers) {
    TempFile f;
    const ChildRun run = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
        std::string report, firsterror;
        Store s;
        if (!s.Open(f.path, 8 << 20, 4 << 20).ok()) _exit(2);
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit full{64 * 1024, lim.rlim_max};
        setrlimit(RLIMIT_FSIZE, &full);
        int refused = 0;
        std::string news;
        const auto take = [&](const char* when) {
            for (const std::string& line : s.TakeNews()) news += std::string(when) + ": " + line + "\n";
        };
        for (int batch = 0; batch < 60; ++batch) {
            for (int i = 0; i < 100; ++i) Add(s);
            const plchost::Error e = s.Spill();
            if (!e.ok() && !refused++) firsterror = plchost::KindName(e.kind) + std::string(" ") + e.text;
            take("full");
            s.Spill();  // nothing new to write
            take("full");
        }
        setrlimit(RLIMIT_FSIZE, &lim);  // room again
        std::vector<std::uint64_t> seqs = Drain(s);
        take("room");
        for (int i = 0; i < 100; ++i) Add(s);
        const plchost::Error after = s.Spill();
        take("room");
        s.Spill();
        take("room");
        for (std::size_t at = 0; (at = news.find('\n', at)) != std::string::npos; ++at) news[at] = '|';
        report += "news " + news + "\n";
        const std::vector<std::uint64_t> more = Drain(s);
        seqs.insert(seqs.end(), more.begin(), more.end());
        report += "refused " + std::to_string(refused) + "\n";
        report += "error " + firsterror + "\n";
        report += "after " + std::string(after.ok() ? "ok" : after.text) + "\n";
        report += "dropped " + std::to_string(s.Stats().dropped) + "\n";
        report += "disk " + std::to_string(s.Stats().disk) + "\n";
        std::uint64_t expect = 1;
        std::size_t bad = 0;
        for (std::uint64_t q : seqs) bad += q != expect++;
        report += "seqs " + std::to_string(seqs.size()) + " misplaced " + std::to_string(bad) + "\n";
        return report;
    });
    const std::string& report = run.report;
    ASSERT_TRUE(run.ok) << report;
    const auto field = [&](const std::string& key) {
        const std::size_t at = ("\n" + report).find("\n" + key + " ");  // at a line's start
        if (at == std::string::npos) return std::string("(none)");
        const std::size_t from = at + key.size() + 1;
        return report.substr(from, report.find('\n', from) - from);
    };
    EXPECT_NE(field("refused"), "0") << "the limit never refused a write:\n" << report;
    EXPECT_EQ(field("error").find("io buffer " + f.path + ": "), 0u) << report;
    EXPECT_NE(field("error").find("file size limit"), std::string::npos) << report;
    const std::string news = field("news");
    const std::size_t refusal = news.find("full: " + field("error").substr(3) + " (until the file takes writes again");
    EXPECT_NE(refusal, std::string::npos) << report;
    EXPECT_EQ(news.find("wait in memory only", refusal + 1), news.rfind("wait in memory only")) << "said twice:\n" << report;
    EXPECT_EQ(news.find("full: the buffer's file takes writes again"), std::string::npos) << report;
    EXPECT_EQ(news.find("takes writes again|"), news.rfind("takes writes again|")) << report;
    EXPECT_NE(news.find("room: the buffer's file takes writes again|"), std::string::npos) << report;
    EXPECT_EQ(field("after"), "ok") << report;
    EXPECT_EQ(field("dropped"), "0") << report;
    EXPECT_EQ(field("disk"), "0") << report;
    EXPECT_EQ(field("seqs"), "6100 misplaced 0") << report;
}

// Rows past the memory share are read back from the file when their turn
// comes. A read that fails (SQLite out of memory here, under a heap limit;
// a damaged page would do the same) hands out nothing, keeps the rows in
// the file, and is counted and said once, naming the file; once reads work
// again the same rows go out, in order.
TEST(Store, AReadBackThatFailsIsSaidOnceAndLosesNothing) {
    TempFile f;
    Store s;
    ASSERT_OK(s.Open(f.path, 8 << 20, 1000));
    const std::string big(200000, 'b');
    for (int i = 0; i < 3; ++i) Add(s, big);  // each past the memory share: written at once
    ASSERT_OK(s.Spill());
    EXPECT_TRUE(s.TakeNews().empty());
    // The first row is in memory still (within the share); the others wait in the file only.
    StoredMessage m;
    ASSERT_TRUE(s.Next(m, false));
    EXPECT_EQ(m.seq, 1u);
    s.Done(m);
    const sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1024);  // less than one payload
    const bool got = s.Next(m, false);
    const bool again = s.Next(m, false);
    sqlite3_hard_heap_limit64(before);
    EXPECT_FALSE(got);
    EXPECT_FALSE(again);
    const std::vector<std::string> news = s.TakeNews();
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0].find("buffer " + f.path + ": "), 0u) << news[0];
    EXPECT_NE(news[0].find("reading messages back"), std::string::npos) << news[0];
    EXPECT_EQ(s.Stats().fileerrors, 2u);
    EXPECT_EQ(Drain(s), Range(2, 3));
}

// The count of drops reported is kept in the file, so that a restart does
// not report them again. A file that refuses it (a size limit) still gives
// the drops, as a subscriber must hear of the gap, and says what a restart
// may do: returned, counted and said once.
TEST(Store, ADropCountTheFileRefusesIsReturnedAndSaidOnce) {
    TempFile f;
    const ChildRun run = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        Store s;
        if (!s.Open(f.path, 7000, 2000).ok()) _exit(2);
        for (int i = 0; i < 300; ++i) {
            Add(s);
            if (i % 10 == 9 && !s.Spill().ok()) _exit(3);
        }
        const std::uint64_t dropped = s.Stats().dropped;
        if (dropped == 0) _exit(4);
        s.TakeNews();
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlimit full{1, lim.rlim_max};
        setrlimit(RLIMIT_FSIZE, &full);
        std::uint64_t n = 0;
        const plchost::Error e = s.TakeNewDrops(n);
        std::string report = "kind " + std::string(plchost::KindName(e.kind)) + "\n";
        report += "drops " + std::to_string(n == dropped) + "\n";
        report += "text " + e.text + "\n";
        for (const std::string& line : s.TakeNews()) report += "news " + line + "\n";
        report += "fileerrors " + std::to_string(s.Stats().fileerrors) + "\n";
        setrlimit(RLIMIT_FSIZE, &lim);
        return report;
    });
    ASSERT_TRUE(run.ok) << run.report;
    const std::string& r = run.report;
    EXPECT_NE(r.find("kind io\n"), std::string::npos) << r;
    EXPECT_NE(r.find("drops 1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("text buffer " + f.path + ": "), std::string::npos) << r;
    EXPECT_NE(r.find("a restart may report them again"), std::string::npos) << r;
    EXPECT_NE(r.find("news buffer " + f.path + ": "), std::string::npos) << r;
    EXPECT_EQ(r.find("news "), r.rfind("news ")) << r;
    EXPECT_NE(r.find("fileerrors 1\n"), std::string::npos) << r;
}

TEST(Store, MemoryOnlyIsBoundedToo) {
    Store s;
    ASSERT_OK(s.Open("", 700, 700));
    for (int i = 0; i < 100; ++i) Add(s);
    const std::vector<std::uint64_t> left = Drain(s);
    EXPECT_EQ(left, Range(left.front(), 100));
    EXPECT_EQ(s.Stats().dropped, 100u - left.size());
}

}  // namespace
