// The one module that talks to the core. It decides once, at load, where the page runs:
//  - "window": the desktop window put `window.corvinaShell` into the page;
//  - "web":    `corvina serve` opened the page with `#token=…` (kept in sessionStorage so a
//              reload still works), and every call is a POST to /api/COMMAND;
//  - "none":   a plain file or a foreign server; no call is made, reads answer their empty
//              fallbacks and actions reject with DESKTOP_ONLY.
import type {
  CleanupSuggestion,
  DashboardStats,
  FileRecord,
  FindResult,
  FolderOption,
  IndexChanges,
  FileText,
  FilePreview,
  IndexStatus,
  OrganizationAction,
  OrganizationActionPage,
  ScanRoot,
  ScanSummary,
  SearchInterpretation,
  SearchRequest,
} from "./types";
import type { AiTestResult, DocumentSettings, SaveAiSettings, Settings } from "./settings";

export const DESKTOP_ONLY = "This action is available in the Corvina desktop app.";

/**
 * Codes the core sends beside the message of a failure the page tells apart: the window's
 * bridge puts them on the rejected Error as `code`, serve mode in the X-Corvina-Error header,
 * and this module hands them on as the `code` property of the rejected Error.
 */
export const AI_RATE_LIMITED = "ai_rate_limited";
export const AI_UNAVAILABLE = "ai_unavailable";
/** open_file: "This file is no longer there: PATH". */
export const FILE_GONE = "file_gone";
/** save_settings: the desktop keyring refused the key, and no file was allowed instead. */
export const KEYRING_REFUSED = "keyring_refused";
export const ERROR_CODE_HEADER = "X-Corvina-Error";

/** A failure whose message is shown unchanged; `code` names its kind when it has one. */
export type CoreError = Error & { code?: string };

/** The code of a failure, or null for a failure of no particular kind. */
export function codeOf(failure: unknown): string | null {
  if (typeof failure !== "object" || failure === null) return null;
  const code = (failure as { code?: unknown }).code;
  return typeof code === "string" && code !== "" ? code : null;
}

function coreError(message: string, code: string | null): CoreError {
  const error: CoreError = new Error(message);
  if (code) error.code = code;
  return error;
}
export const TOKEN_KEY = "corvina.token";

export type Place = "window" | "web" | "none";

export interface CorvinaShell {
  invoke(cmd: string, args: object): Promise<unknown>;
  pickFolder(): Promise<string | null>;
  /** Puts text on the desktop's clipboard (the window's page has no clipboard of its own). */
  copyText?(text: string): Promise<unknown>;
  /** Tells the window that the page's first view is on screen: it shows it and starts its
   * background work then. */
  firstPaint?(): void;
}

export interface Transport {
  place: Place;
  call(cmd: string, args: object): Promise<unknown>;
  /** Native folder picker; only the desktop window has one. */
  pickFolder?: () => Promise<string | null>;
  /** The desktop clipboard through the window; elsewhere the page's own Clipboard API. */
  copyText?: (text: string) => Promise<void>;
  /** Only the window waits for the page's first paint. */
  firstPaint?: () => void;
}

/**
 * The background index when nothing runs, watches or reads: what a page without a core shows,
 * and where tests start from.
 */
export const IDLE_INDEX_STATUS: IndexStatus = {
  running: false,
  files_seen: 0,
  folders_seen: 0,
  root: null,
  finished_at: null,
  progress: null,
  watching: false,
  watched_folders: 0,
  scheduled_folders: 0,
  pending_folders: 0,
  network_folders: 0,
  network_checked_at: null,
  current: false,
  documents_enabled: true,
  reading_documents: false,
  documents_read: 0,
  documents_waiting: 0,
  documents_unreadable: 0,
};

/** What the page answers outside any shell, per command; missing commands reject. */
export const FALLBACKS: Record<string, () => unknown> = {
  list_scan_roots: () => [],
  search_files: () => [],
  find_files: () => ({ files: [], match: "none", inside: [] }),
  ai_interpret_search: () => ({ keywords: null, extensions: [], rough_time: null }),
  dashboard_stats: () => ({
    folder_count: 0,
    file_count: 0,
    latest_indexed_at: null,
    total_size_bytes: 0,
  }),
  list_file_extensions: () => [],
  list_folder_children: () => [],
  cleanup_suggestions: () => [],
  ai_cleanup_suggestions: () => [],
  list_organization_actions: () => [],
  list_organization_actions_page: () => ({ actions: [], has_more: false }),
  revert_organization_action: () => [],
  local_cleanup_suggestions: () => [],
  index_status: () => ({ ...IDLE_INDEX_STATUS }),
  get_file_text: (): FileText => ({ status: "waiting", reason: "the file is not in the index yet", title: null, pages: null, text: "" }),
  index_changes: () => ({ cursor: 0, removed_paths: [], renamed: [] }),
  // Outside any shell nothing is set up, and nothing could be.
  get_settings: (): Settings => ({
    ai: {
      route: "off",
      base_url: null,
      model: null,
      key_saved: false,
      key_store: null,
      office_network_http: false,
      from_environment: false,
      keyring_available: false,
      built_in_service_url: null,
    },
  }),
};

export interface Environment {
  shell?: unknown;
  hash: string;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  fetch?: typeof fetch;
  /** Called when the token was read from the address, so it can be removed from there. */
  forgetHash?: () => void;
}

const TOKEN_PATTERN = /^[0-9a-f]{32}$/;

function tokenFromHash(hash: string): string | null {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const token = params.get("token");
  return token && TOKEN_PATTERN.test(token) ? token : null;
}

function isShell(value: unknown): value is CorvinaShell {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as CorvinaShell).invoke === "function" &&
    typeof (value as CorvinaShell).pickFolder === "function"
  );
}

function asError(reason: unknown): CoreError {
  if (reason instanceof Error) return reason;
  return coreError(typeof reason === "string" ? reason : String(reason), codeOf(reason));
}

function webTransport(token: string, fetcher: typeof fetch): Transport {
  return {
    place: "web",
    async call(cmd, args) {
      let response: Response;
      try {
        response = await fetcher(`/api/${encodeURIComponent(cmd)}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Corvina-Token": token },
          body: JSON.stringify(args),
        });
      } catch {
        throw new Error("Corvina is not answering. Check that it is still running.");
      }
      if (response.status === 200) return response.json();
      if (response.status === 422) {
        const message: unknown = await response.json().catch(() => null);
        throw coreError(
          typeof message === "string" ? message : "Corvina could not do this.",
          response.headers.get(ERROR_CODE_HEADER),
        );
      }
      if (response.status === 403) {
        throw new Error("Corvina refused this page. Open the address Corvina printed when it started.");
      }
      throw new Error(`Corvina answered with an unexpected status (${response.status}).`);
    },
  };
}

export function createTransport(env: Environment): Transport {
  if (isShell(env.shell)) {
    const shell = env.shell;
    return {
      place: "window",
      call: (cmd, args) =>
        shell.invoke(cmd, args).catch((reason: unknown) => {
          throw asError(reason);
        }),
      pickFolder: () => shell.pickFolder(),
      copyText: shell.copyText
        ? async (text) => {
            await shell.copyText!(text);
          }
        : undefined,
      firstPaint: shell.firstPaint ? () => shell.firstPaint!() : undefined,
    };
  }
  let token = tokenFromHash(env.hash);
  if (token) {
    env.storage?.setItem(TOKEN_KEY, token);
    env.forgetHash?.();
  } else {
    const kept = env.storage?.getItem(TOKEN_KEY) ?? null;
    token = kept && TOKEN_PATTERN.test(kept) ? kept : null;
  }
  if (token && env.fetch) return webTransport(token, env.fetch);
  return {
    place: "none",
    call: async (cmd) => {
      const fallback = FALLBACKS[cmd];
      if (fallback) return fallback();
      throw new Error(DESKTOP_ONLY);
    },
  };
}

function browserEnvironment(): Environment {
  const w = window as unknown as { corvinaShell?: unknown };
  let storage: Storage | null = null;
  try {
    storage = window.sessionStorage;
  } catch {
    storage = null; // storage can be refused for file pages
  }
  return {
    shell: w.corvinaShell,
    hash: window.location.hash,
    storage,
    fetch: window.location.protocol.startsWith("http") ? window.fetch.bind(window) : undefined,
    forgetHash: () => {
      // The token stays out of the address bar and the history once it is kept.
      window.history.replaceState(null, "", window.location.pathname + window.location.search);
    },
  };
}

let transport: Transport | null = null;

/** The transport of this page, detected on first use. */
export function currentTransport(): Transport {
  transport ??= createTransport(browserEnvironment());
  return transport;
}

/** Tests install their own transport. */
export function setTransport(next: Transport | null): void {
  transport = next;
}

function call<T>(cmd: string, args: object = {}): Promise<T> {
  return currentTransport().call(cmd, args) as Promise<T>;
}

export const listScanRoots = () => call<ScanRoot[]>("list_scan_roots");
export const addScanRoot = (path: string) => call<ScanRoot[]>("add_scan_root", { path });
export const removeScanRoot = (id: number) => call<ScanRoot[]>("remove_scan_root", { id });
export const scanForSearch = (request: SearchRequest) =>
  call<ScanSummary>("scan_for_search", { request });
export const searchFiles = (request: SearchRequest) =>
  call<FileRecord[]>("search_files", { request });
export const findFiles = (request: SearchRequest) =>
  call<FindResult>("find_files", { request });
export const aiInterpretSearch = (description: string) =>
  call<SearchInterpretation>("ai_interpret_search", { description });
export const dashboardStats = () => call<DashboardStats>("dashboard_stats");
export const listFileExtensions = () => call<string[]>("list_file_extensions");
export const listFolderChildren = (parentPath: string | null) =>
  call<FolderOption[]>("list_folder_children", { parentPath });
export const cleanupSuggestions = (limit: number | null) =>
  call<CleanupSuggestion[]>("cleanup_suggestions", { limit });
/** With `paths`, the AI is shown those files (the results on screen) instead of the newest. */
export const aiCleanupSuggestions = (limit: number | null, paths?: string[]) =>
  call<CleanupSuggestion[]>("ai_cleanup_suggestions", paths ? { limit, paths } : { limit });
export const localCleanupSuggestions = (limit: number | null) =>
  call<CleanupSuggestion[]>("local_cleanup_suggestions", { limit });
export const executeCleanupSuggestion = (suggestion: CleanupSuggestion, remark: string | null) =>
  call<OrganizationAction>("execute_cleanup_suggestion", { suggestion, remark });
export const listOrganizationActions = () =>
  call<OrganizationAction[]>("list_organization_actions");
/** Actions older than `beforeId` (the newest when null), `limit` at most, newest first. */
export const listOrganizationActionsPage = (beforeId: number | null, limit: number) =>
  call<OrganizationActionPage>("list_organization_actions_page", { beforeId, limit });
export const revertOrganizationAction = (id: number) =>
  call<OrganizationAction[]>("revert_organization_action", { id });
export const revealFile = (path: string) => call<null>("reveal_file", { path });
export const openFile = (path: string) => call<null>("open_file", { path });
export const indexStatus = () => call<IndexStatus>("index_status");
/** What became of the files at `paths` since `since` (the cursor of the last answer). */
export const indexChanges = (since: number | null, paths: string[]) =>
  call<IndexChanges>("index_changes", { since, paths });

/** Tells the shell, where it asks, that the first view is drawn. */
export function reportFirstPaint(): void {
  currentTransport().firstPaint?.();
}

export const COPY_FAILED = "Corvina could not copy to the clipboard here.";

/**
 * Copies text: through the window's clipboard, else the Clipboard API (serve mode runs on
 * localhost, a secure context), else the editing command a plain file page still has.
 */
export async function copyText(text: string): Promise<void> {
  const t = currentTransport();
  if (t.copyText) return t.copyText(text);
  if (typeof navigator !== "undefined" && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Refused (no user gesture, no permission): try the editing command below.
    }
  }
  if (typeof document !== "undefined" && copyWithSelection(text)) return;
  throw new Error(COPY_FAILED);
}

function copyWithSelection(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.className = "visually-hidden";
  const focused = document.activeElement as HTMLElement | null;
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch {
    copied = false;
  }
  area.remove();
  focused?.focus();
  return copied;
}
// Beside the sixteen: the AI set-up of the Settings dialog.
export const getSettings = () => call<Settings>("get_settings");
export const saveSettings = (ai: SaveAiSettings) => call<Settings>("save_settings", { ai });
/** Saves only the reading of documents: on or off, and the added folders left out. */
export const saveDocumentSettings = (documents: DocumentSettings) =>
  call<Settings>("save_settings", { documents: { read: documents.read, skipped_folders: documents.skipped_folders } });
/** What was read inside one file: its status, and the first `maxCharacters` of its text. */
export const getFileText = (path: string, maxCharacters?: number) =>
  call<FileText>("get_file_text", maxCharacters === undefined ? { path } : { path, maxCharacters });
/** A picture of one indexed file and its facts, for the preview beside the results. */
export const getFilePreview = (path: string) => call<FilePreview>("get_file_preview", { path });
/** Tests the saved set-up, or, given the dialog's choice, that choice without saving it. */
export const testAi = (ai?: SaveAiSettings) => call<AiTestResult>("test_ai", ai ? { ai } : {});

/** How "Add folder" gets a path here: the native picker, the page's own modal, or not at all. */
export function folderPickerKind(): "native" | "modal" | "none" {
  const t = currentTransport();
  if (t.pickFolder) return "native";
  return t.place === "web" ? "modal" : "none";
}

export function pickFolderNatively(): Promise<string | null> {
  const t = currentTransport();
  return t.pickFolder ? t.pickFolder() : Promise.resolve(null);
}
