// What the index shows, shared by both views: the folders being indexed, the metrics, the
// file-type and folder options, the selected folder, the results and the last search. Every
// read that a later read of the same state can overtake takes a ticket, and a stale answer
// is dropped (see `Sequence`).
import * as core from "../bridge";
import type {
  DashboardStats,
  FileRecord,
  FindMatch,
  FindResult,
  FolderOption,
  IndexChanges,
  ScanRoot,
  ScanSummary,
  SearchRequest,
} from "../types";
import { COMMON_EXTENSIONS, mergeFileTypes } from "../search";
import { insideRecords } from "../snippet";
import { createSequence, createStore, type Sequence, type Store } from "./store";

export interface IndexState {
  roots: ScanRoot[];
  stats: DashboardStats | null;
  fileTypes: string[];
  folderOptions: FolderOption[];
  /** Empty for all folders. */
  selectedFolder: string;
  results: FileRecord[];
  /** Documents found by the words written in them (each with its passage), best first. */
  inside: FileRecord[];
  /** The documents found inside are the better answer and come before the names. */
  insideFirst: boolean;
  /** How well the results fit the words of the search; it names the results table. */
  match: FindMatch;
  resultsShown: boolean;
  lastRequest: SearchRequest | null;
  lastScan: ScanSummary | null;
  /** The last search walked no folder: every folder was watched and the index current. */
  walkSkipped: boolean;
}

export interface IndexViews {
  store: Store<IndexState>;
  /** Stats, file types and the children of `folder` (default: the selected folder), stored together. */
  refreshIndexViews(folder?: string): Promise<void>;
  reloadFileTypes(): Promise<void>;
  reloadTopFolders(): Promise<void>;
  /**
   * `find_files` with `request`; the answer becomes the results unless the answer of a later
   * read was stored first. Gives the stored answer, or null when it was dropped.
   */
  loadResults(request: SearchRequest): Promise<FindResult | null>;
  /** Stores the roots an add or a remove answers, unless the answer of a later call was stored. */
  storeRoots(call: () => Promise<ScanRoot[]>): Promise<void>;
  /** Empties the results; answers of reads issued before stay out. */
  emptyResults(): void;
  /** Start-up: roots and stats together, then the results are emptied. */
  loadRootsAndStats(): Promise<void>;
  /** Asks what became of the shown results' files and marks them in place. */
  followIndexChanges(): Promise<void>;
}

/** How often the shown results are compared with the index while they are on screen. */
export const CHANGES_POLL_MS = 2000;

/** Where a shown row's file is now: its new path after a rename, else its own. */
export function currentPath(file: FileRecord): string {
  return file.now?.path ?? file.path;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

/**
 * The results with `changes` applied in place: a removed file's row is marked, a renamed one
 * carries its new path and name. Rows keep their order and their sort keys, so nothing moves
 * under the pointer; the same array is answered when nothing concerns the rows shown.
 */
export function followChanges(results: FileRecord[], changes: IndexChanges): FileRecord[] {
  if (changes.removed_paths.length === 0 && changes.renamed.length === 0) return results;
  const removed = new Set(changes.removed_paths);
  const renamed = new Map(changes.renamed.map(({ from, to }) => [from, to]));
  let changed = false;
  const next = results.map((file) => {
    const path = currentPath(file);
    if (removed.has(path) && !file.removed) {
      changed = true;
      return { ...file, removed: true };
    }
    const to = renamed.get(path);
    if (to !== undefined && to !== path) {
      changed = true;
      return { ...file, removed: false, now: { path: to, name: baseName(to) } };
    }
    return file;
  });
  return changed ? next : results;
}

function folderArg(folder: string): string | null {
  return folder === "" ? null : folder;
}

export function createIndexViews(): IndexViews {
  const store = createStore<IndexState>({
    roots: [],
    stats: null,
    fileTypes: mergeFileTypes(COMMON_EXTENSIONS),
    folderOptions: [],
    selectedFolder: "",
    results: [],
    inside: [],
    insideFirst: false,
    match: "all",
    resultsShown: false,
    lastRequest: null,
    lastScan: null,
    walkSkipped: false,
  });
  const seq: Record<"roots" | "stats" | "fileTypes" | "folders" | "results", Sequence> = {
    roots: createSequence(),
    stats: createSequence(),
    fileTypes: createSequence(),
    folders: createSequence(),
    results: createSequence(),
  };

  // The change log's position the shown results were last compared at; null for new results.
  let changesCursor: number | null = null;

  const emptyResults = () => {
    seq.results.settle(seq.results.issue());
    store.set({ results: [], inside: [], insideFirst: false, match: "all" });
  };

  return {
    store,
    async refreshIndexViews(folder = store.get().selectedFolder) {
      const tickets = [seq.stats.issue(), seq.fileTypes.issue(), seq.folders.issue()];
      const [stats, extensions, folders] = await Promise.all([
        core.dashboardStats(),
        core.listFileExtensions(),
        core.listFolderChildren(folderArg(folder)),
      ]);
      const patch: Partial<IndexState> = {};
      if (seq.stats.settle(tickets[0])) patch.stats = stats;
      if (seq.fileTypes.settle(tickets[1])) patch.fileTypes = mergeFileTypes(extensions);
      if (seq.folders.settle(tickets[2])) patch.folderOptions = folders;
      store.set(patch);
    },
    async reloadFileTypes() {
      const ticket = seq.fileTypes.issue();
      const extensions = await core.listFileExtensions();
      if (seq.fileTypes.settle(ticket)) store.set({ fileTypes: mergeFileTypes(extensions) });
    },
    async reloadTopFolders() {
      const ticket = seq.folders.issue();
      const folders = await core.listFolderChildren(null);
      if (seq.folders.settle(ticket)) store.set({ folderOptions: folders });
    },
    async loadResults(request) {
      const ticket = seq.results.issue();
      const found = await core.findFiles(request);
      if (!seq.results.settle(ticket)) return null;
      changesCursor = null;
      store.set({
        results: found.files,
        inside: insideRecords(found.inside),
        insideFirst: found.inside_first === true,
        match: found.match,
      });
      return found;
    },
    async storeRoots(call) {
      const ticket = seq.roots.issue();
      const roots = await call();
      if (seq.roots.settle(ticket)) store.set({ roots });
    },
    emptyResults,
    async loadRootsAndStats() {
      const tickets = [seq.roots.issue(), seq.stats.issue()];
      const [roots, stats] = await Promise.all([core.listScanRoots(), core.dashboardStats()]);
      const patch: Partial<IndexState> = {};
      if (seq.roots.settle(tickets[0])) patch.roots = roots;
      if (seq.stats.settle(tickets[1])) patch.stats = stats;
      store.set(patch);
      emptyResults();
    },
    async followIndexChanges() {
      const shown = store.get().results;
      const shownInside = store.get().inside;
      const paths = [...shown, ...shownInside].filter((file) => !file.removed).map(currentPath);
      if (paths.length === 0) return;
      const changes = await core.indexChanges(changesCursor, paths);
      // Applied by path, so an answer that crosses a new search marks only rows it names.
      const results = followChanges(store.get().results, changes);
      const inside = followChanges(store.get().inside, changes);
      if (store.get().results === shown && store.get().inside === shownInside) changesCursor = changes.cursor;
      if (results !== store.get().results) store.set({ results });
      if (inside !== store.get().inside) store.set({ inside });
    },
  };
}
