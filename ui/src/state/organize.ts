// The Organize view's state and actions: generating suggestions, accepting or dismissing one,
// and the change log with its revert.
import * as core from "../bridge";
import type { CleanupSuggestion, OrganizationAction } from "../types";
import { checkAccept, generationFailureNotice, stashConfirmation } from "../organize";
import { isNotSetUp } from "../settings";
import type { Frame } from "./frame";
import type { IndexViews } from "./indexViews";
import { createSequence, createStore, type Store } from "./store";

export const SUGGESTION_LIMIT = 8;
/** The most files the AI is shown at once. */
export const AI_DESCRIBED_FILES = 80;
export const NOT_SET_UP_NOTICE =
  "AI assistance is not set up. Use the local rules, or set AI up in Settings.";

export type SuggestionSource = "ai" | "local";

export interface OrganizeState {
  suggestions: CleanupSuggestion[];
  suggestionsOpen: boolean;
  suggestionsLoading: boolean;
  suggestionsSource: SuggestionSource;
  /** The files the AI was shown ("Organize these files"), or null for the newest of the index. */
  suggestionPaths: string[] | null;
  /** Id of the suggestion being executed. */
  applyingId: string | null;
  history: OrganizationAction[];
  /** Actions older than `history`, shown on request ("Show older"). */
  olderHistory: OrganizationAction[];
  /** Whether older actions are left to show; null until a page has said. */
  olderHistoryLeft: boolean | null;
  olderHistoryLoading: boolean;
}

/** How many actions `list_organization_actions` answers, and a page of older ones. */
export const HISTORY_WINDOW = 30;

/** The change log as shown: the newest actions, then the older ones not among them. */
export function shownHistory(s: Pick<OrganizeState, "history" | "olderHistory">): OrganizationAction[] {
  const newest = new Set(s.history.map((a) => a.id));
  return [...s.history, ...s.olderHistory.filter((a) => !newest.has(a.id))];
}

/** "Show older" is offered while older actions may be left: a full window, or a page said so. */
export function canShowOlder(s: Pick<OrganizeState, "history" | "olderHistory" | "olderHistoryLeft">): boolean {
  if (s.olderHistoryLeft !== null) return s.olderHistoryLeft;
  return s.history.length >= HISTORY_WINDOW;
}

function lowestId(actions: OrganizationAction[]): number | null {
  return actions.length === 0 ? null : Math.min(...actions.map((a) => a.id));
}

export interface OrganizeModel {
  store: Store<OrganizeState>;
  /**
   * Shared by "Generate suggestions" (AI), "Use local rules" (the index's own rules) and
   * "Organize these files" (AI, shown `paths`: the results on screen, at most 80).
   */
  loadSuggestions(source: SuggestionSource, paths?: string[] | null): Promise<void>;
  /** "Suggest again": the last source, with the same files. */
  suggestAgain(): Promise<void>;
  /** Checks the (edited) suggestion, asks before a stash, executes it and refreshes the lists. */
  accept(suggestion: CleanupSuggestion): Promise<void>;
  dismissSuggestion(id: string): void;
  revert(id: number): Promise<void>;
  reloadHistory(): Promise<void>;
  /** "Show older" in the change log: the next page below what is shown. */
  showOlderHistory(): Promise<void>;
  /** A search or Clear empties the suggestions and closes their panel. */
  closeSuggestions(): void;
}

function nextFrames(count: number): Promise<void> {
  // Outside a browser (the tests) there are no frames to wait for.
  if (typeof requestAnimationFrame !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const step = (left: number) => {
      if (left === 0) resolve();
      else requestAnimationFrame(() => step(left - 1));
    };
    step(count);
  });
}

export function createOrganize(frame: Frame, index: IndexViews): OrganizeModel {
  const store = createStore<OrganizeState>({
    suggestions: [],
    suggestionsOpen: false,
    suggestionsLoading: false,
    suggestionsSource: "ai",
    suggestionPaths: null,
    applyingId: null,
    history: [],
    olderHistory: [],
    olderHistoryLeft: null,
    olderHistoryLoading: false,
  });
  const historySeq = createSequence();
  const olderSeq = createSequence();

  // The older actions already shown, read again below the new newest ones (a revert or a new
  // action changes them); nothing when none are shown.
  const refreshOlder = async () => {
    const { history, olderHistory } = store.get();
    if (olderHistory.length === 0) return;
    const ticket = olderSeq.issue();
    const page = await core.listOrganizationActionsPage(lowestId(history), olderHistory.length);
    if (olderSeq.settle(ticket)) {
      store.set({ olderHistory: page.actions, olderHistoryLeft: page.has_more });
    }
  };

  const setNewest = async (history: OrganizationAction[]) => {
    store.set({ history });
    await refreshOlder();
  };

  const reloadHistory = async () => {
    const ticket = historySeq.issue();
    const history = await core.listOrganizationActions();
    if (historySeq.settle(ticket)) await setNewest(history);
  };

  const showOlderHistory = async () => {
    const s = store.get();
    const ticket = olderSeq.issue();
    store.set({ olderHistoryLoading: true });
    try {
      const page = await core.listOrganizationActionsPage(lowestId(shownHistory(s)), HISTORY_WINDOW);
      if (olderSeq.settle(ticket)) {
        store.set((now) => ({
          olderHistory: [...now.olderHistory, ...page.actions],
          olderHistoryLeft: page.has_more,
        }));
      }
    } catch (failure) {
      frame.showError(failure);
    } finally {
      store.set({ olderHistoryLoading: false });
    }
  };

  // After a change on disk: the lists, the index views and the last search again.
  const refreshAfterChange = async (withHistory: boolean) => {
    const work: Promise<unknown>[] = [index.refreshIndexViews()];
    if (withHistory) work.unshift(reloadHistory());
    const last = index.store.get().lastRequest;
    if (last) work.push(index.loadResults(last));
    await Promise.all(work);
  };

  const removeSuggestion = (id: string) =>
    store.set((s) => ({ suggestions: s.suggestions.filter((x) => x.id !== id) }));

  const loadSuggestions = async (source: SuggestionSource, paths: string[] | null = null) => {
    const shown = source === "ai" && paths ? paths.slice(0, AI_DESCRIBED_FILES) : null;
    store.set({
      suggestionsLoading: true,
      suggestionsSource: source,
      suggestionPaths: shown,
      suggestionsOpen: true,
    });
    try {
      await nextFrames(2);
      const answer =
        source === "ai"
          ? await core.aiCleanupSuggestions(SUGGESTION_LIMIT, shown ?? undefined)
          : await core.localCleanupSuggestions(SUGGESTION_LIMIT);
      store.set({ suggestions: answer });
      if (answer.length === 0) {
        frame.showNotice(
          "info",
          source === "ai"
            ? "AI did not find any organization suggestions for this index yet."
            : "Local rules did not find any organization suggestions for this index yet.",
        );
      }
    } catch (failure) {
      store.set({ suggestions: [], suggestionsOpen: false });
      if (source === "ai" && isNotSetUp(failure)) {
        // Turned off since the page last asked: the panel offers the local rules and the set-up.
        frame.showNotice("info", NOT_SET_UP_NOTICE);
      } else if (source === "ai") {
        console.warn("Corvina AI organization suggestions failed", failure);
        frame.showNotice("info", generationFailureNotice(failure));
      } else {
        frame.showError(failure);
      }
    } finally {
      store.set({ suggestionsLoading: false });
    }
  };

  return {
    store,
    loadSuggestions,
    suggestAgain: () => {
      const { suggestionsSource, suggestionPaths } = store.get();
      return loadSuggestions(suggestionsSource, suggestionPaths);
    },
    async accept(suggestion) {
      const check = checkAccept(suggestion);
      if (!check.ok) {
        frame.showNotice("info", check.notice);
        return;
      }
      if (check.confirmStash && !(await frame.askConfirm(stashConfirmation(suggestion)))) return;
      store.set({ applyingId: suggestion.id });
      try {
        const action = await core.executeCleanupSuggestion(
          suggestion,
          suggestion.reason === "" ? null : suggestion.reason,
        );
        frame.showNotice("success", `Applied suggestion: ${action.title}`);
        removeSuggestion(suggestion.id);
        await refreshAfterChange(true);
      } catch (failure) {
        frame.showError(failure);
      } finally {
        store.set({ applyingId: null });
      }
    },
    dismissSuggestion: removeSuggestion,
    async revert(id) {
      try {
        const ticket = historySeq.issue();
        const history = await core.revertOrganizationAction(id);
        if (historySeq.settle(ticket)) await setNewest(history);
        frame.showNotice("success", "Reverted the selected Corvina change.");
        await refreshAfterChange(false);
      } catch (failure) {
        frame.showError(failure);
      }
    },
    reloadHistory,
    showOlderHistory,
    closeSuggestions: () => store.set({ suggestions: [], suggestionsOpen: false }),
  };
}
