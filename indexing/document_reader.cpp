#include "indexing/document_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/companion_files.h"
#include "core/text.h"

extern char** environ;

namespace corvina {
namespace {

constexpr const char* kReaderProgram = "corvina-extract";
// An answer's line holds the metadata, a reason or a thumbnail (base64 of a small PNG); a
// document's text follows it, at most the reader's cap of 10 MiB (and some room).
constexpr std::size_t kMaxAnswerLineBytes = 16u << 20;
constexpr std::size_t kMaxTextAnswerBytes = 11u << 20;
constexpr std::size_t kKeptAnswerRoom = 1u << 20;

using Clock = std::chrono::steady_clock;

// A reader kept from a processor or the disk by other work may run past its deadline, a
// little at a time, up to this many deadlines in all.
constexpr int kMostDeadlinesWhenStarved = 12;
constexpr auto kStarvedRecheck = std::chrono::milliseconds(100);

// What the reader is doing, from /proc/PID/stat: whether it wants to go on (running or ready
// to run, or waiting for the disk) and the processor time it has used.
struct ReaderActivity {
  bool wants_to_run = false;
  std::chrono::milliseconds processor{0};
};

std::optional<ReaderActivity> reader_activity(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto name_end = stat.rfind(')');  // the program's name may hold spaces and brackets
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state, skipped;
  long long user_ticks = 0, system_ticks = 0;
  fields >> state;
  for (int k = 0; k < 10; ++k) fields >> skipped;  // ppid ... cmajflt
  if (!(fields >> user_ticks >> system_ticks)) return std::nullopt;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  return ReaderActivity{state == "R" || state == "D",
                        std::chrono::milliseconds((user_ticks + system_ticks) * 1000 / ticks_per_second)};
}

std::string signal_reason(int signal) {
  switch (signal) {
    case SIGSYS: return "the reader was stopped by its sandbox (a forbidden system call)";
    case SIGXCPU: return "the reader used more processor time than it may";
    case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE:
      return std::string("the reader crashed on it (") + strsignal(signal) + ")";
    case SIGABRT: return "the reader gave up on it (aborted, often out of memory)";
    case SIGKILL: return "the reader was killed (out of memory?)";
    default: return std::string("the reader stopped (") + strsignal(signal) + ")";
  }
}

std::string seconds_text(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

}  // namespace

std::optional<std::filesystem::path> document_reader_program() {
  return companion_file(kReaderProgram, CompanionKind::program);
}

DocumentReader::DocumentReader(DocumentReaderOptions options) : options_(std::move(options)) {}

DocumentReader::~DocumentReader() {
  if (pid_ > 0) stop(true);
}

Status DocumentReader::start() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(std::string("Could not start the document reader: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The reader's end is its standard input and output; its error output goes nowhere; nothing
  // else of this process (the database, the window's sockets) is handed down.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Default signal handling in the reader, whatever this process ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args{options_.program.string()};
  if (options_.allow_probes) args.emplace_back("--allow-probes");
  if (options_.interactive) args.emplace_back("--interactive");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pair[1]);
  if (spawned != 0) {
    close(pair[0]);
    return fail("Could not start the document reader: " + options_.program.string() + ": " +
                std::strerror(spawned));
  }
  pid_ = pid;
  socket_ = pair[0];
  served_ = 0;
  buffer_.clear();
  ++started_;
  return {};
}

std::string DocumentReader::stop(bool kill_it) {
  if (socket_ >= 0) close(socket_);
  socket_ = -1;
  if (pid_ <= 0) return "the reader is not running";
  if (kill_it) kill(pid_, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid_ = -1;
  if (waited < 0) return "the reader stopped";
  if (WIFSIGNALED(status)) return signal_reason(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return "the reader could not confine itself";
  return "the reader stopped without an answer (exit status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
}

std::expected<Json, DocumentReadFailure> DocumentReader::ask(const Json& request,
                                                            std::string* text) {
  if (pid_ > 0 && served_ >= options_.files_per_process) stop(true);
  if (pid_ <= 0) {
    if (Status started = start(); !started) {
      return std::unexpected(DocumentReadFailure{started.error(), true});
    }
  }
  ++served_;
  // The reader runs at the lowest priority for processor and disk, so on a busy machine it may
  // wait for them most of the time, through no fault of the file's (which would otherwise be
  // remembered as unreadable until it changes). Past the deadline a reader that still wants to
  // run and has had less processor time than the deadline is given a little longer, a bounded
  // number of times; a hang (sleeping on nothing, or spinning with a processor to itself) ends
  // at the deadline.
  const auto asked_at = Clock::now();
  const auto activity_before = reader_activity(pid_);
  const auto latest = asked_at + options_.deadline * kMostDeadlinesWhenStarved;
  auto deadline = asked_at + options_.deadline;
  const std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = send(socket_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DocumentReadFailure{stop(true), false});
    }
    sent += static_cast<std::size_t>(n);
  }
  // Up to `room` bytes of the answer into `into`, within the deadline; a failure ends the
  // reader and names why.
  const auto receive = [&](char* into, std::size_t room)
      -> std::expected<std::size_t, DocumentReadFailure> {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 && activity_before && Clock::now() < latest) {
        const auto activity = reader_activity(pid_);
        if (activity && activity->wants_to_run &&
            activity->processor - activity_before->processor < options_.deadline) {
          deadline = std::min(Clock::now() + kStarvedRecheck, latest);
          continue;
        }
      }
      if (left.count() <= 0) {
        stop(true);
        return std::unexpected(DocumentReadFailure{
            "reading it took longer than " + seconds_text(options_.deadline), false});
      }
      pollfd wait_for{socket_, POLLIN, 0};
      const int ready = poll(&wait_for, 1, static_cast<int>(left.count()));
      if (ready <= 0) continue;  // interrupted, or the deadline: checked above
      const ssize_t got = recv(socket_, into, room, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::unexpected(DocumentReadFailure{stop(false), false});
      return static_cast<std::size_t>(got);
    }
  };
  const auto nonsense = [&] {
    stop(true);
    return std::unexpected(DocumentReadFailure{"the reader answered nonsense", false});
  };
  // The answer's line: small, whatever the document (a text follows it, see below).
  buffer_.clear();
  std::size_t newline = std::string::npos;
  while (newline == std::string::npos) {
    char chunk[65536];
    auto got = receive(chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    const std::size_t searched = buffer_.size();
    buffer_.append(chunk, *got);
    newline = buffer_.find('\n', searched);
    if (newline == std::string::npos && buffer_.size() > kMaxAnswerLineBytes) {
      stop(true);
      return std::unexpected(DocumentReadFailure{"the reader's answer was too long", false});
    }
  }
  Json answer = Json::parse(std::string_view(buffer_).substr(0, newline), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return nonsense();
  if (answer.value("unavailable", false)) {
    stop(true);
    return std::unexpected(DocumentReadFailure{answer.value("reason", std::string()), true});
  }
  // A document's text comes after the line as raw UTF-8 of the size the line gives, received
  // straight into the buffer that keeps it: no text of megabytes is held twice on the way.
  const auto size = answer.find("text_bytes");
  if (size != answer.end()) {
    if (text == nullptr || !size->is_number_unsigned() ||
        size->get<std::uint64_t>() > kMaxTextAnswerBytes) {
      return nonsense();
    }
    const auto bytes = static_cast<std::size_t>(size->get<std::uint64_t>());
    text->assign(bytes, '\0');
    std::size_t filled = std::min(bytes, buffer_.size() - newline - 1);
    buffer_.copy(text->data(), filled, newline + 1);
    while (filled < bytes) {
      auto got = receive(text->data() + filled, bytes - filled);
      if (!got) {
        text->clear();
        return std::unexpected(got.error());
      }
      filled += *got;
    }
    // The index trusts its texts to be UTF-8; the reader's process is not trusted.
    if (!is_valid_utf8(*text)) return nonsense();
  }
  // A large answer's room is given back rather than kept for the life of the reader.
  if (buffer_.capacity() > kKeptAnswerRoom) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
  return answer;
}

std::expected<DocumentReadOutcome, DocumentReadFailure> DocumentReader::read(
    const std::string& path) {
  DocumentReadOutcome outcome;
  auto answer = ask(Json{{"path", path}}, &outcome.text);
  if (!answer) return std::unexpected(answer.error());
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto found = answer->find(key);
    if (found == answer->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  outcome.read = answer->value("ok", false);
  if (!outcome.read) {
    outcome.reason = text_of("reason").value_or("the reader gave no reason");
    return outcome;
  }
  outcome.truncated = answer->value("truncated", false);
  outcome.title = text_of("title");
  outcome.author = text_of("author");
  outcome.subject = text_of("subject");
  outcome.created = text_of("created");
  outcome.modified = text_of("modified");
  if (const auto pages = answer->find("pages"); pages != answer->end() && pages->is_number_integer()) {
    outcome.pages = pages->get<std::int64_t>();
  }
  return outcome;
}

std::expected<ReaderThumbnail, DocumentReadFailure> DocumentReader::thumbnail(
    const std::string& path, int size, const std::string& uri, std::int64_t mtime) {
  auto answer = ask(Json{{"thumbnail", path}, {"size", size}, {"uri", uri}, {"mtime", mtime}});
  if (!answer) return std::unexpected(answer.error());
  ReaderThumbnail out;
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto found = answer->find(key);
    if (found == answer->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  if (!answer->value("ok", false)) {
    out.reason = text_of("reason").value_or("the reader gave no reason");
    return out;
  }
  auto png = decode_base64(text_of("png").value_or(""));
  // Whatever the reader answers is only ever stored as a picture: it must at least be a PNG.
  if (!png || !png->starts_with("\x89PNG\r\n\x1a\n")) {
    out.reason = "the reader's picture is not a PNG";
    return out;
  }
  out.made = true;
  out.png = std::move(*png);
  out.title = text_of("title");
  out.author = text_of("author");
  if (const auto pages = answer->find("pages"); pages != answer->end() && pages->is_number_integer()) {
    out.pages = pages->get<std::int64_t>();
  }
  return out;
}

}  // namespace corvina
