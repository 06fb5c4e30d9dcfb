/*
 * Tests the Unix-socket helpers of the command-line tool: the byte limit on socket paths, the
 * error texts of connect and bind, newline-delimited JSON messages read back through LineReader,
 * and the cases where writeLine returns false. TempDir gives a test a scratch folder, and Pair
 * gives it a connected socket pair. Both clean up in their destructors.
 */
#include "recorder/cli/Socket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvaglint::recorder;
namespace fs = std::filesystem;

namespace {

// A unique folder under /tmp, removed with its contents when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/mvg-sock-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A connected stream socket pair. Tests write on a and read on b.
struct Pair {
    // -1 marks an end that is already closed, so the destructor skips it. Tests that close an end
    // early set it to -1.
    int a = -1, b = -1;
    Pair() {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        a = fds[0];
        b = fds[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // A short write fails the test, so a later read can count on every byte having been sent.
    void send(std::string_view s) const { ASSERT_EQ(::write(a, s.data(), s.size()), ssize_t(s.size())); }
};

} // namespace

TEST(UnixSocketAddress, LimitIs103Utf8Bytes) {
    // One slash plus 102 letters is 103 bytes, exactly at the limit.
    const std::string ok = "/" + std::string(102, 'a');
    EXPECT_NO_THROW(UnixSocket::address(ok));
    const std::string cyrillic = "/" + std::string(100, 'a') + "\u0436\u0436"; // 101 + 2*2 = 105 bytes
    // ok + "b" is 104 bytes. The Cyrillic path is under 103 characters, which shows that the limit
    // counts UTF-8 bytes.
    for (const std::string& bad : {ok + "b", cyrillic}) {
        try {
            UnixSocket::address(bad);
            ADD_FAILURE() << bad.size();
        } catch (const CLIError& e) {
            // The message names the byte count it found and the full path.
            EXPECT_EQ(e.description(), "socket path too long (" + std::to_string(bad.size()) + " > 103 bytes): " +
                                           bad + " \u2014 use a shorter --data-dir");
        }
    }
}

TEST(UnixSocket, ListenReplacesStaleFileWithPrivateSocket) {
    TempDir dir;
    const std::string path = dir.path / "recorder.sock";
    ::close(UnixSocket::listen(path)); // leaves a dead socket file behind
    const int listener = UnixSocket::listen(path);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read and write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const int client = UnixSocket::connect(path);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(UnixSocket::writeLine(client, Json{{"path", "a/b"}, {"cmd", "ping"}}));
    UnixSocket::LineReader reader(server);
    // The keys come out sorted ("cmd" before "path"), with no spaces, and the slash is not
    // escaped.
    EXPECT_EQ(reader.nextLine(1.0), R"({"cmd":"ping","path":"a/b"})");
    ::close(client);
    // The client closed with nothing buffered, so the reader reports the end as nullopt.
    EXPECT_EQ(reader.nextLine(1.0), std::nullopt);
    ::close(server);
    ::close(listener);
}

TEST(UnixSocket, ConnectAndBindFailuresNameThePath) {
    TempDir dir;
    const std::string missing = dir.path / "none.sock";
    try {
        ::close(UnixSocket::connect(missing));
        ADD_FAILURE();
    } catch (const CLIError& e) {
        // The text is "connect", the path, then the system's error message.
        EXPECT_EQ(e.description(), "connect " + missing + ": No such file or directory");
    }
    // The parent folder does not exist, so bind fails.
    const std::string noDir = dir.path / "absent" / "recorder.sock";
    try {
        ::close(UnixSocket::listen(noDir));
        ADD_FAILURE();
    } catch (const CLIError& e) {
        EXPECT_EQ(e.description(), "bind " + noDir + ": No such file or directory");
    }
}

TEST(LineReader, SplitsJoinsAndKeepsBufferedBytes) {
    Pair p;
    UnixSocket::LineReader reader(p.b);
    // Two messages arrive in one write, and the reader has to split them at each line feed.
    p.send("{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(reader.nextLine(0.5), "{\"a\":1}");
    EXPECT_EQ(reader.nextLine(0.0), "{\"b\":2}"); // already buffered: no read, no wait
    p.send("{\"c\":");
    EXPECT_EQ(reader.nextLine(0.0), std::nullopt); // partial message, nothing waiting
    // This completes the partial message held from before and adds one lone line feed.
    p.send("3}\n\n");
    EXPECT_EQ(reader.nextLine(0.5), "{\"c\":3}");
    EXPECT_EQ(reader.nextLine(0.5), ""); // a lone line feed is an empty message
    p.send("tail");
    ::close(p.a);
    p.a = -1;
    EXPECT_EQ(reader.nextLine(0.5), std::nullopt); // peer closed mid-message
}

TEST(WriteLine, UnencodableObjectWritesNothing) {
    Pair p;
    // NaN cannot be encoded as JSON, so the call returns false. The read below sees only the later
    // message, which shows that nothing was sent.
    EXPECT_FALSE(UnixSocket::writeLine(p.a, Json{{"x", std::nan("")}}));
    EXPECT_TRUE(UnixSocket::writeLine(p.a, Json{{"x", 1}}));
    UnixSocket::LineReader reader(p.b);
    EXPECT_EQ(reader.nextLine(0.5), "{\"x\":1}");
}

TEST(WriteLine, ClosedPeerFailsWithoutSignal) {
    Pair p;
    ::close(p.b);
    p.b = -1;
    // The test passes only if writing to a closed peer returns false and the process is not
    // stopped by a signal.
    EXPECT_FALSE(UnixSocket::writeLine(p.a, Json{{"x", std::string(200000, 'y')}}));
}
