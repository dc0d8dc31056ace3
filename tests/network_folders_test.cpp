#include "indexing/network_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace corvina {
namespace {

// A mount table as /proc/self/mountinfo writes it, with a network share of each kind, a
// local FUSE file system, optional fields, an escaped space and two mounts stacked on one
// point (the later is on top).
constexpr const char* kMountInfo =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
    "25 22 0:23 / /proc rw,nosuid - proc proc rw\n"
    "40 22 0:35 / /tmp rw,nosuid,nodev shared:20 - tmpfs tmpfs rw\n"
    "61 22 0:50 / /mnt/office rw,relatime shared:30 - cifs //nas/office rw,vers=3.1.1\n"
    "62 22 0:51 / /mnt/smb3 rw,relatime - smb3 //nas/smb3 rw\n"
    "63 22 0:52 / /srv/projects rw,relatime shared:31 master:2 - nfs4 nas:/export/projects rw\n"
    "64 22 0:53 / /home/ana/remote rw,nosuid,nodev - fuse.sshfs ana@site:/jobs rw\n"
    "65 22 0:54 / /home/ana/vault rw,nosuid,nodev - fuse.gocryptfs vault rw\n"
    "66 22 0:55 / /mnt/site\\040drawings rw - nfs nas:/drawings rw\n"
    "67 22 0:56 / /media/usb rw - vfat /dev/sdb1 rw\n"
    "68 67 0:57 / /media/usb rw - cifs //nas/over rw\n";

TEST(NetworkFolders, TheMountTableTellsWhereAFolderLives) {
  const struct {
    const char* path;
    std::optional<std::string> type;
    bool network;
  } cases[] = {
      {"/home/ana/Documents", "ext4", false},
      {"/", "ext4", false},
      {"/tmp/office", "tmpfs", false},
      {"/mnt/office", "cifs", true},
      {"/mnt/office/Jobs/2024", "cifs", true},
      {"/mnt/officer", "ext4", false},  // a longer name, not below the mount point
      {"/mnt/smb3/a", "smb3", true},
      {"/srv/projects/bridge", "nfs4", true},
      {"/home/ana/remote/jobs", "fuse.sshfs", true},
      {"/home/ana/vault/jobs", "fuse.gocryptfs", false},  // FUSE, but on this machine
      {"/mnt/site drawings/north", "nfs", true},           // "\040" is a space
      {"/media/usb/x", "cifs", true},                      // the mount on top wins
  };
  for (const auto& c : cases) {
    const std::optional<std::string> type = mount_fs_type(kMountInfo, c.path);
    EXPECT_EQ(type, c.type) << c.path;
    EXPECT_EQ(type && is_network_fs_type(*type), c.network) << c.path;
  }
  EXPECT_EQ(mount_fs_type("", "/a"), std::nullopt);
  EXPECT_EQ(mount_fs_type("garbage line\n1 2 3\n", "/a"), std::nullopt);
}

TEST(NetworkFolders, ALocalFolderIsNotANetworkFolder) {
  testing::TempDir dir;
  EXPECT_FALSE(on_network_filesystem(dir.path().string()));
  EXPECT_FALSE(on_network_filesystem((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace corvina
