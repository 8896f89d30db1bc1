/*
 * Runs a Python HTTP server as a child process for tests and reads back what it logged. The
 * constructor writes the script into the object's folder, starts python3 with its stdout piped
 * back, and waits for a "PORT <http> <tls>" first line; the destructor kills and reaps the child.
 * Requests parses the tab-separated lines of requests.log into LoggedRequest values, and
 * RequestsFor, BodyBytesSent and MaxInFlight build on it, with BodyBytesSent also reading
 * sent.log.
 */
#include "tests/support/HttpServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

// The child gets this process's environment, including any variables the tests have set or
// removed.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int kStartTimeoutMs = 30000;

// Both ends are close-on-exec, so no spawned child inherits them; a closed end is held as -1 so it
// is never closed twice.
class Pipe {
public:
    Pipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
    }
    ~Pipe() {
        CloseRead();
        CloseWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int ReadEnd() const { return fds_[0]; }
    int WriteEnd() const { return fds_[1]; }
    void CloseRead() { CloseFd(fds_[0]); }
    void CloseWrite() { CloseFd(fds_[1]); }

private:
    static void CloseFd(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The descriptor dup2 makes has no close-on-exec flag, so the write end survives exec as the
    // child's stdout while the original copy is closed.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks up argv[0] on PATH; args points into argv's strings, which outlive the
    // call.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("could not start the test HTTP server");
    }
    return pid;
}

// Reads the first line the server prints, waiting at most kStartTimeoutMs.
std::string ReadFirstLine(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // The loop stops at the first newline, at the deadline, at end of file or on an error, so the
    // text may hold more than one line or only part of one.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        // After an interrupt the loop retries with the remaining time recomputed.
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            break;
        }
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        line.append(buf, static_cast<size_t>(n));
    }
    return line;
}

// A pid of zero or less means no child to stop; the wait is retried on EINTR so the child does not
// linger as a zombie.
void KillAndReap(pid_t pid) {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void WriteScript(const fs::path& file, const std::string& json) {
    WriteFile(file, json);
}

// The fields are method, target, version, connection, TLS flag and most in flight, then name=value
// headers split at the first "=". "GET\t/a?x=1\tHTTP/1.1\t2\t0\t1\tHost=h" gives connection 2, no
// TLS, at most 1 in flight and Host "h". Lines with under six fields give a default request;
// non-numeric counts make stoi throw.
LoggedRequest ParseLine(const std::string& line) {
    LoggedRequest r;
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) {
        fields.push_back(field);
    }
    if (fields.size() < 6) {
        return r;
    }
    r.method = fields[0];
    r.target = fields[1];
    r.version = fields[2];
    r.connection = std::stoi(fields[3]);
    r.tls = fields[4] == "1";
    r.maxInFlight = std::stoi(fields[5]);
    for (size_t i = 6; i < fields.size(); ++i) {
        auto eq = fields[i].find('=');
        if (eq != std::string::npos) {
            r.headers[fields[i].substr(0, eq)] = fields[i].substr(eq + 1);
        }
    }
    return r;
}

}  // namespace

std::string LoggedRequest::Header(const std::string& name) const {
    auto it = headers.find(name);
    // A missing header reads the same as an empty one.
    return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(HttpServerOptions options) {
    root_ = options.root.empty() ? dir_ / "root" : options.root;
    fs::create_directories(root_);
    WriteScript(dir_ / "script.json", options.scriptJson);
    std::vector<std::string> argv{"python3",    (SupportDir() / "http_server.py").string(),
                                  "--root",     root_.string(),
                                  "--script",   (dir_ / "script.json").string(),
                                  "--log",      (dir_ / "requests.log").string(),
                                  "--sent-log", (dir_ / "sent.log").string(),
                                  "--lifetime", std::to_string(options.lifetimeSeconds)};
    if (options.tls) {
        argv.push_back("--tls-dir");
        argv.push_back((dir_ / "tls").string());
    }
    Pipe out;
    pid_ = Spawn(argv, out.WriteEnd());
    // Closing the parent's copy of the write end lets read see end of file if the server exits
    // before printing.
    out.CloseWrite();
    std::string line = ReadFirstLine(out.ReadEnd());
    // A constructor that throws never runs the destructor, so the child is killed here.
    if (std::sscanf(line.c_str(), "PORT %d %d", &port_, &tlsPort_) != 2 || port_ <= 0) {
        KillAndReap(pid_);
        pid_ = -1;
        throw std::runtime_error("the test HTTP server did not report its port: " + line);
    }
}

HttpServer::~HttpServer() {
    KillAndReap(pid_);
}

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpServer::TlsUrl(const std::string& path) const {
    return "https://localhost:" + std::to_string(tlsPort_) + path;
}

// The log is read afresh on each call, so the result covers the requests logged so far.
std::vector<LoggedRequest> HttpServer::Requests() const {
    std::vector<LoggedRequest> all;
    std::stringstream in(ReadFile(dir_ / "requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            all.push_back(ParseLine(line));
        }
    }
    return all;
}

std::vector<LoggedRequest> HttpServer::RequestsFor(const std::string& path) const {
    std::vector<LoggedRequest> matching;
    for (auto& r : Requests()) {
        // The query is cut off before comparing, so "/check?a=1" counts for "/check".
        std::string p = r.target.substr(0, r.target.find('?'));
        if (p == path) {
            matching.push_back(std::move(r));
        }
    }
    return matching;
}

int64_t HttpServer::BodyBytesSent(const std::string& path) const {
    // An answer the client broke off ends at the server a moment later: wait for every one logged.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Bytes are summed over the sent.log lines for this path; the loop polls every 20 ms until
    // there are as many answers as requests for the path, or 60 seconds pass.
    for (;;) {
        int64_t bytes = 0;
        size_t answers = 0;
        std::stringstream in(ReadFile(dir_ / "sent.log"));
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab != std::string::npos && line.substr(0, tab) == path) {
                bytes += std::stoll(line.substr(tab + 1));
                ++answers;
            }
        }
        if (answers >= RequestsFor(path).size() || std::chrono::steady_clock::now() > bound) {
            return bytes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int HttpServer::MaxInFlight() const {
    // The result is the largest count any request reported, or 0 when nothing was logged.
    int most = 0;
    for (const auto& r : Requests()) {
        most = std::max(most, r.maxInFlight);
    }
    return most;
}

}  // namespace testsupport
