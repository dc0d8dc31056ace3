/*
 * Decides whether a path lies on a network file system in two steps. First, statfs's magic number
 * is compared with a fixed list. Only when the number is FUSE's shared one is /proc/self/mountinfo
 * read; each line is split into fields, the mount point's octal escapes are undone, and the type
 * of the longest mount point holding the path is kept. Every failure along the way (statfs, the
 * table, no matching line) answers false rather than an error.
 */
#include "indexing/network_folders.h"

#include <sys/statfs.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvina {
namespace {

// Magic numbers of statfs(2) for the network file systems the kernel names by itself.
constexpr std::array<unsigned long, 6> kNetworkMagic = {
    0xFF534D42UL,  // CIFS
    0xFE534D42UL,  // SMB2/3
    0x517BUL,      // SMB (old smbfs)
    0x6969UL,      // NFS
    0x01021997UL,  // 9P (v9fs)
    0x00C36400UL,  // Ceph
};
constexpr unsigned long kFuseMagic = 0x65735546UL;

// The mount table escapes space, tab, newline and backslash as three octal digits.
std::string unescape_octal(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Splits on single spaces only and drops empty fields, so "  a  b" gives "a" and "b"; a tab stays
// inside its field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = line.find(' ', start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return fields;
}

// Matches whole path components: "/mnt" holds "/mnt" and "/mnt/x" but not "/mntx", and "/" holds
// every absolute path.
bool holds(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return path.starts_with('/');
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

bool is_network_fs_type(std::string_view fs_type) {
  static constexpr std::string_view kTypes[] = {
      "cifs", "smb3", "smbfs", "smb2", "nfs", "nfs4", "ncpfs", "afs", "9p", "ceph",
      "glusterfs", "lustre", "gpfs", "davfs", "fuse.sshfs", "sshfs", "fuse.rclone",
      "fuse.davfs2", "fuse.s3fs", "fuse.glusterfs", "fuse.cephfs", "fuse.smbnetfs",
  };
  for (std::string_view type : kTypes) {
    if (fs_type == type) return true;
  }
  return false;
}

std::optional<std::string> mount_fs_type(std::string_view mountinfo, std::string_view path) {
  std::optional<std::string> found;
  std::size_t best = 0;
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root mount-point options [optional…] - type source super-options
    const std::vector<std::string_view> fields = fields_of(line);
    // The first six fields are fixed and optional fields start at the seventh, so the search for
    // the lone "-" begins there; a line with nothing after the "-" is skipped.
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string mount_point = unescape_octal(fields[4]);
    if (!holds(mount_point, path)) continue;
    // Longer mount points are nearer; among equals the later line is mounted on top.
    if (found && mount_point.size() < best) continue;
    best = mount_point.size();
    found = std::string(fields[dash + 1]);
  }
  return found;
}

bool on_network_filesystem(const std::string& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return false;
  // Keeps the low 32 bits, so a magic number sign-extended into the wider f_type field still
  // equals its listed value.
  const auto magic = static_cast<unsigned long>(info.f_type) & 0xFFFFFFFFUL;
  for (unsigned long network : kNetworkMagic) {
    if (magic == network) return true;
  }
  if (magic != kFuseMagic) return false;
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return false;
  std::ostringstream text;
  text << table.rdbuf();
  const std::optional<std::string> type = mount_fs_type(text.str(), path);
  return type && is_network_fs_type(*type);
}

}  // namespace corvina
