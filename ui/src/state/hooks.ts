// One hook per view: each subscribes to the stores its view shows and declares exactly what
// the view may read and do.
import type { SetStateAction } from "react";
import type {
  CleanupSuggestion,
  DashboardStats,
  FileRecord,
  FindMatch,
  FolderOption,
  OrganizationAction,
  ScanRoot,
  ScanSummary,
} from "../types";
import { unreadableFoldersLine, type OutcomeKind, type SearchForm, type SortState } from "../search";
import { formatDateTime } from "../format";
import { indexLine, type IndexLine } from "../indexStatus";
import type { Notice, Prompt, View } from "./frame";
import type { RowFeedback } from "./fileActions";
import type { SuggestionSource } from "./organize";
import type { PageModels } from "./page";
import { useStore } from "./store";

/** The header, notice bar, start-up status, metrics and the page's modal. */
export interface FrameView {
  view: View;
  setView(view: View): void;
  notice: Notice | null;
  dismissNotice(): void;
  startupLoading: boolean;
  stats: DashboardStats | null;
  prompt: Prompt | null;
  answerPrompt(): void;
  /** The background index's line under the metrics, or null when there is nothing to say. */
  indexLine: IndexLine | null;
}

export function useFrame({ frame, index, indexWatch }: PageModels): FrameView {
  const f = useStore(frame.store);
  const { stats } = useStore(index.store);
  const watched = useStore(indexWatch.store);
  return {
    // Nothing to say about the index of no folder.
    indexLine:
      (stats?.folder_count ?? 0) > 0
        ? indexLine(watched.status, watched.nowSeconds, (s) => formatDateTime(s))
        : null,
    view: f.view,
    setView: frame.setView,
    notice: f.notice,
    dismissNotice: frame.dismissNotice,
    startupLoading: f.startupLoading,
    stats,
    prompt: f.prompt,
    answerPrompt: frame.answerPrompt,
  };
}

export interface FindFilesView {
  roots: ScanRoot[];
  /** True when the index holds no file yet ("Pending scan"). */
  pendingScan: boolean;
  fileTypes: string[];
  folderOptions: FolderOption[];
  selectedFolder: string;
  results: FileRecord[];
  /** Documents found by the words written in them, each with its passage. */
  inside: FileRecord[];
  insideFirst: boolean;
  /** Compares the shown results with the index and marks removed and renamed files. */
  followIndexChanges: () => Promise<void>;
  match: FindMatch;
  resultsShown: boolean;
  /** A search stored its results: scroll them into view, focus the heading, then say so. */
  bringResultsIntoView: boolean;
  resultsBroughtIntoView(): void;
  startupLoading: boolean;
  form: SearchForm;
  setForm(update: SetStateAction<SearchForm>): void;
  fileTypeMenuOpen: boolean;
  toggleFileTypeMenu(): void;
  advancedOpen: boolean;
  toggleAdvanced(): void;
  searching: boolean;
  interpreting: boolean;
  skipAi(): void;
  addFolder(): Promise<void>;
  removeFolder(root: ScanRoot): Promise<void>;
  runSearch(): Promise<void>;
  selectFolder(path: string): Promise<void>;
  clear(): Promise<void>;
  reveal(path: string): Promise<void>;
  open(path: string): Promise<void>;
  copy(path: string, text: string, what: "path" | "name"): Promise<void>;
  /** What the last action on a row said, shown on that row. */
  rowFeedback: RowFeedback | null;
  dismissRowFeedback(): void;
  /** What the last search said about its answer, shown with the results. */
  outcome: { kind: OutcomeKind | "error"; text: string } | null;
  dismissOutcome(): void;
  sort: SortState;
  setSort(sort: SortState): void;
  /** The plain line about folders the last search could not open, or null. */
  unreadableLine: string | null;
  /** What adding or removing a folder said, shown beside the folders. */
  folderNote: { kind: "success" | "info" | "error"; text: string } | null;
  dismissFolderNote(): void;
  /** "Organize these files": the Organize view, asking the AI about the results shown. */
  organizeShown(): void;
}

export function useFindFiles({ frame, index, find, files, organize }: PageModels): FindFilesView {
  const { startupLoading } = useStore(frame.store);
  const i = useStore(index.store);
  const f = useStore(find.store);
  const { feedback } = useStore(files.store);
  return {
    roots: i.roots,
    pendingScan: i.stats?.file_count === 0,
    fileTypes: i.fileTypes,
    folderOptions: i.folderOptions,
    selectedFolder: i.selectedFolder,
    results: i.results,
    inside: i.inside,
    insideFirst: i.insideFirst,
    followIndexChanges: index.followIndexChanges,
    match: i.match,
    resultsShown: i.resultsShown,
    bringResultsIntoView: f.bringResultsIntoView,
    resultsBroughtIntoView: find.resultsBroughtIntoView,
    startupLoading,
    form: f.form,
    setForm: find.setForm,
    fileTypeMenuOpen: f.fileTypeMenuOpen,
    toggleFileTypeMenu: find.toggleFileTypeMenu,
    advancedOpen: f.advancedOpen,
    toggleAdvanced: find.toggleAdvanced,
    searching: f.searching,
    interpreting: f.interpreting,
    skipAi: find.skipAi,
    addFolder: find.addFolder,
    removeFolder: find.removeFolder,
    runSearch: find.runSearch,
    selectFolder: find.selectFolder,
    clear: find.clear,
    reveal: files.reveal,
    open: files.open,
    copy: files.copy,
    rowFeedback: feedback,
    dismissRowFeedback: files.dismissFeedback,
    outcome: f.outcome,
    dismissOutcome: find.dismissOutcome,
    sort: f.sort,
    setSort: find.setSort,
    unreadableLine: i.lastScan ? unreadableFoldersLine(i.lastScan.errors) : null,
    folderNote: f.folderNote,
    dismissFolderNote: find.dismissFolderNote,
    organizeShown: () => {
      frame.setView("organize");
      // The files shown, found by name or inside: the AI is given their paths (never their text).
      const { results, inside } = index.store.get();
      void organize.loadSuggestions(
        "ai",
        [...results, ...inside].map((file) => file.path),
      );
    },
  };
}

export interface OrganizeView {
  suggestions: CleanupSuggestion[];
  suggestionsOpen: boolean;
  suggestionsLoading: boolean;
  suggestionsSource: SuggestionSource;
  applyingId: string | null;
  history: OrganizationAction[];
  olderHistory: OrganizationAction[];
  olderHistoryLeft: boolean | null;
  olderHistoryLoading: boolean;
  lastScan: ScanSummary | null;
  walkSkipped: boolean;
  suggestionPaths: string[] | null;
  loadSuggestions(source: SuggestionSource): Promise<void>;
  suggestAgain(): Promise<void>;
  accept(suggestion: CleanupSuggestion): Promise<void>;
  dismissSuggestion(id: string): void;
  revert(id: number): Promise<void>;
  showOlderHistory(): Promise<void>;
  reveal(path: string): Promise<void>;
}

export function useOrganize({ frame, index, organize }: PageModels): OrganizeView {
  const o = useStore(organize.store);
  const { lastScan, walkSkipped } = useStore(index.store);
  return {
    ...o,
    lastScan,
    walkSkipped,
    loadSuggestions: (source) => organize.loadSuggestions(source),
    suggestAgain: organize.suggestAgain,
    accept: organize.accept,
    dismissSuggestion: organize.dismissSuggestion,
    revert: organize.revert,
    showOlderHistory: organize.showOlderHistory,
    reveal: frame.reveal,
  };
}
