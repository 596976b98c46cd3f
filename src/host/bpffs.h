#pragma once
// The BPF filesystem and the engine's pin directory on it, which both the
// egress checksum action and the XDP program are pinned in.
//
// The filesystem's root may be writable by every user (the kernel mounts it
// with mode 1777), so nothing found at the pin directory's path is trusted:
// links there are removed, never followed, and the directory the engine pins
// into is one it has just created itself, private to it.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <initializer_list>

#include "host/result.h"

namespace tessaro {

// `mountpoint -q <bpffs>`, and `mount -t bpf bpf <bpffs>` when not mounted.
// Messages: "failed to check bpffs mount: <system error>", "failed to mount
// bpffs: <system error>", "could not mount <bpffs>".
Status ensure_bpffs(const std::filesystem::path& bpffs);

// Removes the pin directory with everything below it.  A link of any kind at
// its path is unlinked (its target stays); links below it are unlinked too;
// anything else that is not a directory is refused as "not a directory".
// Nothing at the path (or nothing that can be looked at) is fine.  Message:
// "failed to clean XDP pin dir: <system error>".
Status clean_pin_dir(const std::filesystem::path& pin_dir);

// Creates the pin directory afresh inside its parent, the BPF filesystem,
// then each of `subdirs` inside it: mode 0700, relative to directory
// descriptors opened without following links.  Whatever is already at a path
// is a failure ("File exists (os error 17)"): the caller has just cleaned it,
// so it was put there by someone else.  Each created directory must be
// private to the engine's user.  Message: "failed to create XDP pin dir: "
// followed by the system error or "<path> is not private (owner <uid>, mode
// <octal>)".
Status create_pin_dir(const std::filesystem::path& pin_dir,
                      std::initializer_list<const char*> subdirs = {});

// A directory owned by `owner` that no one else may write to.
bool is_private_dir(const struct stat& info, uid_t owner);

}  // namespace tessaro
