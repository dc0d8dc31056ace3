import { afterEach, describe, expect, it, vi } from "vitest";
import { IDLE_INDEX_STATUS, setTransport } from "../bridge";
import type { FileRecord, FindMatch, FindResult, FolderOption, IndexStatus } from "../types";
import { createPage, type PageModels } from "./page";

interface HeldCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** The index as a search finds it before its walk: not watched, so the walk goes ahead. */
const unwatched: IndexStatus = { ...IDLE_INDEX_STATUS, finished_at: 1 };

/**
 * A bridge that answers nothing until the test says so, in whatever order it chooses; save
 * `index_status`, answered at once with `status` (the question a search asks before its walk).
 */
function heldBridge(status: IndexStatus = unwatched) {
  const held: HeldCall[] = [];
  setTransport({
    place: "web",
    call: (cmd, args) =>
      cmd === "index_status"
        ? Promise.resolve(status)
        : new Promise((resolve, reject) =>
            held.push({ cmd, args: args as Record<string, unknown>, resolve, reject }),
          ),
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  // A call issued after the index question's answer comes a turn later: looked for again once.
  const waiting = async (found: () => number) => {
    const i = found();
    if (i >= 0) return i;
    await flush();
    return found();
  };
  return {
    held,
    /** Answers the oldest waiting call of `cmd` (optionally the one whose args match). */
    async answer(cmd: string, value: unknown, match: (args: Record<string, unknown>) => boolean = () => true) {
      const i = await waiting(() => held.findIndex((c) => c.cmd === cmd && match(c.args)));
      if (i < 0) throw new Error(`no waiting ${cmd} call; waiting: ${held.map((c) => c.cmd).join(", ")}`);
      const [call] = held.splice(i, 1);
      call.resolve(value);
      await flush();
    },
    /** Answers the most recent waiting call of `cmd`. */
    async answerNewest(cmd: string, value: unknown) {
      const i = await waiting(() => held.map((c) => c.cmd).lastIndexOf(cmd));
      if (i < 0) throw new Error(`no waiting ${cmd} call`);
      const [call] = held.splice(i, 1);
      call.resolve(value);
      await flush();
    },
    async fail(cmd: string, reason: unknown) {
      const i = await waiting(() => held.findIndex((c) => c.cmd === cmd));
      if (i < 0) throw new Error(`no waiting ${cmd} call`);
      const [call] = held.splice(i, 1);
      call.reject(reason);
      await flush();
    },
    flush,
  };
}

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const file = (id: number, path: string): FileRecord => ({
  id,
  path,
  name: path.split("/").pop()!,
  extension: "pdf",
  size_bytes: 1,
  created_at: null,
  modified_at: 1,
  indexed_at: 1,
  source_root: "/jobs",
});
const folder = (path: string): FolderOption => ({ path, name: path, file_count: 1 });
/** A `find_files` answer whose files hold every word. */
const all = (...files: FileRecord[]): FindResult => ({ files, match: "all" });
const stats = (file_count: number) => ({
  folder_count: 1,
  file_count,
  latest_indexed_at: null,
  total_size_bytes: 0,
});

function withRoot(page: PageModels) {
  page.index.store.set({ roots: [{ id: 1, path: "/jobs", added_at: 1 }] });
}

describe("a slow earlier answer never overwrites a newer one", () => {
  it("typing follows the words from the index; an answer a later keystroke or search overtook stays out", async () => {
    vi.useFakeTimers();
    const bridge = heldBridge();
    const page = createPage();
    withRoot(page);
    page.find.setForm((f) => ({ ...f, keywords: "brid" }));
    vi.advanceTimersByTime(100);
    page.find.setForm((f) => ({ ...f, keywords: "bridge" }));
    vi.advanceTimersByTime(249);
    expect(bridge.held).toEqual([]); // still typing: nothing asked
    vi.advanceTimersByTime(1);
    // One request, for the words as they stand, with no walk and no AI before it.
    expect(bridge.held.map((c) => [c.cmd, (c.args.request as { keywords: string }).keywords])).toEqual([
      ["find_files", "bridge"],
    ]);
    page.find.setForm((f) => ({ ...f, keywords: "bridge deck" }));
    vi.advanceTimersByTime(250);
    vi.useRealTimers();
    await bridge.answerNewest("find_files", all(file(2, "/jobs/deck.pdf")));
    await bridge.answer("find_files", all(file(1, "/jobs/bridge.pdf")));
    const s = page.index.store.get();
    expect(s.results.map((f) => f.id)).toEqual([2]);
    expect(s.resultsShown).toBe(true);
    expect(page.find.store.get().outcome).toEqual({ kind: "success", text: "Found 1 likely match." });
    expect(page.frame.store.get().notice).toBeNull();
    // Blank words ask nothing.
    vi.useFakeTimers();
    page.find.setForm((f) => ({ ...f, keywords: "  " }));
    vi.advanceTimersByTime(1000);
    expect(bridge.held).toEqual([]);
  });

  it("a refresh answered after a later refresh leaves the later stats, types and folders", async () => {
    const bridge = heldBridge();
    const page = createPage();
    void page.index.refreshIndexViews("/old");
    void page.index.refreshIndexViews("/new");
    // The later refresh answers first, then the earlier one.
    await bridge.answerNewest("dashboard_stats", stats(2));
    await bridge.answerNewest("list_file_extensions", ["new"]);
    await bridge.answerNewest("list_folder_children", [folder("/new/c")]);
    expect(page.index.store.get().stats?.file_count).toBe(2);
    await bridge.answer("dashboard_stats", stats(1));
    await bridge.answer("list_file_extensions", ["old"]);
    await bridge.answer("list_folder_children", [folder("/old/c")]);
    const s = page.index.store.get();
    expect(s.stats?.file_count).toBe(2);
    expect(s.fileTypes).toContain("new");
    expect(s.fileTypes).not.toContain("old");
    expect(s.folderOptions.map((f) => f.path)).toEqual(["/new/c"]);
  });

  /** Drives one search (blank keywords: no AI call) up to its `find_files` call. */
  async function searchUpToResults(bridge: ReturnType<typeof heldBridge>, preset: string) {
    // "Any time" sends no time at all.
    const forPreset = (a: Record<string, unknown>) =>
      ((a.request as { rough_time?: string }).rough_time ?? "") === preset;
    await bridge.answer("scan_for_search", { scanned_files: 1, skipped_files: 0, errors: [] }, forPreset);
    await bridge.answer("dashboard_stats", stats(1));
    await bridge.answer("list_file_extensions", []);
    await bridge.answer("list_folder_children", []);
    return forPreset;
  }

  it.each([["the earlier search answers last"], ["the earlier search answers first"]])(
    "two searches where %s show only the later search",
    async (order) => {
      const bridge = heldBridge();
      const page = createPage();
      withRoot(page);
      page.find.setForm((f) => ({ ...f, timePreset: "today" }));
      const first = page.find.runSearch();
      page.find.setForm((f) => ({ ...f, timePreset: "yesterday" }));
      const second = page.find.runSearch();
      expect(page.find.store.get().searching).toBe(true);
      const answerFirst = async () => {
        // An overtaken search issues nothing more once its scan answers.
        await bridge.answer("scan_for_search", { scanned_files: 9, skipped_files: 9, errors: ["x"] },
          (a) => (a.request as { rough_time: string }).rough_time === "today");
      };
      if (order === "the earlier search answers first") await answerFirst();
      const forSecond = await searchUpToResults(bridge, "yesterday");
      await bridge.answer("find_files", all(file(2, "/jobs/2.pdf"), file(3, "/jobs/3.pdf")), forSecond);
      if (order === "the earlier search answers last") await answerFirst();
      await Promise.all([first, second]);
      expect(bridge.held.map((c) => c.cmd)).toEqual([]);
      const s = page.index.store.get();
      expect(s.results.map((f) => f.id)).toEqual([2, 3]);
      expect(s.lastRequest?.rough_time).toBe("yesterday");
      expect(s.lastScan).toEqual({ scanned_files: 1, skipped_files: 0, errors: [] });
      expect(page.find.store.get().outcome?.text).toBe("Found 2 likely matches.");
      expect(page.frame.store.get().notice).toBeNull();
      expect(page.find.store.get().searching).toBe(false);
    },
  );

  it("a folder click narrows the results shown and asks the core nothing; a new search shows them all", async () => {
    const bridge = heldBridge();
    const page = createPage();
    withRoot(page);
    page.find.setSort({ column: "name", direction: "asc" });
    const search = page.find.runSearch();
    const forSearch = await searchUpToResults(bridge, "");
    await bridge.answer("find_files", all(file(1, "/jobs/1.pdf"), file(7, "/jobs/a/7.pdf")), forSearch);
    await search;
    expect(page.find.store.get().sort).toEqual({ column: "best", direction: "desc" });
    await page.find.selectFolder("/jobs/a");
    expect(bridge.held).toEqual([]);
    const s = page.index.store.get();
    expect(s.selectedFolder).toBe("/jobs/a");
    expect(s.results.map((f) => f.id)).toEqual([1, 7]); // the view narrows; the answer stays
    expect(s.match).toBe("all");
    const again = page.find.runSearch();
    expect(page.find.store.get().outcome).toBeNull();
    const forAgain = await searchUpToResults(bridge, "");
    expect((bridge.held[0].args.request as { folder_path: string }).folder_path).toBe("");
    await bridge.answer("find_files", all(file(3, "/jobs/3.pdf")), forAgain);
    await again;
    expect(page.index.store.get().selectedFolder).toBe("");
  });

  it("while every folder is watched and the index current, a search walks no folder; otherwise it walks", async () => {
    const watched = { ...unwatched, watching: true, watched_folders: 12 };
    for (const [status, walks] of [
      [{ ...watched, current: true }, false],
      [{ ...watched, pending_folders: 2 }, true], // seen changes not written yet
      [{ ...watched, scheduled_folders: 3 }, true], // folders past the watch budget
      [unwatched, true],
    ] as const) {
      const bridge = heldBridge(status);
      const page = createPage();
      withRoot(page);
      const search = page.find.runSearch();
      await bridge.flush();
      // Without a walk the search and the views beside it are asked at once.
      expect(bridge.held.map((c) => c.cmd)).toEqual(
        walks
          ? ["scan_for_search"]
          : ["find_files", "dashboard_stats", "list_file_extensions", "list_folder_children"],
      );
      if (walks) await bridge.answer("scan_for_search", { scanned_files: 1, skipped_files: 0, errors: [] });
      await bridge.answer("dashboard_stats", stats(1));
      await bridge.answer("list_file_extensions", []);
      await bridge.answer("list_folder_children", []);
      await bridge.answer("find_files", all(file(1, "/jobs/1.pdf")));
      await search;
      const s = page.index.store.get();
      expect(s.walkSkipped).toBe(!walks);
      expect(s.lastScan === null).toBe(!walks);
      expect(s.results.map((f) => f.id)).toEqual([1]);
      expect(page.find.store.get().outcome).toEqual({ kind: "success", text: "Found 1 likely match." });
      // The line follows the answer the search was given.
      expect(page.indexWatch.store.get().status).toEqual(status);
    }
  });

  it("Clear during a search: the search stores nothing after it", async () => {
    const bridge = heldBridge();
    const page = createPage();
    withRoot(page);
    const search = page.find.runSearch();
    void page.find.clear();
    await bridge.answer("scan_for_search", { scanned_files: 1, skipped_files: 0, errors: [] });
    await search;
    const s = page.index.store.get();
    expect(s.lastScan).toBeNull();
    expect(s.lastRequest).toBeNull();
    expect(s.resultsShown).toBe(false);
    expect(bridge.held.map((c) => c.cmd)).toEqual(["list_folder_children"]); // Clear's own reload
  });
});

describe("a search says how well its files fit, beside its results", () => {
  it.each([
    ["all", "success", "Found 2 likely matches."],
    ["close", "info", "No file has all of these words. 2 close matches."],
    ["none", "info", "No file matches these words. These are the newest files."],
  ] as const)("%s", async (match: FindMatch, kind, text) => {
    const bridge = heldBridge();
    const page = createPage();
    withRoot(page);
    const search = page.find.runSearch();
    await bridge.answer("scan_for_search", { scanned_files: 1, skipped_files: 0, errors: [] });
    await bridge.answer("dashboard_stats", stats(1));
    await bridge.answer("list_file_extensions", []);
    await bridge.answer("list_folder_children", []);
    await bridge.answer("find_files", { files: [file(1, "/jobs/1.pdf"), file(2, "/jobs/2.pdf")], match });
    await search;
    expect(page.index.store.get().match).toBe(match);
    expect(page.find.store.get().outcome).toEqual({ kind, text });
    expect(page.frame.store.get().notice).toBeNull();
    expect(page.find.store.get().bringResultsIntoView).toBe(true);
  });

  it("no folders, or a failure, is said under the search button and a failure stays", async () => {
    vi.useFakeTimers();
    const bridge = heldBridge();
    const page = createPage();
    await page.find.runSearch();
    expect(page.find.store.get().outcome).toEqual({
      kind: "info", text: "No folders selected yet. Add a folder under Look in these folders.",
    });
    withRoot(page);
    const search = page.find.runSearch();
    vi.useRealTimers();
    await bridge.fail("scan_for_search", new Error("Could not read folder: /jobs"));
    await search;
    vi.useFakeTimers();
    vi.advanceTimersByTime(60_000);
    expect(page.find.store.get().outcome).toEqual({ kind: "error", text: "Could not read folder: /jobs" });
    page.find.dismissOutcome();
    expect(page.find.store.get().outcome).toBeNull();
  });
});

describe("a failed generation shows the notice the failure's code asks for", () => {
  const BUSY =
    "Corvina AI is busy or has reached its usage limit, so organization suggestions are not available right now.";
  const DOWN =
    "Corvina AI is temporarily unavailable, so organization suggestions are not available right now.";
  const OTHER = "Corvina AI could not generate organization suggestions right now.";

  it.each([
    ["ai_rate_limited", "AI request failed with 503 Service Unavailable: not available", BUSY],
    ["ai_unavailable", "AI assistance is not available right now.", DOWN],
    [undefined, "AI request failed with 429 Too Many Requests: not available", OTHER],
  ])("code %j, message %j", async (code, message, notice) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const bridge = heldBridge();
    const page = createPage();
    const generating = page.organize.loadSuggestions("ai");
    expect(page.organize.store.get()).toMatchObject({ suggestionsOpen: true, suggestionsLoading: true });
    await bridge.flush(); // the call waits for two frames first
    await bridge.fail("ai_cleanup_suggestions", Object.assign(new Error(message), code ? { code } : {}));
    await generating;
    expect(page.frame.store.get().notice).toMatchObject({ kind: "info", message: notice });
    expect(page.organize.store.get()).toMatchObject({
      suggestions: [],
      suggestionsOpen: false,
      suggestionsLoading: false,
    });
    expect(warn).toHaveBeenCalledWith("Corvina AI organization suggestions failed", expect.any(Error));
    warn.mockRestore();
  });
});

describe("a search and the AI", () => {
  // Runs one search with typed keywords until its result notice, answering the AI step with
  // `ai` ("skip" presses Skip AI instead), and answers the AI's late answer afterwards.
  async function searchWith(ai: { answer: unknown } | { fail: string } | "skip") {
    const bridge = heldBridge();
    const page = createPage();
    withRoot(page);
    page.find.setForm((f) => ({ ...f, keywords: "bridge deck" }));
    const search = page.find.runSearch();
    await bridge.flush();
    expect(page.find.store.get().interpreting).toBe(true);
    if (ai === "skip") page.find.skipAi();
    else if ("fail" in ai) await bridge.fail("ai_interpret_search", new Error(ai.fail));
    else await bridge.answer("ai_interpret_search", ai.answer);
    await bridge.flush();
    expect(page.find.store.get().interpreting).toBe(false);
    await bridge.answer("scan_for_search", { scanned_files: 1, skipped_files: 0, errors: [] });
    await bridge.answer("dashboard_stats", stats(1));
    await bridge.answer("list_file_extensions", []);
    await bridge.answer("list_folder_children", []);
    const request = bridge.held.find((c) => c.cmd === "find_files")!.args.request;
    await bridge.answer("find_files", all(file(1, "/jobs/1.pdf")));
    await search;
    // A late AI answer after Skip AI changes nothing.
    if (ai === "skip") {
      await bridge.answer("ai_interpret_search", { keywords: "late", extensions: ["dwg"], rough_time: null });
    }
    return { request, notice: page.find.store.get().outcome?.text, last: page.index.store.get().lastRequest };
  }

  it.each<[string, Parameters<typeof searchWith>[0], string, string]>([
    ["the AI reads the words", { answer: { keywords: "deck", extensions: [], rough_time: null } },
      "Found 1 likely match. AI interpreted the search details.", "deck"],
    ["the AI fails", { fail: "Could not reach OpenAI: refused" },
      "Found 1 likely match. AI assistance is temporarily unavailable, so Corvina used local search rules.",
      "bridge deck"],
    ["AI is not set up: nothing failed, no note", { fail: "AI assistance is not set up." },
      "Found 1 likely match.", "bridge deck"],
    ["Skip AI: the typed words at once, no note", "skip", "Found 1 likely match.", "bridge deck"],
  ])("%s", async (_name, ai, notice, keywords) => {
    const outcome = await searchWith(ai);
    expect(outcome.notice).toBe(notice);
    expect((outcome.request as { keywords: string }).keywords).toBe(keywords);
    expect(outcome.last?.keywords).toBe(keywords);
  });
});

describe("Organize without AI", () => {
  it("a not-set-up answer offers the local rules instead of an AI failure notice", async () => {
    const bridge = heldBridge();
    const page = createPage();
    const loading = page.organize.loadSuggestions("ai");
    await bridge.flush();
    await bridge.fail("ai_cleanup_suggestions", new Error("AI assistance is not set up."));
    await loading;
    expect(page.frame.store.get().notice?.message).toBe(
      "AI assistance is not set up. Use the local rules, or set AI up in Settings.",
    );
    expect(page.organize.store.get().suggestionsOpen).toBe(false);
  });
});
