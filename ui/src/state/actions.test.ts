// The page's new actions against a fake core: opening and copying a found file, following the
// background index, and where suggestions come from.
import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport, type Transport } from "../bridge";
import type { IndexStatus } from "../types";
import { createPage } from "./page";
import { createIndexWatch } from "./indexWatch";
import { CONFIRMATION_LIFETIME_MS } from "./fileActions";
import { NOTICE_LIFETIME_MS } from "./frame";
import { canShowOlder, shownHistory } from "./organize";

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

/** A core whose answers the test gives per command; every call is recorded. */
function fakeCore(answers: Record<string, (args: Record<string, unknown>) => unknown>, extra: Partial<Transport> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setTransport({
    place: "web",
    async call(cmd, args) {
      calls.push({ cmd, args: args as Record<string, unknown> });
      const answer = answers[cmd];
      if (!answer) throw new Error(`unexpected ${cmd}`);
      return answer(args as Record<string, unknown>);
    },
    ...extra,
  });
  return calls;
}

const idle: IndexStatus = { running: false, files_seen: 0, folders_seen: 0, root: null, finished_at: null, progress: null, watching: false, watched_folders: 0, scheduled_folders: 0, pending_folders: 0, network_folders: 0, network_checked_at: null, current: false };

describe("opening, revealing and copying a found file", () => {
  it("a file that is gone says so on its row with Search again, which searches", async () => {
    const calls = fakeCore({
      open_file: ({ path }) => {
        throw Object.assign(new Error(`This file is no longer there: ${path}`), { code: "file_gone" });
      },
    });
    const page = createPage();
    const search = vi.spyOn(page.find, "runSearch").mockResolvedValue();
    await page.files.open("/jobs/plan.dwg");
    expect(calls).toEqual([{ cmd: "open_file", args: { path: "/jobs/plan.dwg" } }]);
    const feedback = page.files.store.get().feedback!;
    expect(feedback).toMatchObject({ path: "/jobs/plan.dwg", kind: "error", message: "This file is no longer there: /jobs/plan.dwg" });
    expect(feedback.action?.label).toBe("Search again");
    expect(page.frame.store.get().notice).toBeNull();
    page.frame.setView("organize");
    feedback.action!.run();
    expect(page.frame.store.get().view).toBe("find");
    expect(search).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["open", "open_file"],
    ["reveal", "reveal_file"],
  ] as const)("a failed %s stays on its row until dismissed; success says nothing", async (action, command) => {
    vi.useFakeTimers();
    // Without its code, even the gone-file message is a plain error.
    fakeCore({ [command]: () => { throw new Error("No application is set to open .xlsx files."); } });
    const page = createPage();
    await page.files[action]("/jobs/rates.xlsx");
    expect(page.files.store.get().feedback).toMatchObject({
      path: "/jobs/rates.xlsx", kind: "error", message: "No application is set to open .xlsx files.",
    });
    expect(page.files.store.get().feedback?.action).toBeUndefined();
    vi.advanceTimersByTime(60_000);
    expect(page.files.store.get().feedback).not.toBeNull();
    page.files.dismissFeedback();
    fakeCore({ [command]: () => null });
    await page.files[action]("/jobs/rates.xlsx");
    expect(page.files.store.get().feedback).toBeNull();
  });

  it.each([
    ["path", "/jobs/Job 7/plan.dwg", "Path copied."],
    ["name", "plan.dwg", "File name copied."],
  ] as const)("copying the %s goes through the shell's clipboard and is confirmed on the row for a while", async (what, text, message) => {
    vi.useFakeTimers();
    const copyText = vi.fn(async () => undefined);
    fakeCore({}, { copyText });
    const page = createPage();
    await page.files.copy("/jobs/Job 7/plan.dwg", text, what);
    expect(copyText).toHaveBeenCalledWith(text);
    expect(page.files.store.get().feedback).toMatchObject({ path: "/jobs/Job 7/plan.dwg", kind: "success", message });
    expect(page.frame.store.get().notice).toBeNull();
    vi.advanceTimersByTime(CONFIRMATION_LIFETIME_MS);
    expect(page.files.store.get().feedback).toBeNull();
  });

  it("a copy the clipboard refuses is an error on the row", async () => {
    fakeCore({}, { copyText: async () => { throw new Error("denied"); } });
    const page = createPage();
    await page.files.copy("/x", "x", "path");
    expect(page.files.store.get().feedback).toMatchObject({ kind: "error", message: "denied" });
  });
});

describe("following the background index", () => {
  it("asks once a second while a run goes on, reads the metrics when it ends, then stops", async () => {
    vi.useFakeTimers();
    const statuses: IndexStatus[] = [
      { ...idle, running: true, files_seen: 10, root: "/jobs" },
      { ...idle, running: true, files_seen: 500, root: "/jobs", progress: 0.5 },
      { ...idle, files_seen: 900, finished_at: 1_700_000_000 },
    ];
    const calls = fakeCore({ index_status: () => statuses.shift() ?? statuses[statuses.length - 1] });
    const ended = vi.fn();
    const watch = createIndexWatch({ onRunEnded: ended, pollMs: 1000 });
    watch.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(watch.store.get().status?.files_seen).toBe(10);
    await vi.advanceTimersByTimeAsync(1000);
    expect(watch.store.get().status?.progress).toBe(0.5);
    expect(ended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(watch.store.get().status?.running).toBe(false);
    expect(ended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.filter((c) => c.cmd === "index_status")).toHaveLength(3);
  });

  it("idle at start asks once; after a folder is added it waits for the run to show", async () => {
    vi.useFakeTimers();
    const statuses: IndexStatus[] = [
      { ...idle, finished_at: 100 }, // start-up
      { ...idle, finished_at: 100 }, // the run of the new folder has not begun yet
      { ...idle, running: true, files_seen: 3, root: "/new" },
      { ...idle, files_seen: 3, finished_at: 200 },
    ];
    const calls = fakeCore({ index_status: () => statuses.shift() ?? { ...idle, finished_at: 200 } });
    const ended = vi.fn();
    const watch = createIndexWatch({ onRunEnded: ended, pollMs: 1000 });
    watch.start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(1);
    watch.watchAfterAdd();
    await vi.advanceTimersByTimeAsync(3000);
    expect(watch.store.get().status?.finished_at).toBe(200);
    expect(ended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(4);
  });
});

describe("where suggestions come from", () => {
  it("Organize these files shows the AI the results on screen, at most 80; Suggest again repeats it", async () => {
    const calls = fakeCore({ ai_cleanup_suggestions: () => [], local_cleanup_suggestions: () => [] });
    const page = createPage();
    const paths = Array.from({ length: 90 }, (_, i) => `/jobs/f${i}.pdf`);
    await page.organize.loadSuggestions("ai", paths);
    expect(calls.at(-1)).toEqual({ cmd: "ai_cleanup_suggestions", args: { limit: 8, paths: paths.slice(0, 80) } });
    await page.organize.suggestAgain();
    expect(calls.at(-1)).toEqual({ cmd: "ai_cleanup_suggestions", args: { limit: 8, paths: paths.slice(0, 80) } });
    await page.organize.loadSuggestions("local");
    expect(calls.at(-1)).toEqual({ cmd: "local_cleanup_suggestions", args: { limit: 8 } });
    await page.organize.suggestAgain();
    expect(calls.at(-1)?.cmd).toBe("local_cleanup_suggestions");
    await page.organize.loadSuggestions("ai");
    expect(calls.at(-1)).toEqual({ cmd: "ai_cleanup_suggestions", args: { limit: 8 } });
    page.frame.dismissNotice();
  });
});

describe("the notice bar", () => {
  it("information goes after 15 seconds; an error stays until it is dismissed or replaced", () => {
    vi.useFakeTimers();
    const page = createPage();
    page.frame.showNotice("info", "Folder removed from the index.");
    vi.advanceTimersByTime(NOTICE_LIFETIME_MS);
    expect(page.frame.store.get().notice).toBeNull();
    page.frame.showError(new Error("Could not save the index"));
    vi.advanceTimersByTime(10 * NOTICE_LIFETIME_MS);
    expect(page.frame.store.get().notice).toMatchObject({ kind: "error", message: "Could not save the index" });
    page.frame.showNotice("success", "Reverted the selected Corvina change.");
    vi.advanceTimersByTime(NOTICE_LIFETIME_MS);
    expect(page.frame.store.get().notice).toBeNull();
  });
});

describe("the change log's older actions", () => {
  const action = (id: number, reverted = false) => ({
    id,
    action_type: "move",
    title: `Action ${id}`,
    remark: null,
    created_at: 1000 + id,
    reverted_at: reverted ? 5000 : null,
    files: [],
  });
  /** 84 actions, ids 1..84; the core answers the 30 newest and pages below an id. */
  function historyCore(reverted: Set<number>) {
    const all = Array.from({ length: 84 }, (_, i) => 84 - i);
    const list = () => all.slice(0, 30).map((id) => action(id, reverted.has(id)));
    return fakeCore({
      list_organization_actions: list,
      list_organization_actions_page: ({ beforeId, limit }) => {
        const below = all.filter((id) => beforeId === null || id < (beforeId as number));
        return {
          actions: below.slice(0, limit as number).map((id) => action(id, reverted.has(id))),
          has_more: below.length > (limit as number),
        };
      },
      revert_organization_action: ({ id }) => {
        reverted.add(id as number);
        return list();
      },
      dashboard_stats: () => ({ folder_count: 0, file_count: 0, latest_indexed_at: null, total_size_bytes: 0 }),
      list_scan_roots: () => [],
      list_file_extensions: () => [],
      list_folder_children: () => [],
    });
  }

  it("Show older pages below the newest thirty until none are left", async () => {
    const calls = historyCore(new Set());
    const { organize } = createPage();
    await organize.reloadHistory();
    expect(canShowOlder(organize.store.get())).toBe(true);
    await organize.showOlderHistory();
    expect(calls.at(-1)).toEqual({ cmd: "list_organization_actions_page", args: { beforeId: 55, limit: 30 } });
    expect(shownHistory(organize.store.get()).map((a) => a.id)).toEqual(
      Array.from({ length: 60 }, (_, i) => 84 - i),
    );
    expect(canShowOlder(organize.store.get())).toBe(true);
    await organize.showOlderHistory();
    expect(shownHistory(organize.store.get())).toHaveLength(84);
    expect(canShowOlder(organize.store.get())).toBe(false);
  });

  it("reverting an older action shows it reverted where it is", async () => {
    historyCore(new Set());
    const { organize } = createPage();
    await organize.reloadHistory();
    await organize.showOlderHistory();
    await organize.revert(40);
    const shown = shownHistory(organize.store.get());
    expect(shown).toHaveLength(60);
    expect(shown.find((a) => a.id === 40)?.reverted_at).toBe(5000);
  });

  it("a short history offers no Show older", async () => {
    fakeCore({ list_organization_actions: () => [action(2), action(1)] });
    const { organize } = createPage();
    await organize.reloadHistory();
    expect(canShowOlder(organize.store.get())).toBe(false);
  });
});
