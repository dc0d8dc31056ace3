// What the page says about the background index: the status line while it reads folders,
// "Watching for changes" while the folders are watched (or "Catching up" while seen changes
// wait to be written), when network folders were last checked, else the time since the last
// full check (never "up to date": unwatched, the index may be behind), and how often to ask
// again. Pure functions; the polling itself lives in indexWatch.
import { formatCount } from "./format";
import type { IndexStatus } from "./types";

/** While a run goes on the page asks once a second; idle, it does not ask at all. */
export const INDEX_POLL_MS = 1000;
/**
 * After a folder is added the background index notices it within about a second; the page
 * keeps asking this long for the run to show before it trusts an idle answer.
 */
export const INDEX_START_GRACE_MS = 5000;

/** How long after a run ended the page waits for watching to begin before it stops asking. */
export const WATCH_START_GRACE_S = 10;

export interface IndexLine {
  text: string;
  /** 0..1 when the run can be measured against an earlier one; null for an open-ended bar. */
  progress: number | null;
  running: boolean;
  /** The date and time of the last finished run, for the tooltip. */
  tooltip: string | null;
  /** What the bar measures, for a screen reader; the folders' walk when not given. */
  barLabel?: string;
  /** Known to be behind the disk (changes seen, not yet written): never shown as settled. */
  behind?: boolean;
}

/** "just now", "5 minutes ago", "2 hours ago", "3 days ago". */
export function timeSince(thenSeconds: number, nowSeconds: number): string {
  const seconds = Math.max(0, Math.floor(nowSeconds - thenSeconds));
  if (seconds < 60) return "just now";
  const units: [number, string][] = [
    [86_400, "day"],
    [3_600, "hour"],
    [60, "minute"],
  ];
  for (const [size, name] of units) {
    if (seconds >= size) {
      const n = Math.floor(seconds / size);
      return `${n} ${name}${n === 1 ? "" : "s"} ago`;
    }
  }
  return "just now";
}

export function indexLine(
  status: IndexStatus | null,
  nowSeconds: number,
  formatWhen: (seconds: number) => string,
  locale?: string,
): IndexLine | null {
  if (!status) return null;
  if (status.running) {
    const files = formatCount(status.files_seen, locale);
    return {
      text: `Reading your folders… ${files} ${status.files_seen === 1 ? "file" : "files"} so far`,
      progress: status.progress === null ? null : Math.min(1, Math.max(0, status.progress)),
      running: true,
      tooltip: status.root,
    };
  }
  const lastCheck = status.finished_at === null ? null : formatWhen(status.finished_at);
  const reading = documentsLine(status, locale);
  if (reading) return { ...reading, tooltip: lastCheck && `Last full check: ${lastCheck}` };
  if (status.watching) {
    const parts: string[] = [];
    const pending = status.pending_folders ?? 0;
    const network = status.network_folders ?? 0;
    const scheduled = status.scheduled_folders;
    const folders = (n: number) => `${formatCount(n, locale)} ${n === 1 ? "folder" : "folders"}`;
    if (pending > 0) {
      // Changes were seen and are being written: the index is behind until they are.
      parts.push(`Catching up with changes · ${folders(pending)} to read`);
    } else if (status.watched_folders > 0 || network === 0) {
      parts.push("Watching for changes");
    }
    if (scheduled > 0) parts.push(`${folders(scheduled)} checked every few minutes`);
    if (network > 0) {
      const label = network === 1 ? "Network folder" : "Network folders";
      const checked = status.network_checked_at ?? null;
      parts.push(checked === null ? `${label}: checking now` : `${label}: checked ${timeSince(checked, nowSeconds)}`);
    }
    return {
      text: parts.join(" · "),
      progress: null,
      running: false,
      tooltip: lastCheck && `Last full check: ${lastCheck}`,
      ...(pending > 0 ? { behind: true } : {}),
    };
  }
  if (status.finished_at === null) return null;
  return {
    text: `Last full check · ${timeSince(status.finished_at, nowSeconds)}`,
    progress: null,
    running: false,
    tooltip: lastCheck,
  };
}

/** Documents waiting to be read (reading on): "Reading inside documents… 1,240 of 8,600". */
function documentsLine(status: IndexStatus, locale?: string): Omit<IndexLine, "tooltip"> | null {
  const waiting = status.documents_waiting ?? 0;
  if (status.documents_enabled === false || waiting <= 0) return null;
  const done = (status.documents_read ?? 0) + (status.documents_unreadable ?? 0);
  const total = done + waiting;
  return {
    text: `Reading inside documents… ${formatCount(done, locale)} of ${formatCount(total, locale)}`,
    progress: total === 0 ? null : done / total,
    running: true,
    barLabel: "Reading inside documents",
  };
}

/**
 * Whether to ask again: always while running; when idle, only during the grace time after a
 * folder was added and until a run has been seen to start or end since then, and shortly
 * after a run ended until watching shows.
 */
export function shouldPollAgain(
  status: IndexStatus,
  watchSince: { atMs: number; finishedAt: number | null } | null,
  nowMs: number,
): boolean {
  if (status.running) return true;
  // Seen changes are being written: asked until the line can say it is watching again.
  if (status.watching && (status.pending_folders ?? 0) > 0) return true;
  if (status.documents_enabled !== false && (status.documents_waiting ?? 0) > 0) return true;
  // Watching begins a moment after the first run ends: asked until it shows, for a while.
  if (!status.watching && status.finished_at !== null) {
    const sinceEnd = nowMs / 1000 - status.finished_at;
    if (sinceEnd >= 0 && sinceEnd < WATCH_START_GRACE_S) return true;
  }
  if (!watchSince) return false;
  if (status.finished_at !== null && status.finished_at !== watchSince.finishedAt) return false;
  return nowMs - watchSince.atMs < INDEX_START_GRACE_MS;
}
