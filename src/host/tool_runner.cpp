#include "host/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/fd.h"
#include "host/system_error.h"
#include "host/text.h"

extern char** environ;

namespace tessaro {

namespace {

constexpr std::string_view kNulArgument = "argument contains a NUL byte";

// Moves a close-on-exec descriptor above the standard streams, so that the
// child's dup2 set-up of 0, 1 and 2 can never overwrite one of our own ends
// (possible only when the engine was started with a standard stream closed).
Result<Fd> above_std_streams(Fd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return fail(system_error_text(errno));
    return Fd(moved);
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error_text(errno));
    Fd read(ends[0]);
    Fd write(ends[1]);
    auto r = above_std_streams(std::move(read));
    if (!r) return fail(r.error());
    auto w = above_std_streams(std::move(write));
    if (!w) return fail(w.error());
    return Pipe{std::move(*r), std::move(*w)};
}

// The child's argument vector: program name first, then every argument as
// one element.  Refuses texts with a NUL byte, which exec would cut short.
Result<std::vector<char*>> build_argv(std::string& program_z, std::vector<std::string>& args_z) {
    if (program_z.find('\0') != std::string::npos) return fail(std::string(kNulArgument));
    std::vector<char*> argv;
    argv.reserve(args_z.size() + 2);
    argv.push_back(program_z.data());
    for (auto& arg : args_z) {
        if (arg.find('\0') != std::string::npos) return fail(std::string(kNulArgument));
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Spawn attributes shared by both modes: the child starts with an empty
// signal mask and SIGPIPE at its default action, whatever the engine has.
class SpawnAttr {
public:
    SpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t empty;
        ::sigemptyset(&empty);
        sigset_t pipe_only;
        ::sigemptyset(&pipe_only);
        ::sigaddset(&pipe_only, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr_, &empty);
        ::posix_spawnattr_setsigdefault(&attr_, &pipe_only);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts `program` (searched on PATH) and returns its pid.  glibc's
// posix_spawnp runs the child on the parent's memory until exec (vfork
// semantics) and reports a failed exec as its own return value.
Result<pid_t> spawn(std::string_view program, const Args& args,
                    const posix_spawn_file_actions_t* actions) {
    std::string program_z(program);
    std::vector<std::string> args_z(args);
    auto argv = build_argv(program_z, args_z);
    if (!argv) return fail(argv.error());
    SpawnAttr attr;
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, program_z.c_str(), actions, attr.get(), argv->data(), environ);
    if (rc != 0) return fail(system_error_text(rc));
    return pid;
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(system_error_text(errno));
    }
    return status;
}

// Reads both pipes until each reports end of file, waiting on both at once.
// Returns 0, or the errno of a failed poll or read.
int drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    char buffer[65536];
    Fd* fds[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    int failure = 0;
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd set[2];
        int slot_of[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            set[count] = pollfd{fds[i]->get(), POLLIN, 0};
            slot_of[count] = i;
            ++count;
        }
        if (::poll(set, count, -1) < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (set[k].revents == 0) continue;
            const int i = slot_of[k];
            const ssize_t n = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i]->reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                failure = errno;
                fds[i]->reset();
            }
        }
    }
    // Whatever is left unread is dropped with our ends; the child then gets
    // EPIPE or SIGPIPE instead of blocking forever.
    out_fd.reset();
    err_fd.reset();
    return failure;
}

}  // namespace

bool exit_ok(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<int> run_status(std::string_view program, const Args& args) {
    auto pid = spawn(program, args, nullptr);
    if (!pid) return fail(pid.error());
    return wait_for(*pid);
}

Result<ToolOutput> run_captured(std::string_view program, const Args& args) {
    Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_fd.get() < 0) return fail(system_error_text(errno));
    auto null_moved = above_std_streams(std::move(null_fd));
    if (!null_moved) return fail(null_moved.error());
    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(err_pipe.error());

    // dup2 clears close-on-exec on the copies 0, 1 and 2; every original
    // stays close-on-exec, so no pipe end of ours reaches the child.
    FileActions actions;
    int rc = ::posix_spawn_file_actions_adddup2(actions.get(), null_moved->get(), STDIN_FILENO);
    if (rc == 0)
        rc =
            ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
    if (rc == 0)
        rc =
            ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
    if (rc != 0) return fail(system_error_text(rc));

    auto pid = spawn(program, args, actions.get());
    if (!pid) return fail(pid.error());

    // Only the child may hold the write ends now, so end of file arrives
    // when it (and anything it passed them to) is done.
    null_moved->reset();
    out_pipe->write.reset();
    err_pipe->write.reset();

    ToolOutput output;
    const int read_failure = drain(out_pipe->read, err_pipe->read, output.out, output.err);
    auto status = wait_for(*pid);
    if (!status) return fail(status.error());
    if (read_failure != 0) return fail(system_error_text(read_failure));
    output.status = *status;
    return output;
}

std::string tool_message(const ToolOutput& output, bool allow_stdout_fallback) {
    const auto message_of = [](const std::string& bytes) {
        return std::string(trim_unicode(lossy_utf8(bytes)));
    };
    std::string message = message_of(output.err);
    if (message.empty() && allow_stdout_fallback) message = message_of(output.out);
    return message;
}

Status run_bpftool(const Args& args) {
    auto output = run_captured("bpftool", args);
    if (!output) return fail("failed to execute bpftool: " + output.error());
    if (exit_ok(output->status)) return {};
    return fail(tool_message(*output, true));
}

}  // namespace tessaro
