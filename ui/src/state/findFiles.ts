// The Find files view's state and actions: the folders to index, the search form, the search
// itself and the folder filter over its results.
import type { SetStateAction } from "react";
import * as core from "../bridge";
import type { IndexStatus, ScanRoot, ScanSummary } from "../types";
import {
  EMPTY_FORM,
  INITIAL_SORT,
  buildBaseRequest,
  composeAiText,
  foldInterpretation,
  interpretationNote,
  searchNotice,
  type Interpretation,
  type OutcomeKind,
  type SearchForm,
  type SortState,
} from "../search";
import { isNotSetUp } from "../settings";
import { messageOf, type Frame } from "./frame";
import type { IndexViews } from "./indexViews";
import { createSequence, createStore, type Store } from "./store";

export interface FindFilesState {
  form: SearchForm;
  fileTypeMenuOpen: boolean;
  advancedOpen: boolean;
  /** True while at least one search runs. */
  searching: boolean;
  /** True while the latest search waits for the AI to read its words ("Skip AI" is offered). */
  interpreting: boolean;
  /** A search stored its results: the view scrolls them into view and focuses their heading. */
  bringResultsIntoView: boolean;
  /**
   * What the last search said about its answer, or why it failed: shown beside the results
   * (or under the search button when there are none), where the eye is after a search. A
   * failure stays until the next search or until it is dismissed.
   */
  outcome: { kind: OutcomeKind | "error"; text: string } | null;
  /** The results' order: the core's ranking at first, a column when a header is clicked. */
  sort: SortState;
  /**
   * What adding or removing a folder said, beside the folders: a confirmation fades after a
   * while, a failure stays until it is dismissed or replaced.
   */
  folderNote: { id: number; kind: "success" | "info" | "error"; text: string } | null;
}

/** How long a confirmation about the folders stays. */
export const FOLDER_NOTE_LIFETIME_MS = 8_000;

/** How long typing rests before the results follow it. */
export const TYPING_PAUSE_MS = 250;

export interface FindFilesModel {
  store: Store<FindFilesState>;
  setForm(update: SetStateAction<SearchForm>): void;
  toggleFileTypeMenu(): void;
  toggleAdvanced(): void;
  addFolder(): Promise<void>;
  removeFolder(root: ScanRoot): Promise<void>;
  runSearch(): Promise<void>;
  /** Stops waiting for the AI: the search goes on at once with the local rules. */
  skipAi(): void;
  selectFolder(path: string): Promise<void>;
  clear(): Promise<void>;
  /** The view has brought the results into view (a later remount does not do it again). */
  resultsBroughtIntoView(): void;
  setSort(sort: SortState): void;
  dismissOutcome(): void;
  dismissFolderNote(): void;
}

export function createFindFiles(
  frame: Frame,
  index: IndexViews,
  closeSuggestions: () => void,
  folderAdded: () => void = () => undefined,
  askIndexStatus: () => Promise<IndexStatus | null> = async () => null,
): FindFilesModel {
  const store = createStore<FindFilesState>({
    form: EMPTY_FORM,
    fileTypeMenuOpen: false,
    advancedOpen: false,
    searching: false,
    interpreting: false,
    bringResultsIntoView: false,
    outcome: null,
    sort: INITIAL_SORT,
    folderNote: null,
  });
  let noteCount = 0;
  let noteTimer: ReturnType<typeof setTimeout> | null = null;
  const sayAboutFolders = (kind: "success" | "info" | "error", text: string) => {
    if (noteTimer !== null) clearTimeout(noteTimer);
    noteTimer = null;
    noteCount += 1;
    const id = noteCount;
    store.set({ folderNote: { id, kind, text } });
    if (kind === "error") return;
    noteTimer = setTimeout(() => {
      noteTimer = null;
      if (store.get().folderNote?.id === id) store.set({ folderNote: null });
    }, FOLDER_NOTE_LIFETIME_MS);
  };
  // Ends the current search's wait for the AI; set only while one waits.
  let skipWait: (() => void) | null = null;
  // A search stops storing anything once a later search (or Clear) has begun.
  const searches = createSequence();
  let running = 0;
  let typingTimer: ReturnType<typeof setTimeout> | null = null;
  const stopTyping = () => {
    if (typingTimer !== null) clearTimeout(typingTimer);
    typingTimer = null;
  };
  // A new answer starts in the core's order over all the results, with nothing narrowed.
  const freshResults = () => {
    store.set({ sort: INITIAL_SORT });
    index.store.set({ selectedFolder: "" });
  };

  // As the words change, the results follow from the index as it is, by the local rules: no
  // walk of the folders and no AI, which run when the search is asked for. A later keystroke
  // or search drops this answer.
  const followTyping = async () => {
    typingTimer = null;
    const { form } = store.get();
    if (index.store.get().roots.length === 0) return;
    if (form.keywords.trim() === "" && form.description.trim() === "") return;
    const ticket = searches.issue();
    const request = buildBaseRequest(form, "");
    try {
      const found = await index.loadResults(request);
      if (!searches.current(ticket) || found === null) return;
      index.store.set({ lastRequest: request, resultsShown: true });
      freshResults();
      const said = searchNotice(found.match, found.files.length, null, true, found.inside?.length ?? 0);
      store.set({ outcome: said });
    } catch (failure) {
      if (searches.current(ticket)) store.set({ outcome: { kind: "error", text: messageOf(failure) } });
    }
  };

  const runSearch = async () => {
    stopTyping();
    const ticket = searches.issue();
    const live = () => searches.current(ticket);
    running += 1;
    store.set({ searching: true, outcome: null });
    index.store.set({ lastScan: null, walkSkipped: false });
    try {
      if (index.store.get().roots.length === 0) {
        store.set({ outcome: { kind: "info", text: "No folders selected yet. Add a folder under Look in these folders." } });
        return;
      }
      const { form } = store.get();
      // A search looks in every added folder; the folder filter then narrows its results.
      const folder = "";
      const base = buildBaseRequest(form, folder);
      const aiText = composeAiText(form.keywords, form.description);
      let request = base;
      let outcome: Interpretation = "not needed";
      // Whether the index is current is asked beside the AI's reading, not after it: each
      // round trip before the search is time between the click and the rows.
      const statusAsked = askIndexStatus();
      if (aiText !== null) {
        const skipped = new Promise<"skipped">((resolve) => {
          skipWait = () => resolve("skipped");
        });
        store.set({ interpreting: true });
        try {
          const answer = await Promise.race([core.aiInterpretSearch(aiText), skipped]);
          // Skipped: the typed request and no note; the AI's late answer is dropped unread.
          if (answer !== "skipped") ({ request, outcome } = foldInterpretation(base, form, answer));
        } catch (failure) {
          request = base;
          // Not set up is not a failure: nothing was asked, so there is nothing to note.
          outcome = isNotSetUp(failure) ? "not needed" : "unavailable";
        } finally {
          if (live()) {
            skipWait = null;
            store.set({ interpreting: false });
          }
        }
      }
      if (!live()) return;
      index.store.set({ lastRequest: request });
      // The walk before the search brings in the files the index may lack. While every added
      // folder is watched and all that was seen is written, the index already holds them, and
      // the search answers from it at once.
      const status = await statusAsked;
      let summary: ScanSummary | null = null;
      if (status?.current) {
        if (live()) index.store.set({ walkSkipped: true });
      } else {
        summary = await core.scanForSearch(request);
        if (!live()) return;
        index.store.set({ lastScan: summary });
      }
      // The counts and folder lists beside the results are read with them, not before them;
      // the results are asked first, since the core answers one call at a time.
      const [found] = await Promise.all([index.loadResults(request), index.refreshIndexViews(folder)]);
      if (!live() || found === null) return;
      closeSuggestions();
      index.store.set({ resultsShown: true });
      freshResults();
      const said = searchNotice(
        found.match,
        found.files.length,
        interpretationNote(outcome),
        (summary?.errors.length ?? 0) === 0,
        found.inside?.length ?? 0,
      );
      store.set({ bringResultsIntoView: true, outcome: said });
    } catch (failure) {
      if (live()) store.set({ outcome: { kind: "error", text: messageOf(failure) } });
    } finally {
      running -= 1;
      store.set({ searching: running > 0 });
    }
  };

  return {
    store,
    setForm(update) {
      const before = store.get().form;
      store.set((s) => ({ form: typeof update === "function" ? update(s.form) : update }));
      const after = store.get().form;
      if (after.keywords !== before.keywords || after.description !== before.description) {
        stopTyping();
        typingTimer = setTimeout(() => void followTyping(), TYPING_PAUSE_MS);
      }
    },
    toggleFileTypeMenu: () => store.set((s) => ({ fileTypeMenuOpen: !s.fileTypeMenuOpen })),
    toggleAdvanced: () => store.set((s) => ({ advancedOpen: !s.advancedOpen })),
    async addFolder() {
      const picker = core.folderPickerKind();
      if (picker === "none") {
        sayAboutFolders("info", "Folder selection works in the Corvina desktop app window.");
        return;
      }
      try {
        const path = picker === "native" ? await core.pickFolderNatively() : await frame.askFolderPath();
        if (typeof path !== "string" || path.trim() === "") return;
        await index.storeRoots(() => core.addScanRoot(path.trim()));
        sayAboutFolders("success", "Folder added. It will be checked when you search.");
        folderAdded();
        await index.refreshIndexViews("");
      } catch (failure) {
        sayAboutFolders("error", messageOf(failure));
      }
    },
    async removeFolder(root) {
      try {
        await index.storeRoots(() => core.removeScanRoot(root.id));
        sayAboutFolders("info", "Folder removed from the index.");
        index.emptyResults();
        index.store.set({ resultsShown: false });
        await index.refreshIndexViews();
      } catch (failure) {
        sayAboutFolders("error", messageOf(failure));
      }
    },
    runSearch,
    skipAi: () => skipWait?.(),
    resultsBroughtIntoView: () => store.set({ bringResultsIntoView: false }),
    setSort: (sort) => store.set({ sort }),
    dismissOutcome: () => store.set({ outcome: null }),
    dismissFolderNote() {
      if (noteTimer !== null) clearTimeout(noteTimer);
      noteTimer = null;
      store.set({ folderNote: null });
    },
    // Narrows the results shown to one folder: the results themselves stay as the search
    // answered them, so a folder never shows files that do not match.
    async selectFolder(path) {
      index.store.set({ selectedFolder: path });
    },
    async clear() {
      searches.issue(); // a search still running stores nothing after this
      stopTyping();
      skipWait = null;
      store.set({ interpreting: false, outcome: null, sort: INITIAL_SORT });
      store.set({ form: EMPTY_FORM, fileTypeMenuOpen: false });
      index.emptyResults();
      index.store.set({
        selectedFolder: "",
        lastRequest: null,
        lastScan: null,
        walkSkipped: false,
        resultsShown: false,
      });
      closeSuggestions();
      try {
        await index.reloadTopFolders();
        await index.refreshIndexViews("");
      } catch (failure) {
        frame.showError(failure);
      }
    },
  };
}
