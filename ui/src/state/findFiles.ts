// The Find files view's state and actions: the folders to index, the search form, the search
// itself and the folder filter over its results.
import type { SetStateAction } from "react";
import * as core from "../bridge";
import type { ScanRoot } from "../types";
import {
  EMPTY_FORM,
  buildBaseRequest,
  composeAiText,
  foldInterpretation,
  interpretationNote,
  searchNotice,
  type Interpretation,
  type SearchForm,
} from "../search";
import { isNotSetUp } from "../settings";
import type { Frame } from "./frame";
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
}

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
}

export function createFindFiles(
  frame: Frame,
  index: IndexViews,
  closeSuggestions: () => void,
  folderAdded: () => void = () => undefined,
): FindFilesModel {
  const store = createStore<FindFilesState>({
    form: EMPTY_FORM,
    fileTypeMenuOpen: false,
    advancedOpen: false,
    searching: false,
    interpreting: false,
    bringResultsIntoView: false,
  });
  // Ends the current search's wait for the AI; set only while one waits.
  let skipWait: (() => void) | null = null;
  // A search stops storing anything once a later search (or Clear) has begun.
  const searches = createSequence();
  let running = 0;

  const runSearch = async () => {
    const ticket = searches.issue();
    const live = () => searches.current(ticket);
    running += 1;
    store.set({ searching: true });
    index.store.set({ lastScan: null });
    try {
      if (index.store.get().roots.length === 0) {
        frame.showNotice("info", "No folders selected yet. Add a folder under Look in these folders.");
        return;
      }
      const { form } = store.get();
      const folder = index.store.get().selectedFolder;
      const base = buildBaseRequest(form, folder);
      const aiText = composeAiText(form.keywords, form.description);
      let request = base;
      let outcome: Interpretation = "not needed";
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
      const summary = await core.scanForSearch(request);
      if (!live()) return;
      index.store.set({ lastScan: summary });
      await index.refreshIndexViews(folder);
      if (!live()) return;
      const found = await index.loadResults(request);
      if (!live() || found === null) return;
      closeSuggestions();
      index.store.set({ resultsShown: true });
      store.set({ bringResultsIntoView: true });
      const clean = summary.errors.length === 0 && outcome === "interpreted";
      const said = searchNotice(found.match, found.files.length, interpretationNote(outcome), clean);
      frame.showNotice(said.kind, said.text);
    } catch (failure) {
      if (live()) frame.showError(failure);
    } finally {
      running -= 1;
      store.set({ searching: running > 0 });
    }
  };

  return {
    store,
    setForm: (update) =>
      store.set((s) => ({ form: typeof update === "function" ? update(s.form) : update })),
    toggleFileTypeMenu: () => store.set((s) => ({ fileTypeMenuOpen: !s.fileTypeMenuOpen })),
    toggleAdvanced: () => store.set((s) => ({ advancedOpen: !s.advancedOpen })),
    async addFolder() {
      const picker = core.folderPickerKind();
      if (picker === "none") {
        frame.showNotice("info", "Folder selection works in the Corvina desktop app window.");
        return;
      }
      try {
        const path = picker === "native" ? await core.pickFolderNatively() : await frame.askFolderPath();
        if (typeof path !== "string" || path.trim() === "") return;
        await index.storeRoots(() => core.addScanRoot(path.trim()));
        frame.showNotice("success", "Folder added. It will be checked when you search.");
        folderAdded();
        await index.refreshIndexViews("");
      } catch (failure) {
        frame.showError(failure);
      }
    },
    async removeFolder(root) {
      try {
        await index.storeRoots(() => core.removeScanRoot(root.id));
        frame.showNotice("info", "Folder removed from the index.");
        index.emptyResults();
        index.store.set({ resultsShown: false });
        await index.refreshIndexViews();
      } catch (failure) {
        frame.showError(failure);
      }
    },
    runSearch,
    skipAi: () => skipWait?.(),
    resultsBroughtIntoView: () => store.set({ bringResultsIntoView: false }),
    async selectFolder(path) {
      index.store.set({ selectedFolder: path });
      try {
        const last = index.store.get().lastRequest;
        await index.loadFolder(path, { ...(last ?? {}), folder_path: path });
      } catch (failure) {
        frame.showError(failure);
      }
    },
    async clear() {
      searches.issue(); // a search still running stores nothing after this
      skipWait = null;
      store.set({ interpreting: false });
      store.set({ form: EMPTY_FORM, fileTypeMenuOpen: false });
      index.emptyResults();
      index.store.set({
        selectedFolder: "",
        lastRequest: null,
        lastScan: null,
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
