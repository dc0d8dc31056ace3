#pragma once
// Whether a folder lives on another machine (an SMB/CIFS share, NFS, SSHFS). Watches placed
// there see only this machine's own changes, so such folders are re-checked by their times on
// a schedule instead. The kernel difference stays in this module: the file system's magic
// number first, then its type as /proc/self/mountinfo names it (FUSE file systems share one
// magic number, and only the mount table tells sshfs from a local FUSE file system).
#include <optional>
#include <string>
#include <string_view>

namespace corvina {

// True for the mount table's type names of network file systems: "cifs", "smb3", "smbfs",
// "nfs", "nfs4", "fuse.sshfs", "sshfs", "9p", "afs", "ceph", "glusterfs", "fuse.rclone" …
bool is_network_fs_type(std::string_view fs_type);

// The file system type of the mount that holds `path` (absolute, already resolved), as the
// table `mountinfo` (the text of /proc/self/mountinfo) names it: the mount point that is the
// longest whole-component prefix of `path`, the last listed when mounts stack. None when no
// line names a mount above it.
std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view path);

// Whether the folder `path` is on a network file system. False when it cannot be told (the
// folder is missing, the table cannot be read): it is then watched like a local folder.
bool on_network_filesystem(const std::string& path);

}  // namespace corvina
