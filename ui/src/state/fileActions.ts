// What a person can do with one found file: open it in its application, show it in its
// folder, copy its path or name. Shared by the results table's rows and their menu. What
// happens is said on the row it happened to (`feedback`), not in a bar far from the pointer:
// a confirmation fades by itself, a failure stays until it is dismissed or replaced.
import * as core from "../bridge";
import type { NoticeAction } from "./frame";
import { messageOf } from "./frame";
import { createStore, type Store } from "./store";

export interface RowFeedback {
  id: number;
  /** The file the action was on: its row shows the feedback. */
  path: string;
  kind: "success" | "error";
  message: string;
  action?: NoticeAction;
}

export interface FileActionsState {
  feedback: RowFeedback | null;
}

export interface FileActions {
  store: Store<FileActionsState>;
  /** Opens the file; a file that is gone offers to search again. */
  open(path: string): Promise<void>;
  /** Shows the file in the system file browser (or its folder, when no browser can select it). */
  reveal(path: string): Promise<void>;
  /** Copies `text` and confirms it on the row of `path`, naming `what` was copied. */
  copy(path: string, text: string, what: "path" | "name"): Promise<void>;
  dismissFeedback(): void;
}

/** How long a confirmation stays on its row. */
export const CONFIRMATION_LIFETIME_MS = 4_000;

export function createFileActions(searchAgain: () => void): FileActions {
  const store = createStore<FileActionsState>({ feedback: null });
  let count = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const say = (feedback: Omit<RowFeedback, "id">) => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    count += 1;
    const id = count;
    store.set({ feedback: { ...feedback, id } });
    if (feedback.kind === "success") {
      timer = setTimeout(() => {
        timer = null;
        if (store.get().feedback?.id === id) store.set({ feedback: null });
      }, CONFIRMATION_LIFETIME_MS);
    }
  };
  const failed = (path: string, failure: unknown) => {
    const message = messageOf(failure);
    if (core.codeOf(failure) === core.FILE_GONE) {
      say({ path, kind: "error", message, action: { label: "Search again", run: searchAgain } });
    } else {
      say({ path, kind: "error", message });
    }
  };

  return {
    store,
    async open(path) {
      try {
        await core.openFile(path);
      } catch (failure) {
        failed(path, failure);
      }
    },
    async reveal(path) {
      try {
        await core.revealFile(path);
      } catch (failure) {
        failed(path, failure);
      }
    },
    async copy(path, text, what) {
      try {
        await core.copyText(text);
        say({ path, kind: "success", message: what === "path" ? "Path copied." : "File name copied." });
      } catch (failure) {
        failed(path, failure);
      }
    },
    dismissFeedback() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      store.set({ feedback: null });
    },
  };
}
