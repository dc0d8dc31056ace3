import { describe, expect, it } from "vitest";
import { IDLE_INDEX_STATUS } from "./bridge";
import { INDEX_START_GRACE_MS, WATCH_START_GRACE_S, indexLine, shouldPollAgain, timeSince } from "./indexStatus";
import type { IndexStatus } from "./types";

const idle: IndexStatus = { ...IDLE_INDEX_STATUS };
const when = (s: number) => `at ${s}`;

describe("time since the last run", () => {
  it.each([
    [0, "just now"],
    [59, "just now"],
    [60, "1 minute ago"],
    [125, "2 minutes ago"],
    [3_600, "1 hour ago"],
    [7_300, "2 hours ago"],
    [86_400 * 3 + 5, "3 days ago"],
    [-30, "just now"], // a clock that went back
  ])("%i seconds: %s", (elapsed, text) => {
    expect(timeSince(1_000_000, 1_000_000 + elapsed)).toBe(text);
  });
});

describe("the status line", () => {
  it.each<[string, IndexStatus | null, ReturnType<typeof indexLine>]>([
    ["nothing known yet", null, null],
    ["idle, never finished", idle, null],
    [
      "first run of a folder: open-ended bar",
      { ...idle, running: true, files_seen: 412_000, root: "/srv/Office" },
      { text: "Reading your folders… 412,000 files so far", progress: null, running: true, tooltip: "/srv/Office" },
    ],
    [
      "a folder read before: measured bar",
      { ...idle, running: true, files_seen: 1, root: "/o", progress: 0.25 },
      { text: "Reading your folders… 1 file so far", progress: 0.25, running: true, tooltip: "/o" },
    ],
    [
      "progress beyond the earlier count stays full",
      { ...idle, running: true, files_seen: 3, root: "/o", progress: 1.4 },
      { text: "Reading your folders… 3 files so far", progress: 1, running: true, tooltip: "/o" },
    ],
    [
      "finished, not watched: the time since, never \"up to date\"",
      { ...idle, files_seen: 9, finished_at: 1_000_000 - 7_300 },
      { text: "Last full check · 2 hours ago", progress: null, running: false, tooltip: "at 992700" },
    ],
    [
      "watching every folder",
      { ...idle, finished_at: 1_000_000 - 7_300, watching: true, watched_folders: 40 },
      { text: "Watching for changes", progress: null, running: false, tooltip: "Last full check: at 992700" },
    ],
    [
      "watching, some folders past the budget",
      { ...idle, finished_at: 999_000, watching: true, watched_folders: 2, scheduled_folders: 1_250 },
      {
        text: "Watching for changes · 1,250 folders checked every few minutes",
        progress: null,
        running: false,
        tooltip: "Last full check: at 999000",
      },
    ],
    [
      "changes seen and not yet written: catching up, never \"watching\" alone",
      { ...idle, finished_at: 999_000, watching: true, watched_folders: 40, pending_folders: 3 },
      { text: "Catching up with changes · 3 folders to read", progress: null, running: false, tooltip: "Last full check: at 999000", behind: true },
    ],
    [
      "only a network folder: when it was checked",
      { ...idle, finished_at: 999_000, watching: true, network_folders: 1, network_checked_at: 1_000_000 - 125 },
      { text: "Network folder: checked 2 minutes ago", progress: null, running: false, tooltip: "Last full check: at 999000" },
    ],
    [
      "watched folders and network folders not checked yet",
      { ...idle, finished_at: 999_000, watching: true, watched_folders: 4, network_folders: 2 },
      {
        text: "Watching for changes · Network folders: checking now",
        progress: null,
        running: false,
        tooltip: "Last full check: at 999000",
      },
    ],
    [
      "a run while watching still shows the run",
      { ...idle, running: true, files_seen: 2, root: "/o", watching: true },
      { text: "Reading your folders… 2 files so far", progress: null, running: true, tooltip: "/o" },
    ],
    [
      "documents waiting: counted with the digit grouping, the bar measured",
      { ...idle, finished_at: 999_000, watching: true, documents_read: 1_200, documents_unreadable: 40, documents_waiting: 7_360 },
      {
        text: "Reading inside documents… 1,240 of 8,600",
        progress: 1_240 / 8_600,
        running: true,
        tooltip: "Last full check: at 999000",
        barLabel: "Reading inside documents",
      },
    ],
    [
      "a run of the names comes before the documents",
      { ...idle, running: true, files_seen: 5, root: "/o", documents_waiting: 10 },
      { text: "Reading your folders… 5 files so far", progress: null, running: true, tooltip: "/o" },
    ],
    [
      "reading turned off: the documents left are not shown",
      { ...idle, finished_at: 999_000, watching: true, documents_enabled: false, documents_waiting: 10 },
      { text: "Watching for changes", progress: null, running: false, tooltip: "Last full check: at 999000" },
    ],
  ])("%s", (_, status, expected) => {
    expect(indexLine(status, 1_000_000, when, "en-US")).toEqual(expected);
  });
});

describe("polling", () => {
  const added = { atMs: 10_000, finishedAt: 500 };
  it.each<[string, IndexStatus, typeof added | null, number, boolean]>([
    ["running: ask again", { ...idle, running: true }, null, 0, true],
    ["idle with nothing to wait for: stop", { ...idle, finished_at: 500 }, null, 0, false],
    ["idle just after adding a folder: wait for the run", { ...idle, finished_at: 500 }, added, 11_000, true],
    ["a run ended since the folder was added: stop", { ...idle, finished_at: 600 }, added, 11_000, false],
    ["the grace time is over: stop", { ...idle, finished_at: 500 }, added, 10_000 + INDEX_START_GRACE_MS, false],
    ["a run just ended, watching not yet shown: ask again", { ...idle, finished_at: 500 }, null, 502_000, true],
    ["watching shown: stop", { ...idle, finished_at: 500, watching: true }, null, 502_000, false],
    ["watching, changes waiting to be written: ask again", { ...idle, finished_at: 500, watching: true, pending_folders: 1 }, null, 900_000, true],
    ["documents waiting: ask again", { ...idle, finished_at: 500, watching: true, documents_waiting: 3 }, null, 502_000, true],
    ["documents waiting with reading off: stop", { ...idle, finished_at: 500, watching: true, documents_enabled: false, documents_waiting: 3 }, null, 502_000, false],
    ["watching never came: stop after a while", { ...idle, finished_at: 500 }, null, (500 + WATCH_START_GRACE_S) * 1000, false],
  ])("%s", (_, status, watch, now, expected) => {
    expect(shouldPollAgain(status, watch, now)).toBe(expected);
  });
});
