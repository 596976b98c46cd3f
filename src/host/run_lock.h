#pragma once
// One run at a time.  What an apply run installs is remembered only by the
// state file it saves; two runs at once would each sweep, install and save,
// and the later save would forget what the other run installed, leaving its
// filters rewriting traffic with nothing that ever removes them.  So a run
// holds a lock for its whole length: `flock` on a descriptor of the runtime
// directory itself.  No lock file appears, a read-only runtime directory
// still locks, and the state file (replaced by a rename, so a new file each
// time) plays no part.  The kernel drops the lock with the run's last
// descriptor, so a run that dies never leaves it held, and the descriptor is
// close-on-exec, so no tool a run starts holds it.  Whoever can open the
// runtime directory can hold the lock: it must be root's alone.
//
// Where the directory cannot be opened or locked (a symbolic link, a
// filesystem without flock), a run goes on without the lock and meets
// whatever its own reads and writes meet there.
#include <chrono>
#include <filesystem>

#include "host/fd.h"
#include "host/result.h"

namespace tessaro {

// Holds the lock as long as it lives; `held` is false when the run goes on
// without it.
struct RunLock {
    Fd dir;
    bool held() const { return dir.get() >= 0; }
};

// The whole-run lock of an apply: waits for every other holder, however
// long, then holds it alone.  A runtime directory that does not exist yet
// is created first, as saving the state would create it, so that the first
// runs on a fresh host exclude each other too.
RunLock lock_run_exclusive(const std::filesystem::path& runtime_dir);

// A reader's share of the lock: taken at once unless an apply run holds it,
// then tried again every `retry` until `patience` has passed.  The message,
// when an apply run still holds it: "an apply run is under way: it still
// holds the lock on <dir> after <patience> s".  Creates nothing.
Result<RunLock> lock_run_shared(const std::filesystem::path& runtime_dir,
                                std::chrono::milliseconds patience,
                                std::chrono::milliseconds retry);

}  // namespace tessaro
