import { describe, expect, it, vi } from "vitest";
import { DESKTOP_ONLY, TOKEN_KEY, codeOf, createTransport, type Environment } from "./bridge";

const TOKEN = "0123456789abcdef0123456789abcdef";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = { ...initial };
  return {
    data,
    getItem: (k: string) => data[k] ?? null,
    setItem: (k: string, v: string) => void (data[k] = v),
  };
}

function fakeFetch(status: number, body: unknown, headers: Record<string, string> = {}) {
  return vi.fn(async () => new Response(JSON.stringify(body), { status, headers }));
}

/** The rejection of `promise`, which must reject. */
async function rejection(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    () => {
      throw new Error("expected a rejection");
    },
    (reason: unknown) => reason,
  );
}

describe("the window", () => {
  it("passes name and arguments to the shell and returns its answer", async () => {
    const invoke = vi.fn(async () => [{ id: 1 }]);
    const t = createTransport({ shell: { invoke, pickFolder: async () => "/x" }, hash: `#token=${TOKEN}` });
    expect(t.place).toBe("window");
    await expect(t.call("list_scan_roots", {})).resolves.toEqual([{ id: 1 }]);
    expect(invoke).toHaveBeenCalledWith("list_scan_roots", {});
    await expect(t.pickFolder!()).resolves.toBe("/x");
  });

  it("copies through the window's clipboard when the shell offers it, and only then", async () => {
    const copyText = vi.fn(async () => null);
    const withCopy = createTransport({
      shell: { invoke: async () => null, pickFolder: async () => null, copyText },
      hash: "",
    });
    await withCopy.copyText!("/Jobs/plan.dwg");
    expect(copyText).toHaveBeenCalledWith("/Jobs/plan.dwg");
    const without = createTransport({ shell: { invoke: async () => null, pickFolder: async () => null }, hash: "" });
    expect(without.place).toBe("window");
    expect(without.copyText).toBeUndefined();
  });

  it("tells only a window that asks for it about the first paint", () => {
    const firstPaint = vi.fn();
    const window = createTransport({
      shell: { invoke: async () => null, pickFolder: async () => null, firstPaint },
      hash: "",
    });
    window.firstPaint!();
    expect(firstPaint).toHaveBeenCalledTimes(1);
    const older = createTransport({ shell: { invoke: async () => null, pickFolder: async () => null }, hash: "" });
    expect(older.firstPaint).toBeUndefined();
    const web = createTransport({ hash: `#token=${TOKEN}`, fetch: async () => new Response("null") });
    expect(web.place).toBe("web");
    expect(web.firstPaint).toBeUndefined();
  });

  it.each([
    ["an Error", new Error("Could not read folder: No such file")],
    ["a plain string", "Could not read folder: No such file"],
  ])("a rejection with %s carries exactly the failure text", async (_, reason) => {
    const t = createTransport({
      shell: { invoke: () => Promise.reject(reason), pickFolder: async () => null },
      hash: "",
    });
    await expect(t.call("add_scan_root", { path: "/x" })).rejects.toThrow(
      new Error("Could not read folder: No such file"),
    );
  });
});

describe("failure codes", () => {
  it.each([
    ["a coded Error", Object.assign(new Error("AI request failed with 429 Too Many Requests: busy"), { code: "ai_rate_limited" }), "ai_rate_limited"],
    ["an Error without a code", new Error("AI request failed with 429 Too Many Requests: busy"), null],
    ["a plain string", "AI request failed with 429 Too Many Requests: busy", null],
  ])("the window's rejection with %s keeps its message and its code", async (_, reason, code) => {
    const t = createTransport({
      shell: { invoke: () => Promise.reject(reason), pickFolder: async () => null },
      hash: "",
    });
    const error = await rejection(t.call("ai_cleanup_suggestions", { limit: 8 }));
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("AI request failed with 429 Too Many Requests: busy");
    expect(codeOf(error)).toBe(code);
  });

  it.each([
    [{ "X-Corvina-Error": "ai_unavailable" }, "ai_unavailable"],
    [{}, null],
  ])("serve mode's 422 with headers %j rejects with the body's message and code %j", async (headers, code) => {
    const fetch = fakeFetch(422, "AI assistance is not available right now.", headers);
    const t = createTransport({ hash: `#token=${TOKEN}`, storage: memoryStorage(), fetch });
    const error = await rejection(t.call("ai_cleanup_suggestions", { limit: 8 }));
    expect((error as Error).message).toBe("AI assistance is not available right now.");
    expect(codeOf(error)).toBe(code);
  });
});

describe("local web mode", () => {
  it("takes the token from the address, keeps it and removes it from the address", async () => {
    const storage = memoryStorage();
    const forgetHash = vi.fn();
    const fetch = fakeFetch(200, { folder_count: 2 });
    const t = createTransport({ hash: `#token=${TOKEN}`, storage, fetch, forgetHash });
    expect(t.place).toBe("web");
    expect(t.pickFolder).toBeUndefined();
    expect(storage.data[TOKEN_KEY]).toBe(TOKEN);
    expect(forgetHash).toHaveBeenCalled();
    await expect(t.call("dashboard_stats", {})).resolves.toEqual({ folder_count: 2 });
    expect(fetch).toHaveBeenCalledWith("/api/dashboard_stats", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Corvina-Token": TOKEN },
      body: "{}",
    });
  });

  it("uses a token kept from before when the address has none (a reload)", () => {
    const t = createTransport({ hash: "", storage: memoryStorage({ [TOKEN_KEY]: TOKEN }), fetch: fakeFetch(200, null) });
    expect(t.place).toBe("web");
  });

  it.each([
    ["a malformed token", "#token=abc"],
    ["another fragment", "#x=1"],
  ])("ignores %s", (_, hash) => {
    const t = createTransport({ hash, storage: memoryStorage(), fetch: fakeFetch(200, null) });
    expect(t.place).toBe("none");
  });

  it.each([
    [422, "Could not read folder: No such file or directory", "Could not read folder: No such file or directory"],
    [403, "forbidden", "Corvina refused this page. Open the address Corvina printed when it started."],
    [413, "too large", "Corvina answered with an unexpected status (413)."],
    [500, null, "Corvina answered with an unexpected status (500)."],
  ])("status %i rejects with %j → %j", async (status, body, message) => {
    const t = createTransport({ hash: `#token=${TOKEN}`, storage: memoryStorage(), fetch: fakeFetch(status, body) });
    await expect(t.call("add_scan_root", { path: "/x" })).rejects.toThrow(new Error(message));
  });

  it("a network failure rejects with a short plain message", async () => {
    const fetch = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    const t = createTransport({ hash: `#token=${TOKEN}`, storage: memoryStorage(), fetch });
    await expect(t.call("list_scan_roots", {})).rejects.toThrow(
      "Corvina is not answering. Check that it is still running.",
    );
  });
});

describe("outside any shell", () => {
  const env: Environment = { hash: "", storage: null };
  const t = createTransport(env);

  it.each([
    ["list_scan_roots", []],
    ["search_files", []],
    ["find_files", { files: [], match: "none", inside: [] }],
    ["ai_interpret_search", { keywords: null, extensions: [], rough_time: null }],
    ["dashboard_stats", { folder_count: 0, file_count: 0, latest_indexed_at: null, total_size_bytes: 0 }],
    ["list_file_extensions", []],
    ["list_folder_children", []],
    ["cleanup_suggestions", []],
    ["ai_cleanup_suggestions", []],
    ["list_organization_actions", []],
    ["revert_organization_action", []],
    ["local_cleanup_suggestions", []],
    ["index_status", { running: false, files_seen: 0, folders_seen: 0, root: null, finished_at: null, progress: null, watching: false, watched_folders: 0, scheduled_folders: 0, pending_folders: 0, network_folders: 0, network_checked_at: null, current: false, documents_enabled: true, reading_documents: false, documents_read: 0, documents_waiting: 0, documents_unreadable: 0 }],
    ["get_file_text", { status: "waiting", reason: "the file is not in the index yet", title: null, pages: null, text: "" }],
    ["index_changes", { cursor: 0, removed_paths: [], renamed: [] }],
  ])("%s answers its fallback", async (cmd, value) => {
    expect(t.place).toBe("none");
    await expect(t.call(cmd, {})).resolves.toEqual(value);
  });

  it.each(["add_scan_root", "remove_scan_root", "scan_for_search", "execute_cleanup_suggestion", "reveal_file", "open_file", "recent_files"])(
    "%s rejects",
    async (cmd) => {
      await expect(t.call(cmd, {})).rejects.toThrow(new Error(DESKTOP_ONLY));
    },
  );

  it("a token without a way to fetch (a file page) stays outside", () => {
    expect(createTransport({ hash: `#token=${TOKEN}`, storage: memoryStorage() }).place).toBe("none");
  });
});
