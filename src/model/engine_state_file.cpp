// Loading and saving the state file.  A save replaces the file in one
// step: the new document is written and flushed to a temporary file beside
// it, which is then renamed over the old one.  A run that dies or fails
// while saving therefore leaves either the old document or the new one,
// never a truncated file; a truncated file would load as an empty state,
// and the filters it listed would stay on the host with nothing left that
// remembers them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/create_dirs.h"
#include "host/lexical_parent.h"
#include "host/system_error.h"
#include "host/text.h"
#include "host/whole_file.h"
#include "host/write_all.h"
#include "model/engine_state.h"

namespace tessaro {
namespace {

constexpr std::string_view kWriteFailure = "failed to write state: ";

struct TempFile {
    std::filesystem::path path;
    int fd = -1;
};

// A fresh file beside the state file, named after this process so that
// two engines never share one.  Mode 0666 less the creation mask.
Result<TempFile> create_temp_file(const std::filesystem::path& state_path) {
    const std::string base =
        (state_path.parent_path() / ("." + state_path.filename().native())).native() + "." +
        std::to_string(::getpid());
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = base + "." + std::to_string(attempt) + ".tmp";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{std::move(candidate), fd};
        // A leftover of an earlier process with the same id: take the next name.
        if (errno == EEXIST && attempt < 100) continue;
        return fail(system_error_text(errno));
    }
}

// Makes the rename itself durable.  Filesystems that cannot flush a
// directory say so with EINVAL; the rename is then as durable as they get.
Status sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(system_error_text(errno));
    Status result;
    if (::fsync(fd) != 0 && errno != EINVAL) result = fail(system_error_text(errno));
    ::close(fd);
    return result;
}

Status replace_file(const std::filesystem::path& state_path, std::string_view document) {
    auto temp = create_temp_file(state_path);
    if (!temp) return fail(temp.error());

    Status written = write_all(temp->fd, document);
    if (written && ::fsync(temp->fd) != 0) written = fail(system_error_text(errno));
    if (::close(temp->fd) != 0 && written) written = fail(system_error_text(errno));
    if (written && ::rename(temp->path.c_str(), state_path.c_str()) != 0) {
        written = fail(system_error_text(errno));
    }
    if (!written) {
        ::unlink(temp->path.c_str());
        return written;
    }
    return sync_directory(state_path.parent_path());
}

}  // namespace

LoadedState load_engine_state(const std::filesystem::path& runtime_dir) {
    LoadedState loaded{.path = runtime_dir / kStateFileName, .state = {}};
    // Every problem means "nothing recorded": the run goes on with an empty
    // previous state.
    if (auto state = read_engine_state(loaded.path)) loaded.state = std::move(*state);
    return loaded;
}

Result<EngineState> read_engine_state(const std::filesystem::path& state_path) {
    const std::string shown = lossy_utf8(state_path.native());
    // The engine replaces the file by renaming a new one over it, so once
    // there it stays there.
    struct stat info = {};
    if (::stat(state_path.c_str(), &info) != 0 && errno == ENOENT) return EngineState{};
    auto bytes = read_whole_file(state_path);
    if (!bytes) return fail("cannot read " + shown + ": " + bytes.error());
    auto state = decode_engine_state(*bytes);
    if (!state) return fail(shown + " is not a state document");
    return std::move(*state);
}

Status save_engine_state(const std::filesystem::path& state_path, const DesiredSet& desired) {
    if (auto parent = lexical_parent(state_path); parent && !parent->empty()) {
        if (auto created = create_dirs(*parent); !created) {
            return fail("failed to create state dir: " + created.error());
        }
    }
    const std::string document =
        encode_engine_state(std::vector<AppliedRuleRef>(desired.begin(), desired.end()));
    if (auto replaced = replace_file(state_path, document); !replaced) {
        return fail(std::string(kWriteFailure) + replaced.error());
    }
    return {};
}

}  // namespace tessaro
